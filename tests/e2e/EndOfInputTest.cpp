// The end of the terminal's input at every prompt of every command: Ctrl-D
// on an empty line where a whole line is read, a hung-up terminal where keys
// are read one by one (the command line, passwords), where Ctrl-D is just a
// control key. The command ends there with its red line and sends nothing
// more to a key and writes no file; then the utility closes its keys as
// "exit" does, gives the reason in red and ends with status 1.
#include <gtest/gtest.h>

#include "tests/certs/TestCertificates.h"
#include "tests/e2e/DemoObjects.h"
#include "tests/e2e/KeyObjectTest.h"
#include "tests/e2e/OrvantaSession.h"
#include "tests/e2e/TerminalModes.h"

#include <filesystem>
#include <fstream>

using namespace testenv;

namespace {

constexpr std::uint32_t First = 1234567;
constexpr std::uint32_t Second = 7654321;
constexpr char User[] = "12345678";
constexpr char So[] = "87654321";

const std::string Reason = Red("\nПомилка: введення з терміналу завершено\n") + "\r\n";

// How the input ends at the prompt.
enum class End {
    CtrlD,   // at a line read in the terminal's line mode
    HangUp,  // the terminal's master side closed
    // "notes" and Ctrl-D twice: the line is ended by the end of input, so
    // the next question finds the end at once.
    LineThenCtrlD,
};

struct Case {
    const char* prompt;
    // Typed line by line from a fresh start; the last one brings the prompt.
    std::vector<std::string> typed;
    End end;
    // What the utility writes from the end of input up to its reason.
    std::string written;
    // The opcodes sent after the end of input: only the closing of the
    // keys, as at "exit" (logout 42, close of the device session 36).
    std::vector<int> closing;
};

const std::vector<int> None;
const std::vector<int> SessionOnly = {36};
const std::vector<int> LoggedIn = {42, 36};
const std::vector<int> TwoLoggedIn = {42, 36, 42, 36};

std::string Objects(const std::vector<HsmFileInfo>& list)
{
    std::string out;
    for (const HsmFileInfo& info : list) {
        out += info.Label + " type " + std::to_string(static_cast<int>(info.Type)) + " pages";
        for (std::uint8_t page : info.Pages)
            out += " " + std::to_string(page);
        out += "\n";
    }
    return out;
}

class EndOfInput : public e2e::KeyObjectTest {
protected:
    void SetUp() override
    {
        e2e::KeyObjectTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        std::vector<std::string> demo = DemoObjects();
        demo.insert(demo.end(), {"--model", "2000"});
        Env().AddKey(PcscdEnv::Prefixed("1"), SimKey{First, demo, {}});
        Env().AddKey(PcscdEnv::Prefixed("2"), SimKey{Second, {"--model", "1000"}, {}});
        Start();
        inputs_ = Env().Dir() + "/in";
        std::filesystem::create_directory(inputs_);
        std::ofstream(inputs_ + "/notes.txt") << "notes\n";
        const Bytes der = testcerts::TestCertificate::WithSubjectKeyId(testcerts::IdOf(20)).Der();
        std::ofstream(inputs_ + "/cert.der", std::ios::binary)
            .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
        // The utility's own folder, where a file it wrote would appear.
        cwd_ = std::filesystem::current_path();
        const std::string work = Env().Dir() + "/work";
        std::filesystem::create_directory(work);
        std::filesystem::current_path(work);
    }

    void TearDown() override
    {
        if (!cwd_.empty())
            std::filesystem::current_path(cwd_);
        e2e::KeyObjectTest::TearDown();
    }

    // What the user sees on the key, read through the library.
    std::string Listed(std::uint32_t serial)
    {
        auto token = Open(serial);
        token->OpenSession(true, false);
        token->Login(User);
        const std::string objects = Objects(token->ListFiles());
        token->Logout();
        return objects;
    }

