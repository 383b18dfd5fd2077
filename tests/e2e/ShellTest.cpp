// The utility's console, command loop and help, through a PTY against the
// test's own pcscd.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/wait.h>

#include "tests/support/PcscdTest.h"
#include "tests/support/PtyAssert.h"

using testenv::Key;
using testenv::PtyProcess;

namespace {

// What the terminal shows for text written as a line, colour codes included.
std::string Red(std::string_view line) { return "\x1b[91m" + std::string(line) + "\r\n\x1b[0m"; }

const char* const StartText =
    "Утиліта налаштування та керування КЕ ORVANTA. Версія: 3.1\r\n";
const char* const HelpNoKey =
    "open        - відкрити КЕ ORVANTA\r\n"
    "list        - перелік підключених КЕ ORVANTA\r\n"
    "exit        - завершити програму\r\n"
    "? або help  - перелік доступних команд в поточному режимі та їх короткий опис\r\n\r\n";

class Shell : public testenv::PcscdTest {
protected:
    void SetUp() override
    {
        PcscdTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        Env().Start();
        orvanta_ = std::make_unique<PtyProcess>(testenv::OrvantaBinary());
        ASSERT_TRUE(Shown(orvanta_->WaitFor("> ")));
    }
    void TearDown() override
    {
        orvanta_.reset();
        PcscdTest::TearDown();
    }

    // Types a command line and returns what it wrote up to the next prompt.
    std::string Run(std::string_view line)
    {
        auto& p = *orvanta_;
        const auto mark = p.Mark();
        p.Type(line);
        p.Press(Key::Enter);
        EXPECT_TRUE(Shown(p.WaitFor("> ", mark + line.size(), 5s)));
        p.Settle(100ms);
        return p.Since(mark);
    }

    PtyProcess& P() { return *orvanta_; }
    std::unique_ptr<PtyProcess> orvanta_;
};

}  // namespace

TEST_F(Shell, StartsWithBannerNoticeHintAndPrompt)
{
    const std::string out = P().Output();
    ASSERT_TRUE(out.starts_with(StartText)) << PtyProcess::Printable(out);
    // The notice ends in a line break of its own, then the hint, then the prompt.
    const std::string tail = "\r\n\r\n? або help  - перелік доступних команд в поточному режимі та їх короткий опис\r\n\r\n> ";
    EXPECT_TRUE(out.ends_with(tail)) << PtyProcess::Printable(out);
    // Exactly one notice line between banner and hint.
    const std::string notice = out.substr(std::strlen(StartText), out.size() - std::strlen(StartText) - tail.size());
    EXPECT_FALSE(notice.empty());
    EXPECT_EQ(notice.find("\r\n"), std::string::npos) << PtyProcess::Printable(notice);
}

TEST_F(Shell, HelpWordsInAnyCaseBetweenBlanks)
{
    EXPECT_EQ(Run("?"), "?\r\n" + std::string(HelpNoKey) + "> ");
    EXPECT_EQ(Run("  HELP "), "  HELP \r\n" + std::string(HelpNoKey) + "> ");
}

TEST_F(Shell, WordsThatAreNoCommandAnswerInRed)
{
    const std::string unknown = Red("\r\nПомилка: невідома команда\r\n");
    EXPECT_EQ(Run("help me"), "help me\r\n" + unknown + "> ");
    EXPECT_EQ(Run("довідка"), "довідка\r\n" + unknown + "> ");
}

TEST_F(Shell, LineEditingKeys)
{
    auto& p = P();
    // Tab on an empty line: the first word offered with no key open.
    p.Mark();
    p.Press(Key::Tab);
    ASSERT_TRUE(Shown(p.WaitFor("open")));
    p.Press(Key::Escape);
    ASSERT_TRUE(Shown(p.WaitFor("\b \b\b \b\b \b\b \b")));
    EXPECT_EQ(p.Settle(), "open\b \b\b \b\b \b\b \b");

    p.Mark();
    p.Type("abcde");
    ASSERT_TRUE(Shown(p.WaitFor("abcde")));
    p.Press(Key::Escape);
    EXPECT_EQ(p.Settle(), "abcde\b \b\b \b\b \b\b \b\b \b");

    // Backspace on the now empty line, arrows, function and editing keys and
    // Ctrl letters write nothing.
    p.Mark();
    p.Press(Key::Backspace);
    for (Key k : {Key::Up, Key::Down, Key::Left, Key::Right, Key::Home, Key::End, Key::Insert, Key::Delete,
                  Key::PageUp, Key::PageDown, Key::F1, Key::F5, Key::F12})
        p.Press(k);
    for (char c : {'a', 'b', 'd', 'e', 'l', 'x'})
        p.Ctrl(c);
    // Other terminals' forms: the Linux console's F1 to F5, keys with
    // modifiers, SS3 with a parameter, a NUL (Ctrl-Space).
    for (const char* seq : {"\x1b[[A", "\x1b[[B", "\x1b[[E", "\x1b[1;5A", "\x1b[3;2~", "\x1bO2P"})
        p.Type(seq);
    p.Type(std::string(1, '\0'));
    EXPECT_EQ(p.Settle(), "");

    // The line is still empty: Enter gives the prompt again and nothing else.
    EXPECT_EQ(Run(""), "\r\n> ");
}

