#pragma once

#include <array>
#include <cstdint>
#include <span>

// A device certificate: 140 bytes, serial number, device type and issuer
// (32-bit little-endian), the device's P-256 public key and the issuer's
// signature over the first 76 bytes, verified against IssuerKey.
class HsmCert {
public:
    static constexpr std::size_t Size = 140;

    // Parses and verifies the certificate at offset; raises HsmException with
    // code 0 when it is short, of another issuer, or its signature fails.
    HsmCert(std::span<const std::uint8_t> buffer, std::int32_t offset);

    std::array<std::uint8_t, 64> PublicKey{};
    std::array<std::uint8_t, Size> Raw{};
    std::uint32_t Serial = 0;
    std::uint32_t Type = 0;
};
