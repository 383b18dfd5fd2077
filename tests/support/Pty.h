// A real binary under a pseudo-terminal: the test types keys as xterm sends
// them and reads back exactly what the program wrote, escape sequences and
// colour codes included.
//
//   testenv::PtyProcess p(testenv::OrvantaBinary());
//   ASSERT_TRUE(Shown(p.WaitFor("> ")));          // Shown: PtyAssert.h
//   p.Mark();
//   p.Type("help");
//   p.Press(testenv::Key::Enter);
//   ASSERT_TRUE(Shown(p.WaitFor("\n> ")));
//   EXPECT_EQ(p.Since(), "help\r\n...");
#pragma once

#include "tests/support/Process.h"

#include "device/sim/SimFd.h"

#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testenv {

enum class Key {
    Enter, Tab, Backspace, Escape,
    Up, Down, Right, Left,
    Home, End, Insert, Delete, PageUp, PageDown,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
};

// The bytes xterm sends for the key (cursor keys in normal mode, Backspace
// as DEL, Enter as CR).
std::string_view KeyBytes(Key key);

// Ctrl + letter, as the terminal sends it.
std::string CtrlKey(char letter);

// How a wait for a text ended. No conversion to bool, so that a test cannot
// drop the message: it asks Shown (PtyAssert.h).
struct Waited {
    bool shown = false;
    // Why not, with what was written after the mark; empty when shown.
    std::string message;
};

class PtyProcess {
public:
    struct Options {
        // Set and removed in the child's environment; TERM=xterm unless set here.
        EnvChanges env;
        unsigned short rows = 24;
        unsigned short cols = 80;
        // Pause after a lone Escape, so the program does not read it as the
        // start of a sequence.
        std::chrono::milliseconds escapePause{250};
        // Standard output and error on a terminal of their own, read as the
        // output, so that what the program writes after ClosePty (its input
        // hung up) is still seen. What the input's terminal echoes itself
        // (lines typed in its line mode) is then not part of the output.
        bool outputApart = false;
    };

    PtyProcess(const std::string& path, std::vector<std::string> args = {});
    PtyProcess(const std::string& path, std::vector<std::string> args, Options options);
    // Closes the terminal, then SIGTERM, then SIGKILL; reaps the child.
    ~PtyProcess();
    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;

    pid_t Pid() const noexcept { return pid_; }

    // Types bytes as they are (UTF-8 text, control characters).
    void Type(std::string_view bytes);
    void Press(Key key, int times = 1);
    void Ctrl(char letter);

    // All output so far (what is pending is read first).
    const std::string& Output();
    // Marks the present end of the output; returns it.
    std::size_t Mark();
    // Output from the mark (the last Mark() by default).
    std::string Since();
    std::string Since(std::size_t mark);
    // Waits, bounded, until text appears in the output after the mark.
    Waited WaitFor(std::string_view text, std::chrono::milliseconds timeout = 5s);
    Waited WaitFor(std::string_view text, std::size_t fromMark, std::chrono::milliseconds timeout);
    // Reads until the program has written nothing for quiet (bounded by
    // limit); returns the output from the mark. For checks that a key
    // writes nothing.
    std::string Settle(std::chrono::milliseconds quiet = 300ms, std::chrono::milliseconds limit = 5s);

    // The terminal's present modes (as the program left or set them); none
    // once the terminal is closed.
    std::optional<termios> Modes() const;

    // Closes the terminal's master side: the program's input ends (and it
    // gets SIGHUP as a terminal's session leader does). With outputApart its
    // output is still read.
    void ClosePty();
    // Waits, bounded, for the program to end; its status, or none if it is
    // still running.
    std::optional<ExitStatus> WaitExit(std::chrono::milliseconds timeout = 5s);
    const std::optional<ExitStatus>& Status() const noexcept { return status_; }

    // The output with control characters escaped, for messages.
    static std::string Printable(std::string_view text);

private:
    // Reads what is available within timeout; false once the terminal is gone.
    bool Pump(std::chrono::milliseconds timeout);
    bool Reap(bool block) noexcept;

    Options options_;
    sim::UniqueFd master_;
    // The output's own terminal (outputApart), or none.
    sim::UniqueFd outMaster_;
    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
    std::string output_;
    std::size_t mark_ = 0;
    bool eof_ = false;
};

}  // namespace testenv
