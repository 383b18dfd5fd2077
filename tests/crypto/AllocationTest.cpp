// The cipher, the modes and the digest work without heap allocations once
// built: the whole secure channel and the password hashing run on buffers
// made up front. Global operator new is replaced here to count, and
// operator delete (and GMP's free) to look into every block before it is
// freed: a dropped primitive must leave none of its secrets behind.

#include "crypto/AesSw.h"
#include "crypto/CbcMac.h"
#include "crypto/CtrBlockCipher.h"
#include "crypto/CurveFp.h"
#include "crypto/NamedCurvesFp.h"
#include "crypto/Sha512.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <gmpxx.h>

#include <malloc.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <span>
#include <vector>

namespace {
bool counting = false;
long allocations = 0;

// While watchedCount > 0, every block freed is searched for these bytes.
std::array<std::span<const std::uint8_t>, 4> watched;
std::size_t watchedCount = 0;
std::array<bool, 4> watchedSeen{};

void Inspect(void* p) noexcept
{
    if (p == nullptr || watchedCount == 0)
        return;
    const std::size_t size = malloc_usable_size(p);
    for (std::size_t i = 0; i < watchedCount; ++i)
        if (memmem(p, size, watched[i].data(), watched[i].size()) != nullptr)
            watchedSeen[i] = true;
}
} // namespace

