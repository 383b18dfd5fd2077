/*
 * Starts a program with its standard streams on a pseudo-terminal and gathers what it writes in
 * output_. Pump alone appends to that buffer, and the methods that wait or read call it, so
 * output_ grows only while the test is inside one of them. Marks are offsets into output_, which
 * is never shortened, so they stay valid. The masters are non-blocking, which lets each wait keep
 * its own deadline. Reap alone collects the child's status and keeps it in status_ for WaitExit
 * and the destructor.
 */
#include "tests/support/Pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace testenv {

std::string_view KeyBytes(Key key)
{
    switch (key) {
    case Key::Enter: return "\r";
    case Key::Tab: return "\t";
    case Key::Backspace: return "\x7f";
    case Key::Escape: return "\x1b";
    case Key::Up: return "\x1b[A";
    case Key::Down: return "\x1b[B";
    case Key::Right: return "\x1b[C";
    case Key::Left: return "\x1b[D";
    case Key::Home: return "\x1b[H";
    case Key::End: return "\x1b[F";
    case Key::Insert: return "\x1b[2~";
    case Key::Delete: return "\x1b[3~";
    case Key::PageUp: return "\x1b[5~";
    case Key::PageDown: return "\x1b[6~";
    case Key::F1: return "\x1bOP";
    case Key::F2: return "\x1bOQ";
    case Key::F3: return "\x1bOR";
    case Key::F4: return "\x1bOS";
    case Key::F5: return "\x1b[15~";
    case Key::F6: return "\x1b[17~";
    case Key::F7: return "\x1b[18~";
    case Key::F8: return "\x1b[19~";
    case Key::F9: return "\x1b[20~";
    case Key::F10: return "\x1b[21~";
    case Key::F11: return "\x1b[23~";
    case Key::F12: return "\x1b[24~";
    }
    return "";
}

// The low five bits make the control code: 'c' (0x63) and 'C' (0x43) both give 0x03. The string
// has length 1 even when that code is zero, so the byte is still typed.
std::string CtrlKey(char letter)
{
    return std::string(1, static_cast<char>(letter & 0x1f));
}

PtyProcess::PtyProcess(const std::string& path, std::vector<std::string> args)
    : PtyProcess(path, std::move(args), Options{})
{
}

PtyProcess::PtyProcess(const std::string& path, std::vector<std::string> args, Options options)
    : options_(std::move(options))
{
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    EnvChanges env = options_.env;
    bool termSet = false;
    // rfind from position 0 can match only at the start, so MYTERM=x does not count as TERM.
    for (const auto& s : env.set)
        termSet = termSet || s.rfind("TERM=", 0) == 0;
    if (!termSet)
        env.set.push_back("TERM=xterm");
    // Built before the fork: in the child of a process with several threads, allocating memory
    // could hang on a lock that another thread held.
    ExecPlan plan(argv, BuildEnvironment(env));

    winsize ws{};
    ws.ws_row = options_.rows;
    ws.ws_col = options_.cols;
    sim::UniqueFd outMaster, outSlave;
    if (options_.outputApart) {
        int m = -1, sl = -1;
        if (::openpty(&m, &sl, nullptr, nullptr, &ws) != 0)
            throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
        outMaster.Reset(m);
        outSlave.Reset(sl);
        ::fcntl(m, F_SETFD, FD_CLOEXEC);
        ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
    }
    pid_t parent = ::getpid();
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        // forkpty has put the input terminal on all three standard descriptors. Only output and
        // error move to the second terminal; input and the controlling terminal stay.
        if (outSlave) {
            ::dup2(outSlave.Get(), STDOUT_FILENO);
            ::dup2(outSlave.Get(), STDERR_FILENO);
        }
        ExecChild(plan, parent);
    }
    // Closing outSlave may change errno, so the value from forkpty is kept first.
    const int err = errno;
    // While the parent held this slave open, reading outMaster_ would never report that the
    // program had closed its side.
    outSlave.Reset();
    if (pid < 0)
        throw std::runtime_error(std::string("forkpty: ") + std::strerror(err));
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    master_.Reset(master);
    outMaster_ = std::move(outMaster);
    pid_ = pid;
}

// Closing both masters first hangs up the program and frees it from a write to a full terminal. If
// it still runs, it gets SIGTERM and 200 polls of 10 ms, about 2 seconds, and only then SIGKILL
// with a blocking wait, so that no zombie is left.
PtyProcess::~PtyProcess()
{
    ClosePty();
    outMaster_.Reset();
    if (Reap(false))
        return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200 && !Reap(false); ++i)
        std::this_thread::sleep_for(10ms);
    if (!status_) {
        ::kill(pid_, SIGKILL);
        Reap(true);
    }
}

// waitpid hands out an exit status once, so it is cached and the process is not waited for again.
// Without block, a child that still runs makes waitpid return 0 and this return false.
bool PtyProcess::Reap(bool block) noexcept
{
    if (status_)
        return true;
    if (pid_ < 0)
        return false;
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        status_ = ExitStatus::FromWait(st);
        return true;
    }
    return false;
}

void PtyProcess::Type(std::string_view bytes)
{
    if (!master_)
        throw std::logic_error("the terminal is closed");
    // The limit covers the whole call, but it is looked at only when a write makes no progress.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!bytes.empty()) {
        ssize_t n = ::write(master_.Get(), bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            throw std::runtime_error(std::string("writing to the terminal: ") + std::strerror(errno));
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the program does not read its terminal");
        // The program is not reading; keep its output flowing meanwhile.
        Pump(10ms);
    }
}

