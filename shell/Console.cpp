#include "shell/Console.h"

#include <cerrno>
#include <csignal>
#include <string>
#include <system_error>

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int In = STDIN_FILENO;
constexpr int Out = STDOUT_FILENO;
// How long the byte after an Escape may take to count as part of a key's
// escape sequence rather than a separate key.
constexpr int EscapeSequenceWaitMs = 40;
constexpr int MaxSequenceLength = 32;

const char* const NotATerminal = "Помилка: введення не з інтерактивного терміналу";
const char* const InputEnded = "Помилка: введення з терміналу завершено";

// The terminal's modes while a Terminal holds it: its own (found at the
// start, in force while a whole line is read), the utility's while a
// command runs (no echo, every key as typed, signal keys as the terminal
// has them) and the key reader's (signal keys off: it reads them itself).
enum Mode : int { Own, Running, Keys };

// Process-wide, as the terminal is: the signal handlers that give the
// terminal back need it.
termios modes[3]{};
volatile std::sig_atomic_t held = 0;
volatile std::sig_atomic_t mode = Own;
// What the cursor's line shows, kept by the writes so that it can be drawn
// again after a suspension; only the utility's thread touches the text.
std::string cursorLine;
volatile std::sig_atomic_t lineOpen = 0;
volatile std::sig_atomic_t drawLineAgain = 0;
// Continued while another process group had the terminal: the utility's
// modes are set again before the next key is read.
volatile std::sig_atomic_t modesStale = 0;
bool stopHandled = false;
// How the held terminal's input has ended, if it has: its end-of-file key
// (Ctrl-D at a whole line) ends the answers of one command, a hang-up the
// terminal itself.
enum class Ended { No, EndOfFileKey, HungUp };
Ended ended = Ended::No;

// Signals that end the process; faults among them are left to happen again
// with the previous action once the terminal is given back.
constexpr int EndingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction previousActions[NSIG]{};
bool handled[NSIG]{};

void SetModes(int m) noexcept
{
    mode = m;
    modesStale = 0;
    if (held)
        tcsetattr(In, TCSANOW, &modes[m]);
}

// Sets the modes from a signal handler, only while the utility's process
// group has the terminal: once the shell has it back, the modes are the
// shell's, and trying would stop the process for terminal output.
bool SetModesFromHandler(const termios& t) noexcept
{
    if (!held || ::tcgetpgrp(In) != ::getpgrp())
        return false;
    sigset_t ttou, before;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &before);
    tcsetattr(In, TCSANOW, &t);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return true;
}

extern "C" void OnEndingSignal(int sig, siginfo_t* info, void*)
{
    SetModesFromHandler(modes[Own]);
    sigaction(sig, &previousActions[sig], nullptr);
    // A fault recurs when its instruction runs again; any other signal goes
    // on to its previous action now.
    const bool fault = (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL) && info != nullptr &&
                       info->si_code > 0 && info->si_code != SI_KERNEL;
    if (!fault)
        raise(sig);
}

extern "C" void OnStop(int)
{
    const int savedErrno = errno;
    SetModesFromHandler(modes[Own]);
    struct sigaction stopNow {};
    stopNow.sa_handler = SIG_DFL;
    sigemptyset(&stopNow.sa_mask);
    struct sigaction mine {};
    sigaction(SIGTSTP, &stopNow, &mine);
    sigset_t stop, before;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &stop, &before);
    raise(SIGTSTP);  // stopped here until continued
    sigprocmask(SIG_SETMASK, &before, nullptr);
    sigaction(SIGTSTP, &mine, nullptr);
    if (held) {
        if (!SetModesFromHandler(modes[mode]))
            modesStale = 1;
        if (lineOpen)
            drawLineAgain = 1;
    }
    errno = savedErrno;
}

