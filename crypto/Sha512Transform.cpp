#include "crypto/Sha512Transform.h"

#include "crypto/Sha512.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sha512 {

namespace {

// (x AND y) XOR (NOT x AND z) and the majority function, in forms with a
// shorter dependency chain; the values are the same.
inline std::uint64_t Ch(std::uint64_t x, std::uint64_t y, std::uint64_t z) { return z ^ (x & (y ^ z)); }
inline std::uint64_t Maj(std::uint64_t x, std::uint64_t y, std::uint64_t z) { return (x & y) | (z & (x | y)); }

inline void AddWorkingVariables(std::span<std::uint64_t, 8> h, std::uint64_t a, std::uint64_t b, std::uint64_t c,
                                std::uint64_t d, std::uint64_t e, std::uint64_t f, std::uint64_t g, std::uint64_t hh)
{
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
}

} // namespace

// One step, given Kt + Wt; the eight working variables change roles from
// step to step instead of being moved.
#define SHA512_STEP(a, b, c, d, e, f, g, h, kw)                                  \
    do {                                                                         \
        h += Sha512::Sigma_1(e) + Ch(e, f, g) + (kw);                            \
        d += h;                                                                  \
        h += Sha512::Sigma_0(a) + Maj(a, b, c);                                  \
    } while (0)

// Eight steps from t on, KW(t) giving Kt + Wt and BEFORE(i) run before each
// pair of steps.
#define SHA512_EIGHT(KW, BEFORE, t)                      \
    do {                                                 \
        BEFORE(0);                                       \
        SHA512_STEP(a, b, c, d, e, f, g, hh, KW(t));     \
        SHA512_STEP(hh, a, b, c, d, e, f, g, KW(t + 1)); \
        BEFORE(1);                                       \
        SHA512_STEP(g, hh, a, b, c, d, e, f, KW(t + 2)); \
        SHA512_STEP(f, g, hh, a, b, c, d, e, KW(t + 3)); \
        BEFORE(2);                                       \
        SHA512_STEP(e, f, g, hh, a, b, c, d, KW(t + 4)); \
        SHA512_STEP(d, e, f, g, hh, a, b, c, KW(t + 5)); \
        BEFORE(3);                                       \
        SHA512_STEP(c, d, e, f, g, hh, a, b, KW(t + 6)); \
        SHA512_STEP(b, c, d, e, f, g, hh, a, KW(t + 7)); \
    } while (0)

#define SHA512_NOTHING(i) \
    do {                  \
    } while (0)

void Portable(std::span<std::uint64_t, 80> w, std::span<std::uint64_t, 8> h, std::span<const std::uint8_t, 128> block)
{
    Sha512::QuadWordFromBigEndian(w, 16, block);
    // From step 16 on, each schedule word is made right before its step, so
    // the expansion overlaps the rounds.
#define SHA512_KW(t) (Sha512::K[t] + w[t])
#define SHA512_KW_EXPANDED(t) \
    (Sha512::K[t] + (w[t] = Sha512::sigma_1(w[(t) - 2]) + w[(t) - 7] + Sha512::sigma_0(w[(t) - 15]) + w[(t) - 16]))

    std::uint64_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    SHA512_EIGHT(SHA512_KW, SHA512_NOTHING, 0);
    SHA512_EIGHT(SHA512_KW, SHA512_NOTHING, 8);
    for (std::size_t t = 16; t < 80; t += 8)
        SHA512_EIGHT(SHA512_KW_EXPANDED, SHA512_NOTHING, t);
    AddWorkingVariables(h, a, b, c, d, e, f, g, hh);
#undef SHA512_KW_EXPANDED
#undef SHA512_KW
}

#if defined(__x86_64__)

