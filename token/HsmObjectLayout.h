#pragma once

#include <cstddef>
#include <cstdint>

// Where an object lives on the key: pages of at most 2040 data bytes, and
// the 104-byte object header that opens every object (a key's record, a
// file's first data bytes).
namespace HsmObjectLayout {

inline constexpr std::size_t PageDataSize = 2040;
inline constexpr std::size_t HeaderSize = 104;
inline constexpr std::size_t IdOffset = 8;
inline constexpr std::size_t LabelOffset = 40;
inline constexpr std::size_t ApplicationOffset = 72;
// Identifier, label and application name: 32 bytes each.
inline constexpr std::uint8_t FieldSize = 32;
// A first-page link that names no page.
inline constexpr std::uint8_t NoLink = 0xFF;

} // namespace HsmObjectLayout
