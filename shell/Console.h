// The terminal: single key presses without echo, whole lines, text and colours.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

enum class Key { Enter, Tab, Backspace, Escape, Other };

struct KeyPress {
    Key key = Key::Other;
    // The character the key produces; U+0000 for keys that produce none
    // (arrows, function and editing keys).
    char32_t ch = 0;
};

// The console cannot deliver what was asked for: input is not an interactive
// terminal, or the terminal's input has ended (end of file, a closed PTY).
class ConsoleInputEnded : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace Console {

enum class Color { Green, Red };

// UTF-8 in and out on Unix-like systems; UTF-16LE in, UTF-8 out on Windows.
void SetEncodings();

// Reads key presses without echo. The terminal stays in that mode for the
// reader's lifetime (one command line or password, so that keys typed fast
// are not echoed by the terminal in between) and gets its own modes back
// when the reader is dropped, whatever the way out.
class KeyReader {
public:
    KeyReader();
    ~KeyReader();
    KeyReader(const KeyReader&) = delete;
    KeyReader& operator=(const KeyReader&) = delete;

    KeyPress Read();

private:
    struct Modes;
    std::unique_ptr<Modes> modes_;
};

// One line as the terminal's line discipline delivers it, without its line
// break; nothing at the end of input.
std::optional<std::string> ReadLine();

void Write(std::string_view text);
void WriteLine(std::string_view text);
void SetColor(Color color);
void ResetColor();

// A control character: U+0000 to U+001F, U+007F to U+009F.
constexpr bool IsControl(char32_t c)
{
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

}  // namespace Console