TEST_F(Shell, AnEscapeTypedRightBeforeAKeyIsAnEscapeAndThatKey)
{
    // Each line arrives at once, as keys typed fast do: only "[" and "O"
    // after an Escape begin a key's sequence.
    struct Case {
        const char* typed;
        const char* shown;
    } cases[] = {
        {"hel\x1bhelp", "hel\b \b\b \b\b \bhelp"},
        {"ab\x1b\x1b?", "ab\b \b\b \b?"},
        {"ж\x1b\x1b[Ahelp", "ж\b \bhelp"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Run(c.typed), std::string(c.shown) + "\r\n" + HelpNoKey + "> ") << PtyProcess::Printable(c.typed);
}

TEST_F(Shell, DisabledSignalKeysAreOrdinaryControlKeys)
{
    struct Case {
        const char* stty;
        std::string key;
    } cases[] = {
        {"quit undef susp undef", std::string(1, '\0')},  // a disabled entry holds NUL
        {"-isig", testenv::CtrlKey('c')},
        {"-isig", testenv::CtrlKey('\\')},
    };
    for (const auto& c : cases) {
        orvanta_ = std::make_unique<PtyProcess>(
            "/bin/sh", std::vector<std::string>{"-c", std::string("ulimit -c 0; stty ") + c.stty + "; exec " +
                                                          testenv::OrvantaBinary()});
        auto& p = P();
        ASSERT_TRUE(Shown(p.WaitFor("> "))) << c.stty;
        p.Settle(100ms);
        p.Mark();
        p.Type(c.key);
        EXPECT_EQ(p.Settle(), "") << c.stty;
        EXPECT_FALSE(p.WaitExit(100ms).has_value()) << c.stty << ": " << p.Status()->ToString();
        EXPECT_EQ(Run("?"), "?\r\n" + std::string(HelpNoKey) + "> ") << c.stty;
    }
}

TEST_F(Shell, TypedCyrillicIsEchoedAndErasedByCharacter)
{
    auto& p = P();
    p.Mark();
    p.Type("їжак");
    p.Press(Key::Backspace, 2);
    EXPECT_EQ(p.Settle(), "їжак\b \b\b \b");
}

TEST_F(Shell, StoppedResourceManagerFailsEveryCommandButNotTheEmptyLine)
{
    Env().StopPcscd();
    EXPECT_EQ(Run(""), "\r\n> ");
    EXPECT_EQ(Run("   "), "   \r\n> ");
    EXPECT_EQ(Run("help"), "help\r\n" + Red("\r\nService not available.\r\n") + "> ");
    EXPECT_EQ(Run("nonsense"), "nonsense\r\n" + Red("\r\nService not available.\r\n") + "> ");

    Env().StartPcscd();
    EXPECT_EQ(Run("help"), "help\r\n" + std::string(HelpNoKey) + "> ");
}

TEST_F(Shell, RestartedResourceManagerGetsANewContext)
{
    EXPECT_EQ(Run("help"), "help\r\n" + std::string(HelpNoKey) + "> ");
    Env().RestartPcscd();
    // The old context is no longer valid: it is replaced without a word.
    EXPECT_EQ(Run("help"), "help\r\n" + std::string(HelpNoKey) + "> ");
}

TEST_F(Shell, ExitEndsWithStatusZero)
{
    auto& p = P();
    p.Mark();
    p.Type("exit");
    p.Press(Key::Enter);
    const auto status = p.WaitExit(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->Success()) << status->ToString();
    EXPECT_EQ(p.Since(), "exit\r\n\r\n");
}

TEST_F(Shell, CtrlCEndsTheProcessWithTheTerminalRestored)
{
    auto& p = P();
    // At the prompt the terminal is in the key reader's mode...
    const auto reading = p.Modes();
    ASSERT_TRUE(reading.has_value());
    EXPECT_FALSE(reading->c_lflag & ECHO);
    p.Ctrl('c');
    const auto status = p.WaitExit(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(!status->exited && status->signal == SIGINT) << status->ToString();
    // ...and Ctrl-C gave the terminal its own modes back before it ended.
    const auto after = p.Modes();
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->c_lflag & ECHO);
    EXPECT_TRUE(after->c_lflag & ICANON);
    EXPECT_TRUE(after->c_lflag & ISIG);
}

TEST_F(Shell, ClosedTerminalEndsWithFailure)
{
    auto& p = P();
    p.ClosePty();
    const auto status = p.WaitExit(5s);
    ASSERT_TRUE(status.has_value()) << "still running after its terminal was closed";
    EXPECT_TRUE(status->exited && status->code == 1) << status->ToString();
}

TEST(ShellInput, InputThatIsNoTerminalEndsWithFailure)
{
    // The prompt comes first: the failure is the reading of the first key.
    // Output that is no terminal gets no colour codes.
    const std::string tail = "> \nПомилка: введення не з інтерактивного терміналу\n\n\n";
    for (const char* input : {"</dev/null", "<<<help"}) {
        const std::string cmd = "bash -c 'timeout 10 " + testenv::OrvantaBinary() + " " + input + " 2>&1'";
        FILE* pipe = ::popen(cmd.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char buf[512];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
            out.append(buf, n);
        const int rc = ::pclose(pipe);
        ASSERT_TRUE(WIFEXITED(rc)) << input;
        // 124 would be timeout's: the utility must end by itself.
        EXPECT_EQ(WEXITSTATUS(rc), 1) << input;
        EXPECT_TRUE(out.ends_with(tail)) << input << ": " << PtyProcess::Printable(out);
        EXPECT_EQ(out.find("\x1b"), std::string::npos) << input;
    }
}
