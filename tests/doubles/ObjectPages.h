#pragma once

// Objects on a fake key: object headers (a key's record, a file's first
// bytes) and a memory of pages that answers the map, page reads and key
// records.

#include "FakeKey.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

namespace tt {

// 104 bytes: mechanism, flags, parameter, the three lengths, size, then
// identifier, label and application name in 32-byte fields.
Bytes KeyRecord(std::uint8_t mechanism, std::uint8_t flags, std::uint16_t parameter, std::uint8_t size,
                const Bytes& id, std::string_view label, std::string_view application = {});
// A file's object header as the host writes it (0xFF where keys have their
// attributes), data length first.
Bytes FileHeader(std::uint16_t length, const Bytes& id, std::string_view label, std::string_view application = {});

// Header byte 0: type in the high nibble, access code in the low.
constexpr std::uint8_t PageByte0(std::uint8_t type, bool isPublic)
{
    return static_cast<std::uint8_t>(type << 4 | (isPublic ? 0x0C : 0x03));
}

// A page read's answer: the 4-byte header, then the data.
Bytes PageAnswer(std::uint8_t byte0, std::uint8_t link, const Bytes& data);

// The key's memory: pages not given are free. A key page's data is its
// record and any material after it; opcode 80 answers the record, its first
// 104 bytes (any other page: status 0x6A). Other pages are answered by
// opcode 50 with their header and data.
struct FakeMemory {
    struct Page {
        std::uint8_t Byte0 = 0xFF;
        std::uint8_t Link = 0xFF;
        Bytes Data;
        // The link the page's own header answers, where it differs from the map's.
        std::optional<std::uint8_t> ReadLink = std::nullopt;
    };
    std::size_t Count = 64;
    // By map entry. Page reads and key records name a page by one byte, so
    // an entry past 255 is in the map alone.
    std::map<std::size_t, Page> Pages;

    void Install(FakeKey& key) const;
};

} // namespace tt
