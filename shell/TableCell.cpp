/*
 * Pads table cells by UTF-16 length rather than byte length: "так" takes 6 bytes but counts 3, so
 * a width of 5 adds two blanks.
 */
#include "shell/TableCell.h"

#include <unicode/unistr.h>

namespace TableCell {

std::size_t Width(std::string_view utf8)
{
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
    return static_cast<std::size_t>(text.length());
}

std::string Fill(std::string_view utf8, std::size_t width)
{
    std::string cell(utf8);
    const std::size_t used = Width(utf8);
    if (used < width)
        cell.append(width - used, ' ');
    return cell;
}

}  // namespace TableCell
