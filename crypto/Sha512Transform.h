#pragma once

// The compression of one SHA-512 block, in a portable form and, on x86-64, a
// form whose message schedule runs in vector registers (AVX2) beside rounds
// that use BMI2's rotations; Best() picks the one the CPU runs, once. Both
// leave the whole schedule W0..W79 in w, as SHA512Expand does.

#include <cstdint>
#include <span>

namespace sha512 {

using Transform = void (*)(std::span<std::uint64_t, 80> w, std::span<std::uint64_t, 8> h,
                           std::span<const std::uint8_t, 128> block);

void Portable(std::span<std::uint64_t, 80> w, std::span<std::uint64_t, 8> h, std::span<const std::uint8_t, 128> block);

#if defined(__x86_64__)
void Avx2(std::span<std::uint64_t, 80> w, std::span<std::uint64_t, 8> h, std::span<const std::uint8_t, 128> block);
// True when the CPU has AVX2 and BMI2.
bool Avx2Available();
#endif

Transform Best();

} // namespace sha512
