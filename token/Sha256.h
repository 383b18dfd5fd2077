#pragma once

#include <array>
#include <cstdint>
#include <span>

// SHA-256 of the platform's cryptography over the concatenated parts.
std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second);
