// The reading of the hexadecimal text of expected values: whatever is not
// two digits a byte must fail, or a wrong expectation could pass.
#include "tests/support/Hex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;
using testenv::Bytes;

// Each is refused.
constexpr std::string_view Malformed[] = {
    "0",          // a digit too few
    "abc",
    "+1",         // signs
    "-1",
    "+01",
    " 01",        // blanks
    "01 ",
    "01 02",
    "0 ",
    "\t0",
    "0\n",
    "0x12",       // a prefix
    "g0",         // letters beyond F
    "0G",
    ":0",         // the characters between the digits and the letters
    "@0",
    "0/",
    "\xD0\x96",   // a Cyrillic letter, two bytes
    "0\0"sv,      // a NUL byte
};

TEST(StrictHex, ReadsTwoDigitsAByteInEitherCase)
{
    const struct {
        std::string_view text;
        Bytes bytes;
    } cases[] = {
        {"", {}},
        {"00", {0x00}},
        {"ff", {0xFF}},
        {"A0b1", {0xA0, 0xB1}},
        {"0123456789abcdefABCDEF", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(testenv::Hex(c.text), c.bytes);
    }
}

TEST(StrictHex, RefusesEverythingElse)
{
    for (const std::string_view text : Malformed) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        EXPECT_THROW(testenv::Hex(text), std::invalid_argument);
        if (text.find(' ') == std::string_view::npos) {
            EXPECT_THROW(testenv::SpacedHex(text), std::invalid_argument) << "as one group";
        }
    }
}

TEST(StrictHex, TheErrorShowsTheText)
{
    try {
        testenv::Hex("12-4");
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("\"12-4\""), std::string::npos) << e.what();
    }
}

TEST(StrictHex, SpacedTextReadsEachGroupAsAWholeText)
{
    EXPECT_EQ(testenv::SpacedHex("FF FF 00 00  8C 00"), (Bytes{0xFF, 0xFF, 0x00, 0x00, 0x8C, 0x00}));
    EXPECT_EQ(testenv::SpacedHex(" C0FFEE 0102 "), (Bytes{0xC0, 0xFF, 0xEE, 0x01, 0x02}));
    EXPECT_EQ(testenv::SpacedHex(""), Bytes{});
    // A group of an odd number of digits is refused even where the whole
    // text has an even number.
    for (const std::string_view text : {"F F", "0 12 3", "012 3", "01\t02", "01 -2", "01 0x"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(testenv::SpacedHex(text), std::invalid_argument);
    }
}

TEST(StrictHex, TextForMessages)
{
    EXPECT_EQ(testenv::HexText(Bytes{0x00, 0xAB, 0x1F}), "00 ab 1f");
    EXPECT_EQ(testenv::HexText(Bytes{}), "");
}

}  // namespace
