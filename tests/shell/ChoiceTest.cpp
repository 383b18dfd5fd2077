/*
 * Checks three helpers of the shell: choosing a token from a typed line, building the information
 * request, and recognising a yes. Two tests run a table of inputs against expected results; the
 * request is compared byte by byte, with its MAC recomputed through OpenSSL. The choice reads the
 * shared Util::TokensList, which its test fills first and empties at the end.
 */
#include <gtest/gtest.h>

#include "shell/Util.h"

#include <openssl/evp.h>

TEST(ChooseToken, ByOrdinalOrSerialNumber)
{
    // Ordinals count from 1 in list order, so "2" gives 2222222. In the cases below, lines of one
    // or two characters pass as ordinals and lines of seven as serial numbers, blanks and signs
    // counted: " 1" is taken, "  1" is not.
    Util::TokensList = {{1111111, 2000}, {2222222, 1000}};
    struct Case {
        std::optional<std::string> line;
        std::optional<std::uint32_t> serial;
    } cases[] = {
        {"1", 1111111},        {"2", 2222222},       {"02", 2222222},  {" 1", 1111111},
        {"1 ", 1111111},       {"+2", 2222222},      {"  1", std::nullopt},
        {"0", std::nullopt},   {"3", std::nullopt},  {"-0", std::nullopt},
        {"123456", std::nullopt},                    {"12345678", std::nullopt},
        {"0123456", 123456},   {"7654321", 7654321},  // taken as typed, not looked up
        {" 123456", 123456},   {"abcdefg", std::nullopt},
        {"", std::nullopt},    {std::nullopt, std::nullopt},  // end of input
        {"1.", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Util::ChooseToken(c.line), c.serial) << (c.line ? '"' + *c.line + '"' : "end of input");
    }
    Util::TokensList.clear();
}

TEST(GetInfoApdu, IsTheInformationRequestOnSessionZero)
{
    const auto apdu = Util::GetInfoApdu();
    // Five header bytes, six of MAC and one trailer byte.
    ASSERT_EQ(apdu.size(), 12u);
    EXPECT_EQ(std::vector<std::uint8_t>(apdu.begin(), apdu.begin() + 5),
              (std::vector<std::uint8_t>{0xFF, 0x10, 0x00, 0x00, 0x06}));
    EXPECT_EQ(apdu[11], 0x26);

    // The MAC recomputed apart from the host's primitives: one zero-padded
    // block under the default key, its first six bytes.
    std::uint8_t key[16];
    const std::string hex = ORVANTA_DEFAULT_KEY_HEX;
    for (int i = 0; i < 16; ++i)
        key[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    // The eleven bytes not listed are zero, which is the padding.
    std::uint8_t block[16] = {0xFF, 0x10, 0x00, 0x00, 0x06};
    std::uint8_t out[32];
    int len = 0;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // ECB is enough here: with a zero IV, the CBC-MAC of a single block is just that block
    // encrypted.
    ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), out, &len, block, 16), 1);
    EXPECT_EQ(std::vector<std::uint8_t>(apdu.begin() + 5, apdu.begin() + 11), std::vector<std::uint8_t>(out, out + 6));
}

TEST(YesWords, WholeAnswerAfterLowerCasing)
{
    // The Cyrillic "т" is a yes while the Latin "t" is not. Blanks and a line break are not
    // trimmed, so " yes" and "yes\n" are refused.
    struct Case {
        const char* answer;
        bool yes;
    } cases[] = {
        {"y", true},      {"yes", true},   {"т", true},    {"так", true},  {"Y", true},
        {"YES", true},    {"Т", true},     {"ТАК", true},  {"Так", true},  {"yEs", true},
        {" yes", false},  {"yes ", false}, {"n", false},   {"no", false},  {"ні", false},
        {"н", false},     {"", false},     {"да", false},  {"1", false},   {"yess", false},
        {"ye", false},    {"t", false},    {"yes\n", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util::IsYesWord(c.answer), c.yes) << '"' << c.answer << '"';
}
