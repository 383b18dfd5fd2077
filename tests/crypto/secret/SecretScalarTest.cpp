// Run under valgrind's memcheck by check-under-valgrind.sh. The scalar's
// bytes are marked undefined, so memcheck reports every conditional jump and
// every memory index that depends on them.
//
//   p256_secret_check secret [baseline|adx]
//                                k * p for a few scalars and points, and the
//                                product made affine, on that form of the
//                                field: must be reported clean; the results
//                                are then checked
//   p256_secret_check has-adx    exit status 0 when this CPU runs the adx form
//   p256_secret_check branching  a double-and-add that branches on the bits
//   p256_secret_check indexing   a table looked up by the scalar's low bits
//
// The last two must be reported: they show that the marking reaches memcheck.

#include "crypto/P256Point.h"
#include "token/HexConstant.h"

#include <valgrind/memcheck.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

// A value of the tests, read when compiling: a mistyped one does not compile.
template <std::size_t N>
consteval Bytes32 Hex(const char (&text)[N])
{
    return hex_constant::Parse<32>(text);
}

constexpr Bytes32 Gx = Hex("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
constexpr Bytes32 Gy = Hex("4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");

p256::Fe Element(const Bytes32& bytes)
{
    p256::Fe f;
    p256::ToMont(f, p256::LimbsFromBytes(bytes));
    return f;
}

Bytes32 Bytes(const p256::Fe& f)
{
    Bytes32 out{};
    p256::LimbsToBytes(p256::FromMont(f), out);
    return out;
}

// k * p made affine, as CurveFp does with it; x and y big-endian.
template <class F>
std::array<Bytes32, 2> Product(const p256::Affine& p, const Bytes32& scalar)
{
    const p256::Limbs k = p256::LimbsFromBytes(scalar);
    p256::Jacobian r;
    p256::Points<F>::Multiply(r, p, k);
    const p256::Affine product = p256::Points<F>::ToAffine(r);
    return {Bytes(product.x), Bytes(product.y)};
}

template <class F>
int Secret(const char* form)
{
    const p256::Affine g{Element(Gx), Element(Gy)};
    // A second point: 2^255 g.
    static constexpr Bytes32 twoTo255 = Hex("8000000000000000000000000000000000000000000000000000000000000000");
    const auto q = Product<F>(g, twoTo255);
    const p256::Affine points[] = {g, {Element(q[0]), Element(q[1])}};
    static constexpr Bytes32 scalars[] = {
        Hex("0000000000000000000000000000000000000000000000000000000000000002"),
        Hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550"), // n - 1
        Hex("7bdef7bdef7bdef7bdef7bdef7bdef7bdef7bdef7bdef7bdef7bdef7bdef7bde"),
        Hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721"),
    };
    int failures = 0;
    for (const auto& p : points) {
        for (const auto& k : scalars) {
            const auto expected = Product<F>(p, k);
            Bytes32 secret = k;
            VALGRIND_MAKE_MEM_UNDEFINED(secret.data(), secret.size());
            auto got = Product<F>(p, secret);
            VALGRIND_MAKE_MEM_DEFINED(got.data(), sizeof(got));
            if (got != expected) {
                std::printf("%s: k * p differs when k is marked undefined\n", form);
                ++failures;
            }
        }
    }
    // 0xc9af... is the private key of RFC 6979 A.2.5; its public key:
    static constexpr Bytes32 keyX = Hex("60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6");
    static constexpr Bytes32 keyY = Hex("7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
    const auto key = Product<F>(g, scalars[3]);
    if (key[0] != keyX || key[1] != keyY) {
        std::printf("%s: the RFC 6979 public key is not k * G\n", form);
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}

// What the check exists to catch, each on an undefined scalar.
int Branching()
{
    const p256::Affine g{Element(Gx), Element(Gy)};
    Bytes32 secret = Hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
    VALGRIND_MAKE_MEM_UNDEFINED(secret.data(), secret.size());
    p256::Jacobian acc = p256::ToJacobian(g);
    for (int bit = 254; bit >= 0; --bit) {
        p256::Double(acc, acc);
        if ((secret[static_cast<std::size_t>(31 - bit / 8)] >> (bit % 8)) & 1)
            p256::AddMixed(acc, acc, g);
    }
    VALGRIND_MAKE_MEM_DEFINED(&acc, sizeof(acc));
    return acc.z.v[0] == 0 ? 2 : 0;
}

int Indexing()
{
    std::array<p256::Jacobian, 16> table{};
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i].x.v[0] = i;
    Bytes32 secret = Hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
    VALGRIND_MAKE_MEM_UNDEFINED(secret.data(), secret.size());
    std::uint64_t sum = 0;
    for (const std::uint8_t b : secret)
        sum += table[b & 15].x.v[0];
    VALGRIND_MAKE_MEM_DEFINED(&sum, sizeof(sum));
    return sum == 0 ? 2 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string_view mode = argc > 1 ? argv[1] : "";
    const std::string_view form = argc > 2 ? argv[2] : "baseline";
    if (mode == "secret" && form == "baseline")
        return Secret<p256::Field>("baseline");
#if defined(P256_FIELD_X64)
    // Under valgrind the CPU it shows lacks ADX; the script asks the real
    // CPU first (has-adx) and then names the form.
    if (mode == "secret" && form == "adx")
        return Secret<p256::FieldAdx>("adx");
    if (mode == "has-adx")
        return p256::HasAdx() ? 0 : 1;
#else
    if (mode == "has-adx")
        return 1;
#endif
    if (mode == "branching")
        return Branching();
    if (mode == "indexing")
        return Indexing();
    std::fprintf(stderr, "usage: %s secret [baseline|adx] | branching | indexing | has-adx\n", argv[0]);
    return 64;
}
