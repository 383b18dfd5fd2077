// Hexadecimal text of bytes and back.
#include "TokenTestSupport.h"

#include "token/Hex.h"
#include "token/IndexError.h"

#include <climits>
#include <string>
#include <string_view>

using tt::Bytes;
using tt::ToHex;


namespace {

constexpr const char* IndexMessage = "Index was outside the bounds of the array.";

struct TextCase {
    std::string Text;
    // The bytes of the pairs converted before the end or the failure.
    Bytes Pairs;
    bool Fails;
};

// Each text read by both forms: the new array, and a roomy destination at
// offset 2 whose bytes of the earlier pairs are written even when a later
// character fails.
TEST(Hex, TextToBytes)
{
    const TextCase cases[] = {
        {"001FA0FF", tt::Hex("001FA0FF"), false},
        {"001fa0ff", tt::Hex("001FA0FF"), false},
        {"aBcD", tt::Hex("ABCD"), false},
        {"3:", tt::Hex("30"), false},
        {"@@", tt::Hex("00"), false},
        {":;<=>?@0", tt::Hex("00000000"), false},
        {"", {}, false},
        {"0G", {}, true},
        {"0g", {}, true},
        {"0 ", {}, true},
        {"0-", {}, true},
        {"/0", {}, true},
        {"0\n", {}, true},
        {"G0", {}, true},
        {"A1F", tt::Hex("A1"), true},
        {"A1?", tt::Hex("A1"), true},
        {"A1G0", tt::Hex("A1"), true},
        {"A1" "\xD0\x96" "0", tt::Hex("A1"), true},  // a Cyrillic letter
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE('"' + c.Text + '"');
        if (c.Fails) {
            try {
                Hex::HexStringToByteArray(c.Text);
                ADD_FAILURE() << "no error";
            } catch (const IndexError& e) {
                EXPECT_STREQ(e.what(), IndexMessage);
            }
        } else {
            EXPECT_EQ(Hex::HexStringToByteArray(c.Text), c.Pairs);
        }

        Bytes destination(2 + c.Text.size() / 2 + 2, 0xEE);
        Bytes expected = destination;
        std::copy(c.Pairs.begin(), c.Pairs.end(), expected.begin() + 2);
        if (c.Fails)
            EXPECT_THROW(Hex::HexStringToByteArray(c.Text, destination, 2), IndexError);
        else
            EXPECT_NO_THROW(Hex::HexStringToByteArray(c.Text, destination, 2));
        EXPECT_EQ(destination, expected);
    }
}

// The text ends where its view ends, even inside a longer buffer.
TEST(Hex, ReadsNoFurtherThanTheView)
{
    const std::string text = "A1F0";
    const std::string_view firstThree(text.data(), 3);
    try {
        Hex::HexStringToByteArray(firstThree);
        ADD_FAILURE() << "the character after the view was read";
    } catch (const IndexError& e) {
        EXPECT_STREQ(e.what(), IndexMessage);
    }
    Bytes destination(4, 0xEE);
    EXPECT_THROW(Hex::HexStringToByteArray(firstThree, destination, 0), IndexError);
    EXPECT_EQ(destination, tt::Hex("A1EEEEEE"));
    EXPECT_EQ(Hex::HexStringToByteArray(std::string_view(text.data(), 2)), tt::Hex("A1"));
}

TEST(Hex, DestinationBounds)
{
    struct Case {
        std::string Text;
        std::size_t Size;
        std::int32_t Offset;
        Bytes After;
        bool Fails;
    } cases[] = {
        {"0A1B", 2, 0, tt::Hex("0A1B"), false},
        {"0A1B2C", 2, 0, tt::Hex("0A1B"), true},   // too short: the pairs that fit are written
        {"0A1B", 4, 3, tt::Hex("EEEEEE0A"), true},
        {"0A1B", 4, 4, tt::Hex("EEEEEEEE"), true},
        {"0A", 4, -1, tt::Hex("EEEEEEEE"), true},
        {"", 0, 7, {}, false},                 // nothing to write, nothing checked
        {"0A", 0, 0, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text + " into " + std::to_string(c.Size) + " at " + std::to_string(c.Offset));
        Bytes destination(c.Size, 0xEE);
        if (c.Fails)
            EXPECT_THROW(Hex::HexStringToByteArray(c.Text, destination, c.Offset), IndexError);
        else
            EXPECT_NO_THROW(Hex::HexStringToByteArray(c.Text, destination, c.Offset));
        EXPECT_EQ(destination, c.After);
    }
}

TEST(Hex, BytesToText)
{
    Bytes counting(226);
    for (std::size_t i = 0; i < counting.size(); ++i)
        counting[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes four = tt::Hex("001FA0FF");
    struct Case {
        const Bytes* Data;
        std::int32_t Offset;
        std::int32_t Count;
        std::string Text;
        bool Fails;
    } cases[] = {
        {&four, 0, 4, "001FA0FF", false},
        {&four, 1, 2, "1FA0", false},
        {&four, 4, 0, "", false},
        {&four, 3, 2, "", true},   // past the end
        {&four, -1, 1, "", true},  // before the start
        {&four, 0, 5, "", true},
        // A count far past the data fails at its end, without first asking for memory for it.
        {&four, 0, INT32_MAX, "", true},
        {&four, 2, INT32_MAX - 1, "", true},
        {&counting, 0, 20, ToHex(std::span(counting).first(20)), false},
        {&counting, 0, 226, ToHex(counting), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Offset) + "+" + std::to_string(c.Count));
        if (c.Fails) {
            EXPECT_THROW(Hex::ByteArrayToHexString(*c.Data, c.Offset, c.Count), IndexError);
        } else {
            const std::string text = Hex::ByteArrayToHexString(*c.Data, c.Offset, c.Count);
            EXPECT_EQ(text, c.Text);
            EXPECT_EQ(text.size(), 2u * static_cast<std::size_t>(c.Count));
        }
    }
}

} // namespace
