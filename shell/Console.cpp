#include "shell/Console.h"

#include <cerrno>
#include <csignal>
#include <memory>
#include <system_error>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

constexpr int In = STDIN_FILENO;
constexpr int Out = STDOUT_FILENO;
// How long the byte after an Escape may take to count as part of a key's
// escape sequence rather than a separate key.
constexpr int EscapeSequenceWaitMs = 40;
constexpr int MaxSequenceLength = 32;

const char* const NotATerminal = "Console input is not an interactive terminal";
const char* const InputEnded = "End of console input";

// Puts the terminal in non-canonical mode without echo for its lifetime and
// restores exactly the modes it found. Input that is no terminal is left
// alone: it fails at the first key read, after the prompt has been written.
class RawMode {
public:
    RawMode() : terminal_(tcgetattr(In, &saved_) == 0) { Enter(); }
    ~RawMode() { Leave(); }
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;

    bool Terminal() const { return terminal_; }
    const termios& Saved() const { return saved_; }

    void Enter()
    {
        if (!terminal_)
            return;
        termios raw = saved_;
        raw.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
        raw.c_iflag &= ~(ICRNL | INLCR | IGNCR | IXON);
#ifdef IUTF8
        raw.c_iflag |= IUTF8;
#endif
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(In, TCSANOW, &raw);
    }
    void Leave() noexcept
    {
        if (terminal_)
            tcsetattr(In, TCSANOW, &saved_);
    }

private:
    termios saved_{};
    bool terminal_;
};

// Reads one byte; the end of input and a hung-up terminal both end the console.
unsigned char ReadByte()
{
    for (;;) {
        unsigned char b;
        ssize_t n = ::read(In, &b, 1);
        if (n == 1)
            return b;
        if (n == 0 || errno == EIO)
            throw ConsoleInputEnded(InputEnded);
        if (errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "Console input");
    }
}

bool ByteWaiting(int timeoutMs)
{
    pollfd p{In, POLLIN, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeoutMs);
        if (r >= 0)
            return r > 0 && (p.revents & POLLIN);
        if (errno != EINTR)
            return false;
    }
}

// The rest of an escape sequence (CSI or SS3), consumed so that arrows,
// function and editing keys arrive as one ignored key press.
void SkipEscapeSequence()
{
    unsigned char intro = ReadByte();
    if (intro != '[' && intro != 'O')
        return;  // Alt with a key: ignored as a whole.
    unsigned char b = ReadByte();
    if (intro == '[' && b == '[') {
        ReadByte();  // the Linux console's F1 to F5: ESC [ [ A to ESC [ [ E
        return;
    }
    // Parameters (modifiers, key numbers) up to the final byte.
    for (int i = 0; i < MaxSequenceLength && !(b >= 0x40 && b <= 0x7E); ++i)
        b = ReadByte();
}

char32_t DecodeUtf8(unsigned char lead)
{
    int more;
    char32_t c;
    if (lead < 0x80)
        return lead;
    if ((lead & 0xE0) == 0xC0) {
        more = 1;
        c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        more = 2;
        c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        more = 3;
        c = lead & 0x07;
    } else {
        return 0;  // a stray continuation byte: ignored like a control key
    }
    for (int i = 0; i < more; ++i) {
        unsigned char b = ReadByte();
        if ((b & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (b & 0x3F);
    }
    static constexpr char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    if (c < minimum[more] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    return c;
}

void WriteAll(std::string_view text)
{
    while (!text.empty()) {
        ssize_t n = ::write(Out, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;  // nowhere left to write to
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool ColorOutput()
{
    return ::isatty(Out) == 1;
}

}  // namespace

namespace Console {

void SetEncodings()
{
#if defined(_WIN32)
    SetConsoleCP(1200);
    SetConsoleOutputCP(CP_UTF8);
#else
    // The key reader decodes UTF-8 itself and all output is UTF-8 already.
#endif
}

struct KeyReader::Modes {
    RawMode mode;
};

KeyReader::KeyReader() : modes_(std::make_unique<Modes>()) {}

KeyReader::~KeyReader() = default;

KeyPress KeyReader::Read()
{
    RawMode& mode = modes_->mode;
    if (!mode.Terminal())
        throw ConsoleInputEnded(NotATerminal);
    for (;;) {
        unsigned char b = ReadByte();
        const termios& saved = mode.Saved();
        // Signal keys keep the effect the terminal gave them, with its modes
        // restored first; a disabled one is an ordinary control key.
        auto signalKey = [&](int which) {
            return (saved.c_lflag & ISIG) && saved.c_cc[which] != _POSIX_VDISABLE && b == saved.c_cc[which];
        };
        if (signalKey(VINTR) || signalKey(VQUIT)) {
            mode.Leave();
            ::raise(signalKey(VINTR) ? SIGINT : SIGQUIT);
            mode.Enter();
            continue;
        }
        if (signalKey(VSUSP)) {
            mode.Leave();
            ::raise(SIGTSTP);
            mode.Enter();
            continue;
        }
        switch (b) {
        case '\r':
        case '\n':
            return {Key::Enter, 0};
        case '\t':
            return {Key::Tab, 0};
        case 0x7F:
        case 0x08:
            return {Key::Backspace, 0};
        case 0x1B:
            if (!ByteWaiting(EscapeSequenceWaitMs))
                return {Key::Escape, 0};
            SkipEscapeSequence();
            return {Key::Other, 0};
        default:
            return {Key::Other, DecodeUtf8(b)};
        }
    }
}

std::optional<std::string> ReadLine()
{
    std::string line;
    for (;;) {
        unsigned char b;
        ssize_t n = ::read(In, &b, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (line.empty())
                return std::nullopt;
            return line;
        }
        if (b == '\n')
            break;
        line.push_back(static_cast<char>(b));
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

void Write(std::string_view text)
{
    WriteAll(text);
}

void WriteLine(std::string_view text)
{
    std::string line(text);
    line.push_back('\n');
    WriteAll(line);
}

void SetColor(Color color)
{
    if (ColorOutput())
        WriteAll(color == Color::Green ? "\x1b[92m" : "\x1b[91m");
}

void ResetColor()
{
    if (ColorOutput())
        WriteAll("\x1b[0m");
}

}  // namespace Console
