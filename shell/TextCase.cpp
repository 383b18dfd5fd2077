#include "shell/TextCase.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace TextCase {

std::u32string Decode(std::string_view utf8)
{
    std::u32string out;
    // Each code point takes at least one byte, so this is enough for the whole loop.
    out.reserve(utf8.size());
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    const int32_t length = static_cast<int32_t>(utf8.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // U8_NEXT has already moved i past the sequence; a negative value marks it as ill-formed.
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

std::string Encode(char32_t c)
{
    uint8_t buf[U8_MAX_LENGTH];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(buf, n, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
    if (error)
        return "\xEF\xBF\xBD";
    return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::string Encode(std::u32string_view text)
{
    // Sized once and written in place: a buffer that grew, or one character
    // encoded apart, would leave a copy of the text (a password) behind.
    const auto length = [](char32_t c) { return U8_LENGTH(c) > 0 ? U8_LENGTH(c) : 3; };
    std::size_t size = 0;
    for (char32_t c : text)
        size += static_cast<std::size_t>(length(c));
    std::string out(size, '\0');
    auto* s = reinterpret_cast<uint8_t*>(out.data());
    std::size_t i = 0;
    for (char32_t c : text) {
        if (U8_LENGTH(c) > 0) {
            U8_APPEND_UNSAFE(s, i, c);
        } else {
            for (uint8_t b : {0xEF, 0xBF, 0xBD})
                s[i++] = b;
        }
    }
    return out;
}

std::u32string Lower(std::u32string_view text)
{
    std::u32string out(text);
    // One code point maps to one, so the length stays the same; command completion relies on this
    // when it cuts a word at the typed length.
    for (auto& c : out)
        c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    return out;
}

std::string Lower(std::string_view utf8)
{
    return Encode(Lower(Decode(utf8)));
}

std::string Upper(std::string_view utf8)
{
    std::u32string text = Decode(utf8);
    for (auto& c : text)
        c = static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
    return Encode(text);
}

std::u32string Trim(std::u32string_view text)
{
    std::size_t begin = 0, end = text.size();
    while (begin < end && u_isUWhiteSpace(static_cast<UChar32>(text[begin])))
        ++begin;
    // Stops at begin, so text of nothing but white space gives an empty result.
    while (end > begin && u_isUWhiteSpace(static_cast<UChar32>(text[end - 1])))
        --end;
    return std::u32string(text.substr(begin, end - begin));
}

std::size_t Length(std::string_view utf8)
{
    // Counted in place: a decoded copy would leave the text (a password)
    // behind in the freed buffer.
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    const int32_t length = static_cast<int32_t>(utf8.size());
    std::size_t count = 0;
    for (int32_t i = 0; i < length; ++count) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
    }
    return count;
}

}  // namespace TextCase
