// The PTY driver against small shell programs, and the utility started
// under it against the test's own pcscd.

#include "tests/support/Hex.h"
#include "tests/support/PcscdTest.h"
#include "tests/support/PtyAssert.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <sstream>

namespace {

using namespace std::chrono_literals;
using testenv::Key;
using testenv::PtyProcess;

TEST(PtyDriver, KeysReachARawModeProgramAsXtermSendsThem)
{
    std::string expected = "Привіт, ёЁ1";
    for (Key k : {Key::Tab, Key::Backspace, Key::Up, Key::Down, Key::Right, Key::Left, Key::Home, Key::End,
                  Key::Insert, Key::Delete, Key::PageUp, Key::PageDown, Key::F1, Key::F4, Key::F5, Key::F12,
                  Key::Escape, Key::Enter})
        expected += testenv::KeyBytes(k);
    expected += "\x03\x04";  // Ctrl+C, Ctrl+D: plain bytes in raw mode

    // od prints every byte it got once head has read them all.
    std::string script = "stty raw -echo; printf 'ready\\n'; head -c " + std::to_string(expected.size()) +
                         " | od -An -tx1 -v; printf 'end\\n'";
    PtyProcess p("/bin/sh", {"-c", script});
    ASSERT_TRUE(Shown(p.WaitFor("ready")));
    p.Mark();
    p.Type("Привіт, ёЁ1");
    for (Key k : {Key::Tab, Key::Backspace, Key::Up, Key::Down, Key::Right, Key::Left, Key::Home, Key::End,
                  Key::Insert, Key::Delete, Key::PageUp, Key::PageDown, Key::F1, Key::F4, Key::F5, Key::F12,
                  Key::Escape, Key::Enter})
        p.Press(k);
    p.Ctrl('c');
    p.Ctrl('D');
    ASSERT_TRUE(Shown(p.WaitFor("end")));
    std::istringstream od(p.Since());
    std::string tok, got;
    while (od >> tok && tok != "end")
        got += (got.empty() ? "" : " ") + tok;
    EXPECT_EQ(got, testenv::HexText(testenv::Bytes(expected.begin(), expected.end())));
    auto st = p.WaitExit();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Success()) << st->ToString();
}

TEST(PtyDriver, OutputIsReadExactlyAndTheExitStatusComesBack)
{
    PtyProcess p("/bin/sh", {"-c", "stty raw -echo; printf 'name? '; read -r x; printf '\\033[92m%s\\033[0m\\n' \"$x\"; exit 3"});
    ASSERT_TRUE(Shown(p.WaitFor("name? ")));
    p.Mark();
    EXPECT_EQ(p.Settle(200ms), "") << "nothing more before a key is typed";
    // In raw mode the line ends at a line feed, not at Enter's CR.
    p.Type("Ж z\n");
    ASSERT_TRUE(Shown(p.WaitFor("\x1b[0m")));
    auto st = p.WaitExit();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, 3);
    // Raw mode: "\n" is written as it is, no CR added.
    EXPECT_EQ(p.Since(), "\x1b[92mЖ z\x1b[0m\n");
}

TEST(PtyDriver, WaitForFailsWithinItsBoundAndShowsTheOutput)
{
    PtyProcess p("/bin/sh", {"-c", "printf 'abc'; sleep 30"});
    auto t0 = std::chrono::steady_clock::now();
    const testenv::Waited r = p.WaitFor("xyz", 300ms);
    EXPECT_FALSE(r.shown);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_NE(r.message.find("abc"), std::string::npos) << r.message;
}

TEST(PtyDriver, ClosingTheTerminalEndsAProgramThatReadsIt)
{
    PtyProcess p("/bin/cat");
    p.Type("x\r");
    ASSERT_TRUE(Shown(p.WaitFor("x")));
    p.ClosePty();
    auto st = p.WaitExit(5s);
    // SIGHUP, or a read error (EIO) that cat reports with status 1: either
    // way it has ended by itself.
    ASSERT_TRUE(st) << "cat still runs after its terminal was closed";
    EXPECT_NE(st->signal, SIGKILL) << st->ToString();
}

TEST(ProcessRun, StdinIsEmptyAndOutputIsCaptured)
{
    auto r = testenv::Run({"/bin/sh", "-c", "if [ -t 0 ]; then echo tty; fi; n=$(wc -c); echo \"in=$n\"; echo err >&2; exit 4"});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, "in=0\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(r.status.code, 4);
}

TEST(ProcessRun, ARunawayProgramIsKilledAtTheTimeout)
{
    auto t0 = std::chrono::steady_clock::now();
    auto r = testenv::Run({"/bin/sleep", "30"}, 300ms);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.status.signal, SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

class OrvantaPty : public testenv::PcscdTest {};

// The utility's own dialogue is checked by its tests; here only that it
// starts under the PTY, in the test's namespace, and writes something.
TEST_F(OrvantaPty, StartsAndWritesSomething)
{
    ASSERT_EQ(::access(testenv::OrvantaBinary().c_str(), X_OK), 0) << testenv::OrvantaBinary() << " not built";
    Env().AddReader(testenv::PcscdEnv::Prefixed("empty"));
    Env().Start();
    PtyProcess p(testenv::OrvantaBinary());
    p.Settle(500ms, 5s);
    EXPECT_FALSE(p.Output().empty());
}

}  // namespace
