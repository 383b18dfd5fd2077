// Text that came from a key (labels, application names) as the terminal is
// given it. Anyone who may write a public object chooses these bytes, so
// nothing of them may steer the terminal of the next operator.
#pragma once

#include <string>
#include <string_view>

namespace KeyText {

// The text with every C0 and C1 control character, DEL and bidirectional
// control shown as U+FFFD, one character for one, so that the widths of a
// table's cells hold. For display only: what is stored and compared stays
// as the listing decoded it.
std::string Shown(std::string_view utf8);

}  // namespace KeyText
