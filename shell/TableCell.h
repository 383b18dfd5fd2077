// Cells of the utility's fixed-width tables, counted in characters as the
// terminal shows them: a letter of the Basic Multilingual Plane counts one,
// a character outside it two.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace TableCell {

// Width of UTF-8 text in UTF-16 code units (ICU); malformed bytes count as
// the replacement character they are shown as.
std::size_t Width(std::string_view utf8);

// The text followed by blanks up to the width; a longer text is kept whole.
std::string Fill(std::string_view utf8, std::size_t width);

}  // namespace TableCell