namespace {

#define SHA512_VECTOR __attribute__((target("avx2,bmi2")))

SHA512_VECTOR inline __m128i Rotate(__m128i x, int n) { return _mm_or_si128(_mm_srli_epi64(x, n), _mm_slli_epi64(x, 64 - n)); }

SHA512_VECTOR inline __m128i SmallSigma0(__m128i x)
{
    return _mm_xor_si128(_mm_xor_si128(Rotate(x, 1), Rotate(x, 8)), _mm_srli_epi64(x, 7));
}

SHA512_VECTOR inline __m128i SmallSigma1(__m128i x)
{
    return _mm_xor_si128(_mm_xor_si128(Rotate(x, 19), Rotate(x, 61)), _mm_srli_epi64(x, 6));
}

// Wt and Wt+1 into w, and Kt + Wt, Kt+1 + Wt+1 into kw.
SHA512_VECTOR inline void Keep(__m128i pair, std::size_t t, std::uint64_t* w, std::uint64_t* kw)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w + t), pair);
    _mm_store_si128(reinterpret_cast<__m128i*>(kw + t),
                    _mm_add_epi64(pair, _mm_loadu_si128(reinterpret_cast<const __m128i*>(Sha512::K.data() + t))));
}

// Block words 2i and 2i + 1, kept as Keep does.
SHA512_VECTOR inline __m128i Load(std::span<const std::uint8_t, 128> block, std::size_t i, std::uint64_t* w,
                                  std::uint64_t* kw)
{
    const __m128i byteSwap = _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    const __m128i pair =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block.data() + 16 * i)), byteSwap);
    Keep(pair, 2 * i, w, kw);
    return pair;
}

} // namespace

// The schedule two words at a time in eight registers x0..x7 holding
// W(t-16) .. W(t-1); each pair is made during the two rounds that come
// sixteen steps before its own, and the rounds take Kt + Wt ready made.
SHA512_VECTOR void Avx2(std::span<std::uint64_t, 80> w, std::span<std::uint64_t, 8> h,
                        std::span<const std::uint8_t, 128> block)
{
    alignas(16) std::uint64_t kw[80];
    std::uint64_t* const ws = w.data();
    __m128i x0 = Load(block, 0, ws, kw), x1 = Load(block, 1, ws, kw), x2 = Load(block, 2, ws, kw),
            x3 = Load(block, 3, ws, kw), x4 = Load(block, 4, ws, kw), x5 = Load(block, 5, ws, kw),
            x6 = Load(block, 6, ws, kw), x7 = Load(block, 7, ws, kw);

    std::size_t next = 16;
#define SHA512_SCHEDULE_PAIR(i)                                                                        \
    do {                                                                                               \
        const __m128i pair = _mm_add_epi64(_mm_add_epi64(x0, SmallSigma0(_mm_alignr_epi8(x1, x0, 8))), \
                                           _mm_add_epi64(_mm_alignr_epi8(x5, x4, 8), SmallSigma1(x7)));  \
        x0 = x1;                                                                                       \
        x1 = x2;                                                                                       \
        x2 = x3;                                                                                       \
        x3 = x4;                                                                                       \
        x4 = x5;                                                                                       \
        x5 = x6;                                                                                       \
        x6 = x7;                                                                                       \
        x7 = pair;                                                                                     \
        Keep(pair, next, ws, kw);                                                                \
        next += 2;                                                                                     \
    } while (0)
#define SHA512_KW(t) kw[t]

    std::uint64_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (std::size_t t = 0; t < 64; t += 8)
        SHA512_EIGHT(SHA512_KW, SHA512_SCHEDULE_PAIR, t);
    for (std::size_t t = 64; t < 80; t += 8)
        SHA512_EIGHT(SHA512_KW, SHA512_NOTHING, t);
    AddWorkingVariables(h, a, b, c, d, e, f, g, hh);
    // kw holds the block plus constants: cleared, and kept from being
    // dropped as a dead store.
    __builtin_memset(kw, 0, sizeof(kw));
    asm volatile("" : : "r"(kw) : "memory");
#undef SHA512_KW
#undef SHA512_SCHEDULE_PAIR
}

#undef SHA512_VECTOR

bool Avx2Available() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2"); }

#endif

#undef SHA512_NOTHING
#undef SHA512_EIGHT
#undef SHA512_STEP

Transform Best()
{
#if defined(__x86_64__)
    static const Transform best = Avx2Available() ? Avx2 : Portable;
    return best;
#else
    return Portable;
#endif
}

} // namespace sha512
