// Text from a key as the terminal is given it: what would steer the terminal
// becomes U+FFFD, one character for one; everything else passes unchanged.
#include <gtest/gtest.h>

#include "shell/KeyText.h"
#include "shell/TextCase.h"

namespace {

const std::string R = "\xEF\xBF\xBD";

}  // namespace

TEST(KeyText, EveryControlBecomesOneReplacementCharacter)
{
    struct Case {
        const char* Name;
        std::string Text;
        std::string Shown;
    } cases[] = {
        {"terminal title", "\x1B]0;owned\x07", R + "]0;owned" + R},
        {"clipboard", "\x1B]52;c;aGk=\x07", R + "]52;c;aGk=" + R},
        {"clear screen", "\x1B[2J", R + "[2J"},
        {"line feed and carriage return", "a\nb\rc", "a" + R + "b" + R + "c"},
        {"NUL", std::string("a\0b", 3), "a" + R + "b"},
        {"first and last C0, DEL", std::string("\x00\x1F\x7F", 3), R + R + R},
        {"first and last C1", "\xC2\x80\xC2\x9F", R + R},
        {"8-bit CSI and NEL", "\xC2\x9B" "2J\xC2\x85", R + "2J" + R},
        {"embeddings and overrides", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE",
         R + R + R + R + R},
        {"isolates", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", R + R + R + R},
        // The neighbours of each range are shown as they are.
        {"blank, tilde, no-break space", " ~\xC2\xA0", " ~\xC2\xA0"},
        {"paragraph separator, narrow no-break space", "\xE2\x80\xA9\xE2\x80\xAF", "\xE2\x80\xA9\xE2\x80\xAF"},
        {"invisible plus, inhibit symmetric swapping", "\xE2\x81\xA4\xE2\x81\xAA", "\xE2\x81\xA4\xE2\x81\xAA"},
        {"Cyrillic and outside the BMP", "Підпис \xF0\x9F\x98\x80", "Підпис \xF0\x9F\x98\x80"},
        {"the replacement character itself", R, R},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string shown = KeyText::Shown(c.Text);
        EXPECT_EQ(shown, c.Shown);
        EXPECT_EQ(TextCase::Length(shown), TextCase::Length(c.Text)) << "one character for one";
    }
}
