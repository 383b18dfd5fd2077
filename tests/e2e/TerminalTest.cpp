// The terminal as the utility holds it for its whole run: no echo of its
// own, its modes given back on every way out, and Ctrl-Z as the terminal's
// own suspension of the foreground process group.
#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "tests/e2e/OrvantaSession.h"
#include "tests/e2e/TerminalModes.h"
#include "tests/support/PcscdTest.h"

using namespace testenv;

namespace {

const std::string Listed = "\r\nПідключені КЕ ORVANTA:\r\n1: ORVANTA 2000, серійний номер 1234567\r\n\r\n";

// The processes below pid, its children first.
std::vector<pid_t> Descendants(pid_t pid)
{
    std::vector<pid_t> all;
    std::vector<pid_t> todo = {pid};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        std::ifstream children("/proc/" + std::to_string(p) + "/task/" + std::to_string(p) + "/children");
        for (pid_t c; children >> c;) {
            all.push_back(c);
            todo.push_back(c);
        }
    }
    return all;
}

// Every process the shell runs is stopped (state T in /proc).
bool JobStopped(pid_t shell, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto job = Descendants(shell);
        bool stopped = !job.empty();
        for (pid_t p : job) {
            std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            stopped = stopped && close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'T';
        }
        if (stopped)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

class Terminal : public PcscdTest {
protected:
    // One key whose opening takes a second: the library's information
    // requests (after the scan's) are answered "busy" ten times.
    void StartSlowKey()
    {
        Env().AddKey(PcscdEnv::Prefixed("1"), SimKey{1234567, {}, {"--fail", "16:64:10:1"}});
        Env().Start();
    }
};

}  // namespace

TEST_F(Terminal, KeysTypedWhileACommandRunsAreDrawnOnceAtThePrompt)
{
    StartSlowKey();
    OrvantaSession s;
    auto& p = s.Pty();
    const auto mark = p.Mark();
    p.Type("open\r");
    // The scan is done; the key is being opened.
    ASSERT_TRUE(Shown(p.WaitFor(Listed, mark, 5s)));
    p.Type("info");
    ASSERT_TRUE(Shown(p.WaitFor("1234567[ ]> ", mark, 10s)));
    EXPECT_EQ(p.Settle(), "open\r\n" + Listed + "\r\n1234567[ ]> info");
    const std::string out = s.Run("");
    EXPECT_TRUE(out.starts_with("\r\nВідкрито КЕ ORVANTA 2000, серійний номер 1234567\r\n")) << PtyProcess::Printable(out);
}

TEST_F(Terminal, ItsOwnModesComeBackOnEveryWayOut)
{
    StartSlowKey();
    const termios own = NewTerminalModes();
    struct Case {
        const char* name;
        bool whileRunning;  // during the slow "open", else at the prompt
        std::function<void(PtyProcess&)> end;
        int signal;  // 0: exit status 0
    } cases[] = {
        {"exit", false, [](PtyProcess& p) { p.Type("exit\r"); }, 0},
        {"Ctrl-C at the prompt", false, [](PtyProcess& p) { p.Ctrl('c'); }, SIGINT},
        {"Ctrl-\\ at the prompt", false, [](PtyProcess& p) { p.Ctrl('\\'); }, SIGQUIT},
        {"SIGTERM at the prompt", false, [](PtyProcess& p) { ::kill(p.Pid(), SIGTERM); }, SIGTERM},
        {"Ctrl-C while a command runs", true, [](PtyProcess& p) { p.Ctrl('c'); }, SIGINT},
        {"SIGTERM while a command runs", true, [](PtyProcess& p) { ::kill(p.Pid(), SIGTERM); }, SIGTERM},
        // As std::terminate ends it.
        {"abort while a command runs", true, [](PtyProcess& p) { ::kill(p.Pid(), SIGABRT); }, SIGABRT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.whileRunning) {
            // The key's busy answers counted from the start again.
            Env().StopSim(0);
            Env().StartSim(0);
        }
        // No core files from the cases that end so.
        PtyProcess p("/bin/sh", {"-c", "ulimit -c 0; exec " + OrvantaBinary()});
        ASSERT_TRUE(Shown(p.WaitFor("> ", 0, 10s)));
        p.Settle(100ms);
        // The utility's modes: no echo, keys one by one.
        const auto held = p.Modes();
        ASSERT_TRUE(held.has_value());
        EXPECT_FALSE(held->c_lflag & (ECHO | ICANON));
        if (c.whileRunning) {
            const auto mark = p.Mark();
            p.Type("open\r");
            ASSERT_TRUE(Shown(p.WaitFor(Listed, mark, 5s)));
        }
        c.end(p);
        const auto status = p.WaitExit(10s);
        ASSERT_TRUE(status.has_value());
        if (c.signal == 0)
            EXPECT_TRUE(status->Success()) << status->ToString();
        else
            EXPECT_TRUE(!status->exited && status->signal == c.signal) << status->ToString();
        EXPECT_TRUE(SameModes(p.Modes(), own));
    }
}

TEST_F(Terminal, CtrlZStopsTheWholeJobAndItsContinuationGivesAWorkingPrompt)
{
    Env().Start();
    // A shell with job control runs the utility under a shell of its own, as
    // the demo script does: stopping the utility alone would leave that
    // shell waiting and the job never stopped.
    const std::string script = "set -m\n"
                               "sh -c '\"$0\"; echo \"ended $?\"' \"$0\"\n"
                               "echo STOPPED\n"
                               "read -r answer\n"
                               "fg\n";
    PtyProcess p("/bin/bash", {"-c", script, OrvantaBinary()});
    ASSERT_TRUE(Shown(p.WaitFor("> ", 0, 10s)));
    p.Settle(100ms);
    p.Type("he");
    ASSERT_TRUE(Shown(p.WaitFor("> he")));

    auto mark = p.Mark();
    p.Ctrl('z');
    ASSERT_TRUE(Shown(p.WaitFor("STOPPED", mark, 5s)));
    // The shell sees the job stopped once its own child is; the utility
    // itself stops right after.
    ASSERT_TRUE(JobStopped(p.Pid(), 5s));
    // The shell has the terminal in its own modes.
    const auto stopped = p.Modes();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE((stopped->c_lflag & (ECHO | ICANON)) == (ECHO | ICANON));

    mark = p.Mark();
    p.Type("\r");  // the shell reads its line, then continues the job
    ASSERT_TRUE(Shown(p.WaitFor("> he", mark, 5s)));
    p.Settle(200ms);
    EXPECT_TRUE(p.Since(mark).ends_with("> he")) << PtyProcess::Printable(p.Since(mark));
    const auto resumed = p.Modes();
    ASSERT_TRUE(resumed.has_value());
    EXPECT_FALSE(resumed->c_lflag & (ECHO | ICANON));

    mark = p.Mark();
    p.Type("lp\r");
    ASSERT_TRUE(Shown(p.WaitFor("? або help  - перелік доступних команд", mark, 5s)));
    mark = p.Mark();
    p.Type("exit\r");
    EXPECT_TRUE(Shown(p.WaitFor("ended 0", mark, 5s)));
}
