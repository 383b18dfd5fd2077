// Keys and the objects the key makes beside them, as they lie in its pages.
#pragma once

#include "device/sim/SimState.h"

#include <cstdint>

namespace sim {

constexpr std::uint8_t kTypePublicKey = 4;

// The object header that opens a key page (the key record) and a file
// object's data: 104 bytes, the three names in 32-byte fields.
constexpr std::size_t kHeaderSize = 104;
constexpr std::size_t kNameSize = 32;

// Mechanisms the key treats apart: an ECDSA key holds a P-256 key pair, an
// RSA key's size byte is unused and its parameter is the modulus length.
constexpr std::uint8_t kMechanismEcdsa = 1;
constexpr std::uint8_t kMechanismRsa = 7;
constexpr std::uint8_t kMechanismRsaCrt = 8;
constexpr std::uint16_t kCurveP256 = 4;

// The flag byte's bit of a key that may leave the key sealed (70).
constexpr std::uint8_t kFlagExportable = 0x10;

// What the key answers to opcode 80: mechanism, flag byte, parameter (curve
// code or modulus bits), the lengths of identifier, label and application
// name, the key's size in bytes, then the three fields.
struct KeyRecord {
    std::uint8_t mechanism = 0;
    std::uint8_t flags = 0;
    std::uint16_t parameter = 0;
    std::uint8_t size = 0;
    Bytes id;           // at most 32 bytes
    Bytes label;        // at most 32 bytes, as given (UTF-8 or not)
    Bytes application;  // at most 32 bytes

    // Throws std::invalid_argument for a field above 32 bytes.
    Bytes Encode() const;
};

// A key page: the encoded record, then the key's material, which only the
// key itself ever reads. An ECDSA key's material is d then x, y (32 bytes
// each, big-endian).
Page MakeKeyPage(const KeyRecord& record, ByteView material, bool isPublic);
bool IsKeyPage(const Page& p);
// The 104-byte record of a key page; empty for a page too short to hold one.
ByteView KeyRecordOf(const Page& p);
ByteView KeyMaterialOf(const Page& p);
// How the event log names a key: the first four bytes of its identifier,
// so that the log's number reads as the start of the identifier's text
// (fewer bytes: zeros after them); 0xFFFFFFFF for a page holding no key.
std::uint32_t LogKeyId(const Page& p);

// A file object's header: 0xFF where a key record has its mechanism, flags
// and size, the data length where it has the parameter. Throws
// std::invalid_argument for a name above 32 bytes.
Bytes FileHeader(std::uint16_t length, ByteView id, ByteView label, ByteView application);

// The public-key object the key stores with a key pair it makes: a public
// file object on one page, linked to itself, under the key's identifier,
// label and application name, whose data is x then y.
Page MakePublicKeyPage(std::uint8_t index, const KeyRecord& record, ByteView publicXY);

}  // namespace sim