// The pause follows every Escape, the last one included: Press(Key::Escape, 2) takes at least 500
// ms with the default options. A count of 0 or less types nothing.
void PtyProcess::Press(Key key, int times)
{
    for (int i = 0; i < times; ++i) {
        Type(KeyBytes(key));
        if (key == Key::Escape)
            std::this_thread::sleep_for(options_.escapePause);
    }
}

void PtyProcess::Ctrl(char letter)
{
    Type(CtrlKey(letter));
}

// True means that more may come, not that something was read: a timeout gives true as well. The
// timeout bounds the wait for the first bytes; after that, reading goes on until nothing is
// pending. Once eof_ is set, later calls return false at once.
bool PtyProcess::Pump(std::chrono::milliseconds timeout)
{
    const int from = outMaster_ ? outMaster_.Get() : master_.Get();
    if (from < 0 || eof_)
        return false;
    char buf[4096];
    if (outMaster_ && master_) {
        // The input terminal's own echo is dropped, so that it never fills.
        while (::read(master_.Get(), buf, sizeof(buf)) > 0) {
        }
    }
    pollfd p{from, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n <= 0)
        return true;
    for (;;) {
        ssize_t r = ::read(from, buf, sizeof(buf));
        if (r > 0) {
            output_.append(buf, static_cast<std::size_t>(r));
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno == EAGAIN)
            return true;
        // EIO: every slave descriptor is closed, the program has let go of
        // its terminal (usually: it ended).
        eof_ = true;
        return false;
    }
}

// The reference is to the live buffer, which later calls extend; copy it to compare two moments.
const std::string& PtyProcess::Output()
{
    Pump(0ms);
    return output_;
}

std::size_t PtyProcess::Mark()
{
    Pump(0ms);
    mark_ = output_.size();
    return mark_;
}

std::string PtyProcess::Since()
{
    return Since(mark_);
}

std::string PtyProcess::Since(std::size_t mark)
{
    Pump(0ms);
    // substr throws for a start beyond the end; such a mark gives an empty string here.
    return mark < output_.size() ? output_.substr(mark) : std::string();
}

Waited PtyProcess::WaitFor(std::string_view text, std::chrono::milliseconds timeout)
{
    return WaitFor(text, mark_, timeout);
}

// Text that was already read is found without waiting, and with a timeout of 0 nothing new is
// read. A match is not consumed: a second wait for the same text from the same mark succeeds at
// once, so move the mark in between.
Waited PtyProcess::WaitFor(std::string_view text, std::size_t fromMark, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (fromMark <= output_.size() && output_.find(text, fromMark) != std::string::npos)
            return {true, {}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !Pump(std::min(left, std::chrono::milliseconds(50)))) {
            // The last Pump may have read the text and then met the end of the terminal, so the
            // buffer is searched once more.
            if (output_.find(text, fromMark) != std::string::npos)
                return {true, {}};
            return {false, "\"" + Printable(text) + "\" not written within " + std::to_string(timeout.count()) +
                               " ms" + (eof_ ? " (terminal closed by the program)" : "") +
                               "; written after the mark: \"" +
                               Printable(fromMark < output_.size() ? std::string_view(output_).substr(fromMark) : "") +
                               "\""};
        }
    }
}

std::string PtyProcess::Settle(std::chrono::milliseconds quiet, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Pump returns true both for new bytes and for a quiet interval; only the size tells them
        // apart. The limit is checked after each read, so the call can overrun it by about one
        // quiet interval.
        std::size_t before = output_.size();
        if (!Pump(quiet) || (output_.size() == before) || std::chrono::steady_clock::now() > deadline)
            break;
    }
    return Since();
}

// With outputApart these are the modes of the input's terminal, not of the one that carries the
// output.
std::optional<termios> PtyProcess::Modes() const
{
    termios t{};
    if (!master_ || ::tcgetattr(master_.Get(), &t) != 0)
        return std::nullopt;
    return t;
}

void PtyProcess::ClosePty()
{
    master_.Reset();
}

// A timeout leaves the child running and unreaped, so the call can be repeated.
std::optional<ExitStatus> PtyProcess::WaitExit(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!Reap(false)) {
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        // Keep draining: a program blocked on a full terminal never ends.
        if (!Pump(10ms) || !master_)
            std::this_thread::sleep_for(5ms);
    }
    // What the program wrote just before it ended can still be waiting in the terminal.
    Pump(0ms);
    return status_;
}

std::string PtyProcess::Printable(std::string_view text)
{
    std::string s;
    char buf[8];
    // Unsigned, so that UTF-8 bytes from 0x80 up pass unchanged; as negative chars they would
    // compare below 0x20 and be escaped.
    for (unsigned char c : text) {
        switch (c) {
        case '\r': s += "\\r"; break;
        case '\n': s += "\\n"; break;
        case '\t': s += "\\t"; break;
        case '\b': s += "\\b"; break;
        case '\x1b': s += "\\x1b"; break;
        // Escaped as well, so that a backslash the program wrote cannot be mistaken for one of
        // these escapes.
        case '\\': s += "\\\\"; break;
        case '"': s += "\\\""; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                std::snprintf(buf, sizeof(buf), "\\x%02x", c);
                s += buf;
            } else {
                s += static_cast<char>(c);
            }
        }
    }
    return s;
}

}  // namespace testenv
