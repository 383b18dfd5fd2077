// Locale-independent text helpers: UTF-8 decoding and the Unicode simple case
// mapping, so that command words and answers compare the same on any machine.
#pragma once

#include <string>
#include <string_view>

namespace TextCase {

std::u32string Decode(std::string_view utf8);
std::string Encode(std::u32string_view text);
std::string Encode(char32_t c);

std::u32string Lower(std::u32string_view text);
std::string Lower(std::string_view utf8);
std::string Upper(std::string_view utf8);

// Strips Unicode white space at both ends.
std::u32string Trim(std::u32string_view text);

// Number of code points, the unit in which columns are counted.
std::size_t Length(std::string_view utf8);

}  // namespace TextCase
