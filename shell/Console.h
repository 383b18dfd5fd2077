// The terminal: single key presses without echo, whole lines, text and colours.
#pragma once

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

// UTF-8 in and out.
void SetEncodings();

// Holds the terminal for the utility's whole run. The terminal echoes
// nothing and hands over every key as it is typed, so that keys typed while
// a command runs are drawn once, by the line editor that reads them; only a
// whole line (ReadLine) is read in the terminal's own modes. Those modes come
// back when the object is dropped and on every signal that ends the process.
// Suspending (Ctrl-Z) gives them back too and stops the whole foreground
// process group, as the terminal does; on continuing, the utility's modes
// return and the line the cursor was on is drawn again.
//
// One at a time. Input that is no terminal is left alone.
class Terminal {
public:
    Terminal();
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
};

// Reads key presses; while it exists the terminal's signal keys reach it as
// keys too, and it acts on them itself (Ctrl-C and Ctrl-\ end the process,
// Ctrl-Z suspends it) unless the terminal had them switched off. Needs a
// Terminal; without one (input is no terminal) reading fails.
class KeyReader {
public:
    KeyReader();
    ~KeyReader();
    KeyReader(const KeyReader&) = delete;
    KeyReader& operator=(const KeyReader&) = delete;

    KeyPress Read();

private:
    // A byte read after an Escape that began no key's sequence: the next key.
    std::optional<unsigned char> pending_;
    int previousMode_;
};

// One line in the terminal's own modes (echoed, edited by the terminal),
// as typed, without its line break; nothing at the end of input. Input that
// ends without a line break gets one written, so that what follows starts on
// a line of its own; text that the end of input ends is the line.
// The prompt is written once the terminal echoes, so that whatever is typed
// after it shows.
std::optional<std::string> ReadLine(std::string_view prompt = {});

// Once the held terminal's input has ended (its end-of-file key, Ctrl-D, at
// a whole line; a hung-up terminal), every later read of the same command
// finds the end at once, so that no question is asked again without end.
// Before the next command line this forgets an end that was the end-of-file
// key: it ended only that command's answers, and the terminal is still
// there. A hung-up terminal raises ConsoleInputEnded instead, for good.
void NextCommand();

// Drops what was typed and not yet read.
void DiscardInput() noexcept;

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
