/*
 * Checks that the Pack readers put together 16-bit and 32-bit values with the low byte first at
 * any offset, and throw when the value does not fit in the span.
 */
#include "crypto/Pack.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

using test::Bytes;

TEST(Pack, ReadsLittleEndianUnsigned)
{
    const Bytes b = {0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(Pack::LE_To_UInt16(b, 0), 0x0201);
    EXPECT_EQ(Pack::LE_To_UInt32(b, 0), 0x04030201u);
    // An odd offset is allowed: 04 at offset 3 is the low byte and FF the high one, giving 0xFF04.
    EXPECT_EQ(Pack::LE_To_UInt16(b, 3), 0xFF04);
    EXPECT_EQ(Pack::LE_To_UInt16(b, 6), 0xFFFF);
    EXPECT_EQ(Pack::LE_To_UInt32(b, 4), 0xFFFFFFFFu);
}

TEST(Pack, RangeErrors)
{
    const Bytes b(8, 0x11);
    struct Case {
        const char* name;
        std::span<const std::uint8_t> array;
        std::int32_t offset;
        bool ok16;
        bool ok32;
    };
    // Each width has its own last valid offset in 8 bytes: 6 for two bytes and 4 for four, so
    // offset 6 reads as 16 bits and throws as 32.
    const Case cases[] = {
        {"last two bytes", b, 6, true, false},
        {"last four bytes", b, 4, true, true},
        {"one past the last pair", b, 7, false, false},
        {"offset equal to length", b, 8, false, false},
        {"offset past the end", b, 9, false, false},
        {"negative offset", b, -1, false, false},
        {"absent array", {}, 0, false, false},
        {"absent array, offset 1", {}, 1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ok16)
            EXPECT_EQ(Pack::LE_To_UInt16(c.array, c.offset), 0x1111);
        else
            EXPECT_THROW(Pack::LE_To_UInt16(c.array, c.offset), std::out_of_range);
        if (c.ok32)
            EXPECT_EQ(Pack::LE_To_UInt32(c.array, c.offset), 0x11111111u);
        else
            EXPECT_THROW(Pack::LE_To_UInt32(c.array, c.offset), std::out_of_range);
    }
}