    std::string inputs_;
    std::filesystem::path cwd_;
};

// Types a line and Enter; waits until the utility shows a prompt or asks
// something again.
void Answer(PtyProcess& p, const std::string& line)
{
    p.Mark();
    p.Type(line);
    p.Press(Key::Enter);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        const std::string out = p.Settle(150ms, 10s);
        if (out.ends_with("> ") || out.ends_with(": ") || out.ends_with(":\r\n"))
            return;
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "no prompt after " << line << ": " << PtyProcess::Printable(out);
            return;
        }
    }
}

}  // namespace

TEST_F(EndOfInput, AtEveryPromptEndsTheCommandAndThenTheUtility)
{
    const std::string notes = inputs_ + "/notes.txt";
    const std::string cert = inputs_ + "/cert.der";
    const std::vector<std::string> user = {"open", "1", "login", User};
    const std::vector<std::string> officer = {"open", "1", "loginso", So};
    auto with = [](std::vector<std::string> start, std::vector<std::string> more) {
        start.insert(start.end(), more.begin(), more.end());
        return start;
    };
    const std::string noImport = Red("\nПомилка: введення завершено, файл не імпортовано\n");
    const std::string noCopy = Red("\nПомилка: введення завершено, ключ не експортовано\n");
    const Case cases[] = {
        {"the command line, no key open", {}, End::HangUp, "", None},
        {"the command line, a key open", {"open", "1"}, End::HangUp, "", None},
        {"the command line, the user logged in", user, End::HangUp, "", LoggedIn},
        {"open: the key's number", {"open"}, End::CtrlD,
         "\r\n" + Red("Помилка: ваказано неприпустимий порядковий або серійний номер КЕ ORVANTA\n"), None},
        {"vpka", {"vpka"}, End::CtrlD, "\r\n" + Red("Атестат ключа не вказано\n"), None},
        {"login: the password", {"open", "1", "login"}, End::HangUp,
         Red("\nПомилка: введення завершено, вхід не виконано\n"), SessionOnly},
        {"loginso: the password", {"open", "1", "loginso"}, End::HangUp,
         Red("\nПомилка: введення завершено, вхід не виконано\n"), SessionOnly},
        {"passwd: the new password", with(user, {"passwd"}), End::HangUp,
         Red("\nПомилка: введення завершено, пароль не змінено\n"), LoggedIn},
        {"passwd: its confirmation", with(user, {"passwd", "abcdef"}), End::HangUp,
         Red("\nПомилка: введення завершено, пароль не змінено\n"), LoggedIn},
        {"format: the new password", with(officer, {"format"}), End::HangUp,
         Red("\nПомилка: введення завершено, ключ не відформатовано\n"), LoggedIn},
        {"format: its confirmation", with(officer, {"format", "abcdef"}), End::HangUp,
         Red("\nПомилка: введення завершено, ключ не відформатовано\n"), LoggedIn},
        {"attempts", with(officer, {"attempts"}), End::CtrlD,
         "\r\n" + Red("\nПомилка: введення завершено, кількість спроб не змінено\n"), LoggedIn},
        {"import: the file name", with(user, {"import"}), End::CtrlD, "\r\n" + Red("Помилка: файл не знайдено\n"),
         LoggedIn},
        {"import: the name", with(user, {"import", notes}), End::CtrlD, "\r\n" + noImport, LoggedIn},
        {"import: the name, the terminal hung up", with(user, {"import", notes}), End::HangUp, "\r\n" + noImport,
         LoggedIn},
        {"import: the application", with(user, {"import", notes, "notes"}), End::CtrlD, "\r\n" + noImport, LoggedIn},
        {"import: a name ended by the end of input", with(user, {"import", notes}), End::LineThenCtrlD,
         "\r\nВведіть назву додатку (не обов'язково): \r\n" + noImport, LoggedIn},
        {"import: the access", with(user, {"import", notes, "notes", "app"}), End::CtrlD, "\r\n" + noImport,
         LoggedIn},
        {"import: a certificate's access", with(user, {"import", cert}), End::CtrlD, "\r\n" + noImport, LoggedIn},
        {"rm", with(user, {"rm"}), End::CtrlD,
         "\r\n" + Red("\nПомилка: введення завершено, об'єкт не видалено\n"), LoggedIn},
        {"export: the row", with(user, {"export"}), End::CtrlD,
         "\r\n" + Red("\nПомилка: введення завершено, об'єкт не експортовано\n"), LoggedIn},
        {"export: the file name", with(user, {"export", "1"}), End::CtrlD,
         "\r\n" + Red("\nПомилка: введення завершено, об'єкт не експортовано\n"), LoggedIn},
        {"export: the destination", with(user, {"export", "4"}), End::CtrlD,
         "\r\n" + Red("Помилка: ваказано неприпустимий порядковий або серійний номер ЕК\n"), LoggedIn},
        {"export: the second key's password", with(user, {"export", "4", "2"}), End::HangUp, noCopy, LoggedIn},
        {"export: the name on the second key", with(user, {"export", "4", "2", User}), End::CtrlD, "\r\n" + noCopy,
         TwoLoggedIn},
        {"export: the attributes on the second key", with(user, {"export", "4", "2", User, "Копія"}), End::CtrlD,
         "\r\n" + noCopy, TwoLoggedIn},
        {"export: the name on the open key", with(user, {"export", "4", "1"}), End::CtrlD, "\r\n" + noCopy,
         LoggedIn},
        {"export: the attributes on the open key", with(user, {"export", "4", "1", "Копія"}), End::CtrlD,
         "\r\n" + noCopy, LoggedIn},
        {"pka: the row", with(user, {"pka"}), End::CtrlD,
         "\r\n" + Red("\nПомилка: введення завершено, атестат ключа не сформовано\n"), LoggedIn},
        {"pka: save or not", with(user, {"pka", "1"}), End::CtrlD,
         "\r\n\r\n" + Red("Помилка: введення завершено, атестат ключа не збережено\n"), LoggedIn},
        {"pka: the file name", with(user, {"pka", "1", "yes"}), End::CtrlD,
         "\r\n" + Red("Атестат ключа не збережено\n"), LoggedIn},
    };

    const termios own = NewTerminalModes();
    const std::string firstObjects = Listed(First);
    const std::string secondObjects = Listed(Second);
    ASSERT_NE(firstObjects.find("Підпис"), std::string::npos) << firstObjects;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prompt);
        PtyProcess::Options options;
        options.outputApart = true;
        PtyProcess p(OrvantaBinary(), {}, options);
        ASSERT_TRUE(p.WaitFor("> ", 0, 10s));
        p.Settle(100ms);
        for (const std::string& line : c.typed)
            Answer(p, line);
        const std::size_t log = Env().LogMark();
        const std::size_t mark = p.Mark();
        if (c.end == End::HangUp)
            p.ClosePty();
        else
            p.Type(c.end == End::CtrlD ? CtrlKey('d') : "notes" + CtrlKey('d') + CtrlKey('d'));
        const auto status = p.WaitExit(10s);
        ASSERT_TRUE(status.has_value()) << "still running: " << PtyProcess::Printable(p.Since(mark));
        EXPECT_TRUE(status->exited && status->code == 1) << status->ToString();
        EXPECT_EQ(p.Since(mark), c.written + Reason) << PtyProcess::Printable(p.Since(mark));
        // A hung-up terminal has no modes left to read.
        if (c.end != End::HangUp) {
            EXPECT_TRUE(SameModes(p.Modes(), own));
        }

        std::vector<int> sent;
        for (const LoggedApdu& x : Env().Apdus(log))
            if (x.command.size() >= 2)
                sent.push_back(x.command[1]);
        EXPECT_EQ(sent, c.closing);
        EXPECT_TRUE(std::filesystem::is_empty(".")) << "a file was written";
        EXPECT_EQ(Listed(First), firstObjects);
        EXPECT_EQ(Listed(Second), secondObjects);
    }
}
