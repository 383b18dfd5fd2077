#include "shell/KeyText.h"

#include "shell/Console.h"
#include "shell/TextCase.h"

namespace {

// Embeddings, overrides and isolates reorder what follows them on the line.
bool IsBidiControl(char32_t c)
{
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

namespace KeyText {

std::string Shown(std::string_view utf8)
{
    std::u32string text = TextCase::Decode(utf8);
    for (char32_t& c : text)
        if (Console::IsControl(c) || IsBidiControl(c))
            c = U'\uFFFD';
    return TextCase::Encode(text);
}

}  // namespace KeyText