// Kept out of line: inlined into a caller, GCC takes the malloc/free pair
// for a new/free mismatch.
__attribute__((noinline)) void* operator new(std::size_t size)
{
    if (counting)
        ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

__attribute__((noinline)) void operator delete(void* p) noexcept
{
    Inspect(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }

namespace {

// Makes the compiler keep an allocation it could otherwise leave out (clang
// drops a new/delete pair whose block nothing else sees).
void Escape(const void* p)
{
    asm volatile("" : : "g"(p) : "memory");
}

class CountAllocations {
public:
    CountAllocations()
    {
        allocations = 0;
        counting = true;
    }
    ~CountAllocations() { counting = false; }
    long Count() const { return allocations; }
};

} // namespace

TEST(Allocation, PrimitivesAllocateNothingAfterConstruction)
{
    std::vector<std::uint8_t> key(16, 7), iv(32, 1), frame(2049, 3), mac(6), password(20, 'p'), digest(64);
    auto aes = std::make_shared<AesSw>();
    CtrBlockCipher ctr(aes, iv, 16);
    CbcMac cbc(aes, 48);
    Sha512 sha;

    long count = 0;
    {
        CountAllocations scope;
        aes->SetKey(key, 0, 16);
        aes->Encrypt(frame, 0, frame, 0, 32);
        ctr.Encrypt(frame, 0, frame, 0, 2049);
        ctr.SetIV(iv, 0);
        cbc.Update(frame, 0, 2049);
        cbc.Final(mac, 0);
        sha.Update(password, 0, 20);
        sha.Final(digest, 0);
        for (int i = 1; i < 10000; ++i) {
            sha.Update(digest, 0, 64);
            sha.Final(digest, 0);
        }
        count = scope.Count();
    }
    EXPECT_EQ(count, 0);

    // The counter sees allocations at all.
    {
        CountAllocations scope;
        auto p = std::make_unique<int>(1);
        Escape(p.get());
        count = scope.Count();
    }
    EXPECT_EQ(count, 1);
}

namespace {

using testenv::Bytes;

// Which of the secrets a block freed while drop ran still held.
std::vector<bool> LeftBehind(std::initializer_list<std::span<const std::uint8_t>> secrets,
                             const std::function<void()>& drop)
{
    watchedCount = 0;
    for (auto secret : secrets)
        watched.at(watchedCount++) = secret;
    watchedSeen.fill(false);
    drop();
    const std::size_t n = watchedCount;
    watchedCount = 0;
    return std::vector<bool>(watchedSeen.begin(), watchedSeen.begin() + static_cast<std::ptrdiff_t>(n));
}

Bytes Pattern(std::uint8_t first, std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(first + 7 * i);
    return b;
}

const Bytes Key = Pattern(0xA1, 16);

std::shared_ptr<AesSw> Keyed()
{
    auto aes = std::make_shared<AesSw>();
    aes->SetKey(Key, 0, 16);
    return aes;
}

} // namespace

TEST(Wipe, TheInspectionSeesWhatAFreedBlockHolds)
{
    const Bytes secret = Pattern(0x31, 16);
    auto copy = std::make_unique<Bytes>(secret);
    Escape(copy->data());
    EXPECT_EQ(LeftBehind({secret}, [&] { copy.reset(); }), std::vector<bool>{true});
}

TEST(Wipe, ADroppedCipherLeavesNoRoundKey)
{
    auto aes = Keyed();
    // Round key 0 is the key itself, in the words' little-endian form.
    ASSERT_NE(memmem(aes.get(), sizeof(AesSw), Key.data(), Key.size()), nullptr);
    EXPECT_EQ(LeftBehind({Key}, [&] { aes.reset(); }), std::vector<bool>{false});
}

TEST(Wipe, ADroppedCtrCipherLeavesNeitherCounterNorKeystream)
{
    Bytes iv = Pattern(0x10, 16);
    Bytes keystream = iv;
    Keyed()->Encrypt(keystream, 0, keystream, 0, 16);
    Bytes nextCounter = iv;
    ++nextCounter.back();

    auto ctr = std::make_unique<CtrBlockCipher>(Keyed(), iv, 0);
    Bytes data(5, 0);
    ctr->Encrypt(data, 0, data, 0, 5);
    ASSERT_EQ(data, Bytes(keystream.begin(), keystream.begin() + 5));
    // The cipher goes with it: its round keys are watched too.
    EXPECT_EQ(LeftBehind({keystream, nextCounter, Key}, [&] { ctr.reset(); }), (std::vector<bool>{false, false, false}));
}

TEST(Wipe, ADroppedMacLeavesNoChainingValue)
{
    const Bytes message = Pattern(0x55, 10);
    auto mac = std::make_unique<CbcMac>(Keyed(), 48);
    // Part of a block: the bytes wait in the chaining value as they are.
    mac->Update(message, 0, 10);
    EXPECT_EQ(LeftBehind({message, Key}, [&] { mac.reset(); }), (std::vector<bool>{false, false}));
}

TEST(Wipe, ADroppedDigestLeavesNeitherMessageNorScheduleNorState)
{
    // One block compressed, the password waiting in the buffer.
    const Bytes block = Pattern(0x01, 128);
    const Bytes password = Pattern(0x70, 20);
    auto sha = std::make_unique<Sha512>();
    sha->Update(block, 0, 128);
    sha->Update(password, 0, 20);

    // W0 as the schedule holds it: the block's first 8 bytes read big-endian.
    const Bytes w0(block.rend() - 8, block.rend());
    // H after the block, from the initial hash value of FIPS 180-4.
    std::array<std::uint64_t, 80> w{};
    std::array<std::uint64_t, 8> h = {
        0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
        0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
    };
    Sha512::SHATransform(w, h, std::span<const std::uint8_t, 128>(block.data(), 128));
    Bytes state(sizeof(h));
    std::memcpy(state.data(), h.data(), sizeof(h));
    ASSERT_NE(memmem(sha.get(), sizeof(Sha512), state.data(), state.size()), nullptr);
    ASSERT_NE(memmem(sha.get(), sizeof(Sha512), w0.data(), w0.size()), nullptr);

    EXPECT_EQ(LeftBehind({password, w0, state}, [&] { sha.reset(); }), (std::vector<bool>{false, false, false}));
}

namespace {

// GMP allocates with malloc: its frees are looked into through its own hook.
void* (*gmpAlloc)(std::size_t) = nullptr;
void* (*gmpRealloc)(void*, std::size_t, std::size_t) = nullptr;
void (*gmpFree)(void*, std::size_t) = nullptr;

void InspectingFree(void* p, std::size_t size)
{
    Inspect(p);
    gmpFree(p, size);
}

class InspectGmpFrees {
public:
    InspectGmpFrees()
    {
        mp_get_memory_functions(&gmpAlloc, &gmpRealloc, &gmpFree);
        mp_set_memory_functions(gmpAlloc, gmpRealloc, InspectingFree);
    }
    ~InspectGmpFrees() { mp_set_memory_functions(gmpAlloc, gmpRealloc, gmpFree); }
};

} // namespace

// The multiplication's own copy of the scalar (a private key, in device
// authentication) is wiped before GMP frees it.
TEST(Wipe, AMultiplicationLeavesNoCopyOfItsScalar)
{
    const CurveFp curve = NamedCurvesFp::GetByName("P-256");
    mpz_class d;
    const Bytes pattern = Pattern(0x3C, 31);
    mpz_import(d.get_mpz_t(), pattern.size(), 1, 1, 1, 0, pattern.data());
    ASSERT_LT(d, curve.N);
    // The limbs as they lie in memory.
    const Bytes limbs(reinterpret_cast<const std::uint8_t*>(d.get_mpz_t()->_mp_d),
                      reinterpret_cast<const std::uint8_t*>(d.get_mpz_t()->_mp_d + mpz_size(d.get_mpz_t())));

    const InspectGmpFrees inspect;
    // The inspection sees a freed copy of the scalar.
    EXPECT_EQ(LeftBehind({limbs}, [&] { mpz_class copy = d; }), std::vector<bool>{true});
    EXPECT_EQ(LeftBehind({limbs}, [&] { curve.JacobianMultiply(curve.G, d); }), std::vector<bool>{false});
}
