#pragma once

#include <array>
#include <cstdint>

// The issuer's P-256 public key, x then y (32 bytes each, big-endian): the
// only trust anchor of device certificates (the build setting
// ORVANTA_ISSUER_KEY). A build without it has all zeros, which is no point
// of the curve, so no device certificate verifies.
const std::array<std::uint8_t, 64>& IssuerKey();
