// The cipher, the modes and the digest work without heap allocations once
// built: the whole secure channel and the password hashing run on buffers
// made up front. Global operator new is replaced here to count.

#include "crypto/AesSw.h"
#include "crypto/CbcMac.h"
#include "crypto/CtrBlockCipher.h"
#include "crypto/Sha512.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

namespace {
bool counting = false;
long allocations = 0;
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

__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }

namespace {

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
        count = scope.Count();
    }
    EXPECT_EQ(count, 1);
}