// Installs the handler unless the signal is ignored, as a shell without job
// control leaves some for its background commands.
bool Handle(int sig, const struct sigaction& action)
{
    if (sigaction(sig, nullptr, &previousActions[sig]) != 0)
        return false;
    if (!(previousActions[sig].sa_flags & SA_SIGINFO) && previousActions[sig].sa_handler == SIG_IGN)
        return false;
    return sigaction(sig, &action, nullptr) == 0;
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

// Follows what the cursor's line shows: a line break starts a new one, a
// backspace takes back the last character (of "\b \b", the erasure the
// editors write), and escape sequences show nothing.
void Track(std::string_view text)
{
    enum { Plain, AfterEscape, InSequence } state = Plain;
    for (const char c : text) {
        if (state == AfterEscape) {
            state = c == '[' ? InSequence : Plain;
        } else if (state == InSequence) {
            if (c >= 0x40 && c <= 0x7E)
                state = Plain;
        } else if (c == '\x1b') {
            state = AfterEscape;
        } else if (c == '\n') {
            cursorLine.clear();
            drawLineAgain = 0;
        } else if (c == '\b') {
            while (!cursorLine.empty() && (static_cast<unsigned char>(cursorLine.back()) & 0xC0) == 0x80)
                cursorLine.pop_back();
            if (!cursorLine.empty())
                cursorLine.pop_back();
        } else {
            cursorLine.push_back(c);
        }
    }
    lineOpen = !cursorLine.empty();
}

// After the end-of-file key a read gives nothing and the terminal is still
// there; after a hang-up reads fail (EIO, then nothing) and so does asking
// for its modes.
void NoteInputEnded(bool readFailed) noexcept
{
    termios t{};
    if (held)
        ended = !readFailed && tcgetattr(In, &t) == 0 ? Ended::EndOfFileKey : Ended::HungUp;
}

// Reads one key's byte: the keys arrive one by one, so an end of input here
// is a hung-up terminal.
unsigned char ReadByte()
{
    if (ended != Ended::No)
        throw ConsoleInputEnded(InputEnded);
    for (;;) {
        unsigned char b;
        ssize_t n = ::read(In, &b, 1);
        if (n == 1)
            return b;
        if (n == 0 || errno == EIO) {
            NoteInputEnded(n < 0);
            throw ConsoleInputEnded(InputEnded);
        }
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

// The rest of an escape sequence (CSI or SS3) after its first two bytes,
// consumed so that arrows, function and editing keys arrive as one ignored
// key press.
void SkipEscapeSequence(unsigned char intro)
{
    unsigned char b = ReadByte();
    if (intro == '[' && b == '[') {
        ReadByte();  // the Linux console's F1 to F5: ESC [ [ A to ESC [ [ E
        return;
    }
    // Parameters (modifiers, key numbers) up to the final byte.
    for (int i = 0; i < MaxSequenceLength && !(b >= 0x40 && b <= 0x7E); ++i)
        b = ReadByte();
}

// Stops the whole foreground process group as the terminal's own Ctrl-Z
// does, with the terminal's modes given back first: the shell may take the
// terminal as soon as the others have stopped. The stop handler takes the
// utility's modes again on continuing.
void SuspendForegroundGroup()
{
    if (!stopHandled)
        return;
    tcsetattr(In, TCSANOW, &modes[Own]);
    const pid_t group = ::tcgetpgrp(In);
    ::kill(group > 0 ? -group : 0, SIGTSTP);
}

// After a suspension: the line the cursor was on, prompt and typed text.
void DrawLineAgainIfSuspended()
{
    if (drawLineAgain) {
        drawLineAgain = 0;
        WriteAll(cursorLine);
    }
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

bool ColorOutput()
{
    return ::isatty(Out) == 1;
}

}  // namespace

namespace Console {

void SetEncodings()
{
    // The key reader decodes UTF-8 itself and all output is UTF-8 already.
}

Terminal::Terminal()
{
    termios own{};
    if (held || tcgetattr(In, &own) != 0)
        return;
    modes[Own] = own;
    termios running = own;
    running.c_lflag &= ~(ICANON | ECHO | IEXTEN);
    running.c_iflag &= ~(ICRNL | INLCR | IGNCR | IXON);
#ifdef IUTF8
    running.c_iflag |= IUTF8;
#endif
    running.c_cc[VMIN] = 1;
    running.c_cc[VTIME] = 0;
    modes[Running] = running;
    running.c_lflag &= ~ISIG;
    modes[Keys] = running;
    ended = Ended::No;

    struct sigaction ending {};
    ending.sa_sigaction = OnEndingSignal;
    ending.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&ending.sa_mask);
    for (int sig : EndingSignals)
        handled[sig] = Handle(sig, ending);
    struct sigaction stop {};
    stop.sa_handler = OnStop;
    stop.sa_flags = SA_RESTART;
    sigemptyset(&stop.sa_mask);
    stopHandled = handled[SIGTSTP] = Handle(SIGTSTP, stop);

    held = 1;
    SetModes(Running);
}

Terminal::~Terminal()
{
    if (!held)
        return;
    SetModes(Own);
    held = 0;
    for (int sig = 1; sig < NSIG; ++sig)
        if (handled[sig]) {
            sigaction(sig, &previousActions[sig], nullptr);
            handled[sig] = false;
        }
    stopHandled = false;
}

KeyReader::KeyReader() : previousMode_(mode)
{
    SetModes(Keys);
}

KeyReader::~KeyReader()
{
    SetModes(previousMode_);
}

KeyPress KeyReader::Read()
{
    if (!held)
        throw ConsoleInputEnded(NotATerminal);
    for (;;) {
        if (modesStale)
            SetModes(mode);
        DrawLineAgainIfSuspended();
        unsigned char b;
        if (pending_) {
            b = *pending_;
            pending_.reset();
        } else {
            b = ReadByte();
        }
        const termios& own = modes[Own];
        // Signal keys keep the effect the terminal gave them, with its modes
        // restored first (by the handlers); a disabled one is an ordinary
        // control key.
        auto signalKey = [&](int which) {
            return (own.c_lflag & ISIG) && own.c_cc[which] != _POSIX_VDISABLE && b == own.c_cc[which];
        };
        if (signalKey(VINTR) || signalKey(VQUIT)) {
            ::raise(signalKey(VINTR) ? SIGINT : SIGQUIT);
            continue;
        }
        if (signalKey(VSUSP)) {
            SuspendForegroundGroup();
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
        case 0x1B: {
            if (!ByteWaiting(EscapeSequenceWaitMs))
                return {Key::Escape, 0};
            // Only these begin a key's sequence; any other key typed right
            // after Escape is a key of its own.
            const unsigned char next = ReadByte();
            if (next == '[' || next == 'O') {
                SkipEscapeSequence(next);
                return {Key::Other, 0};
            }
            pending_ = next;
            return {Key::Escape, 0};
        }
        default:
            return {Key::Other, DecodeUtf8(b)};
        }
    }
}

std::optional<std::string> ReadLine(std::string_view prompt)
{
    const int before = mode;
    SetModes(Own);
    struct Back {
        int mode;
        ~Back() { SetModes(mode); }
    } back{before};
    Write(prompt);

    std::string line;
    bool lineBreak = false;
    while (ended == Ended::No) {
        unsigned char b;
        ssize_t n = ::read(In, &b, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            NoteInputEnded(n < 0);
            break;
        }
        if (b == '\n') {
            lineBreak = true;
            break;
        }
        line.push_back(static_cast<char>(b));
    }
    if (lineBreak) {
        // The terminal has echoed the line and its break.
        cursorLine.clear();
        lineOpen = 0;
        drawLineAgain = 0;
    } else {
        Write("\n");
        if (line.empty())
            return std::nullopt;
    }
    return line;
}

void NextCommand()
{
    if (ended == Ended::HungUp)
        throw ConsoleInputEnded(InputEnded);
    ended = Ended::No;
}

void DiscardInput() noexcept
{
    if (held)
        tcflush(In, TCIFLUSH);
}

void Write(std::string_view text)
{
    Track(text);
    WriteAll(text);
}

void WriteLine(std::string_view text)
{
    std::string line(text);
    line.push_back('\n');
    Write(line);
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
