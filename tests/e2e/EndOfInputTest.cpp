// The end of the terminal's input at every prompt of every command: Ctrl-D
// on an empty line where a whole line is read, a hung-up terminal where keys
// are read one by one (the command line, passwords), where Ctrl-D is just a
// control key. A question whose end-of-input answer the dialogue names takes
// that answer and the command goes on; a question that would ask again ends
// its command with a red line. Every later question of the command sees the
// end at once. After Ctrl-D the prompt comes again; after a hang-up the
// utility closes its keys as "exit" does, gives the reason in red and ends
// with status 1. A whole line is also taken as typed, a carriage return
// before its line break included.
#include <gtest/gtest.h>

#include "tests/certs/TestCertificates.h"
#include "tests/e2e/DemoObjects.h"
#include "tests/e2e/OrvantaSession.h"
#include "tests/e2e/TerminalModes.h"
#include "tests/e2e/UtilityTest.h"
#include "tests/support/FileText.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

using namespace testenv;

namespace {

constexpr std::uint32_t First = 1234567;
constexpr std::uint32_t Second = 7654321;
constexpr char User[] = "12345678";
constexpr char So[] = "87654321";

const std::string Reason = Red("\nПомилка: введення з терміналу завершено\n") + "\r\n";
const std::string UserPrompt = "1234567[K]> ";
const std::string OfficerPrompt = "1234567[A]> ";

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
    // What the utility writes from the end of input: up to the prompt of
    // the next command after Ctrl-D, up to its reason after a hang-up.
    std::string written;
    // What the command leaves behind: objects added on each key (as
    // Objects() lists them) and a file written in the utility's folder.
    std::vector<std::string> onFirst = {};
    std::vector<std::string> onSecond = {};
    std::string file = {};
    // When the command leaves nothing, the opcodes sent after the end of
    // input: only the closing of the keys of a hung-up terminal (logout 42,
    // close of the device session 36).
    std::vector<int> closing = {};
};

const std::vector<int> SessionOnly = {36};
const std::vector<int> LoggedIn = {42, 36};

// One line per object the user sees, sorted.
std::vector<std::string> Objects(const std::vector<HsmFileInfo>& list)
{
    std::vector<std::string> out;
    for (const HsmFileInfo& info : list) {
        std::string line = "'" + info.Label + "' '" + info.Application + "' type " +
                           std::to_string(static_cast<int>(info.Type)) + (info.IsPublic ? " public" : " private") +
                           " size " + std::to_string(info.Size) + " flags " + std::to_string(info.Flags.Flags()) +
                           " pages";
        for (std::uint8_t page : info.Pages)
            line += " " + std::to_string(page);
        out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> With(std::vector<std::string> objects, const std::vector<std::string>& added)
{
    objects.insert(objects.end(), added.begin(), added.end());
    std::sort(objects.begin(), objects.end());
    return objects;
}

class EndOfInput : public e2e::UtilityTest {
protected:
    void SetUp() override
    {
        e2e::UtilityTest::SetUp();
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
        certificate_ = testcerts::TestCertificate::WithSubjectKeyId(testcerts::IdOf(20)).Der();
        std::ofstream(inputs_ + "/cert.der", std::ios::binary)
            .write(reinterpret_cast<const char*>(certificate_.data()),
                   static_cast<std::streamsize>(certificate_.size()));
        // The utility's own folder, where a file it wrote would appear.
        const std::string work = Env().Dir() + "/work";
        std::filesystem::create_directory(work);
        WorkIn(work);
    }

    // What the user sees on the key, read through the library.
    std::vector<std::string> Listed(std::uint32_t serial)
    {
        auto token = Open(serial);
        token->OpenSession(true, false);
        token->Login(User);
        const std::vector<std::string> objects = Objects(token->ListFiles());
        token->Logout();
        return objects;
    }

    // Both keys as they were provisioned.
    void ProvisionAgain()
    {
        for (std::size_t key = 0; key < 2; ++key) {
            Env().StopSim(key);
            Env().Provision(key);
            Env().StartSim(key);
        }
    }

    std::string inputs_;
    Bytes certificate_;
    std::filesystem::path cwd_;
};

// Waits, bounded, until the output from mark ends in a prompt or a question.
void WaitPrompt(PtyProcess& p, std::size_t mark, const std::string& after)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        p.Settle(150ms, 10s);
        const std::string out = p.Since(mark);
        if (out.ends_with("> ") || out.ends_with(": ") || out.ends_with(":\r\n"))
            return;
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "no prompt after " << after << ": " << PtyProcess::Printable(out);
            return;
        }
    }
}

// Types a line and Enter; waits until the utility shows a prompt or asks
// something again.
void Answer(PtyProcess& p, const std::string& line)
{
    const std::size_t mark = p.Mark();
    p.Type(line);
    p.Press(Key::Enter);
    WaitPrompt(p, mark, line);
}

}  // namespace

TEST_F(EndOfInput, AtEveryPromptTakesTheDialoguesAnswerAndEndsOnlyAHungUpTerminal)
{
    const std::string notes = inputs_ + "/notes.txt";
    const std::string cert = inputs_ + "/cert.der";
    const std::vector<std::string> user = {"open", "1", "login", User};
    const std::vector<std::string> officer = {"open", "1", "loginso", So};
    auto with = [](std::vector<std::string> start, std::vector<std::string> more) {
        start.insert(start.end(), more.begin(), more.end());
        return start;
    };
    const std::string noCopy = Red("\nПомилка: введення завершено, ключ не експортовано\n");
    const std::string askApplication = "Введіть назву додатку (не обов'язково): \r\n";
    const std::string askAccess = "Доступ без автетифікації (yes/no, по замовчанню - no): \r\n";
    const std::string imported = Green("\nФайл успішно імпортовано\n");
    const std::string askAttributes =
        "Введіть артибути ключа (e - експортуємий, d - дозволено узгодження ключів, b - для підпису потрібне "
        "використання кнопки, s - використання кнопки для кожного підпису): \r\n";
    const std::string copied = Green("Ключ успішно експортовано\n");
    // The notes stored as data: on the highest free page, private unless
    // the access question said yes.
    auto notesAs = [](const std::string& label, const std::string& application) {
        return "'" + label + "' '" + application + "' type 8 private size 6 flags 0 pages 62";
    };
    // The exportable key of row 4 copied with no attribute: on the first
    // free page from the lowest.
    auto copyAs = [](const std::string& label, int page) {
        return "'" + label + "' 'demo' type 3 private size 32 flags 0 pages " + std::to_string(page);
    };
    const Case cases[] = {
        {"the command line, no key open", {}, End::HangUp, "", {}, {}, {}, {}},
        {"the command line, a key open", {"open", "1"}, End::HangUp, "", {}, {}, {}, {}},
        {"the command line, the user logged in", user, End::HangUp, "", {}, {}, {}, LoggedIn},
        {"open: the key's number", {"open"}, End::CtrlD,
         "\r\n" + Red("Помилка: ваказано неприпустимий порядковий або серійний номер КЕ ORVANTA\n") + "> "},
        {"vpka", {"vpka"}, End::CtrlD, "\r\n" + Red("Атестат ключа не вказано\n") + "> "},
        {"login: the password", {"open", "1", "login"}, End::HangUp,
         Red("\nПомилка: введення завершено, вхід не виконано\n"), {}, {}, {}, SessionOnly},
        {"loginso: the password", {"open", "1", "loginso"}, End::HangUp,
         Red("\nПомилка: введення завершено, вхід не виконано\n"), {}, {}, {}, SessionOnly},
        {"passwd: the new password", with(user, {"passwd"}), End::HangUp,
         Red("\nПомилка: введення завершено, пароль не змінено\n"), {}, {}, {}, LoggedIn},
        {"passwd: its confirmation", with(user, {"passwd", "abcdef"}), End::HangUp,
         Red("\nПомилка: введення завершено, пароль не змінено\n"), {}, {}, {}, LoggedIn},
        {"format: the new password", with(officer, {"format"}), End::HangUp,
         Red("\nПомилка: введення завершено, ключ не відформатовано\n"), {}, {}, {}, LoggedIn},
        {"format: its confirmation", with(officer, {"format", "abcdef"}), End::HangUp,
         Red("\nПомилка: введення завершено, ключ не відформатовано\n"), {}, {}, {}, LoggedIn},
        {"attempts", with(officer, {"attempts"}), End::CtrlD,
         "\r\n" + Red("\nПомилка: введення завершено, кількість спроб не змінено\n") + OfficerPrompt},
        {"import: the file name", with(user, {"import"}), End::CtrlD,
         "\r\n" + Red("Помилка: файл не знайдено\n") + UserPrompt},
        {"import: the name", with(user, {"import", notes}), End::CtrlD,
         "\r\n" + askApplication + askAccess + imported + UserPrompt, {notesAs("", "")}},
        {"import: the name, the terminal hung up", with(user, {"import", notes}), End::HangUp,
         "\r\n" + askApplication + askAccess + imported, {notesAs("", "")}},
        {"import: the application", with(user, {"import", notes, "notes"}), End::CtrlD,
         "\r\n" + askAccess + imported + UserPrompt, {notesAs("notes", "")}},
        {"import: a name ended by the end of input", with(user, {"import", notes}), End::LineThenCtrlD,
         "\r\n" + askApplication + askAccess + imported + UserPrompt, {notesAs("notes", "")}},
        {"import: the access", with(user, {"import", notes, "notes", "app"}), End::CtrlD,
         "\r\n" + imported + UserPrompt, {notesAs("notes", "app")}},
        {"import: a certificate's access", with(user, {"import", cert}), End::CtrlD, "\r\n" + imported + UserPrompt,
         {"'0102030405060708090A0B0C0D0E0F10' '' type 12 private size " + std::to_string(certificate_.size()) +
          " flags 0 pages 62"}},
        {"rm", with(user, {"rm"}), End::CtrlD,
         "\r\n" + Red("\nПомилка: введення завершено, об'єкт не видалено\n") + UserPrompt},
        {"export: the row", with(user, {"export"}), End::CtrlD,
         "\r\n" + Red("\nПомилка: введення завершено, об'єкт не експортовано\n") + UserPrompt},
        {"export: the file name", with(user, {"export", "1"}), End::CtrlD,
         "\r\n" + Green("Об'єкт ID:1, назва: readme.txt збережено у файл 1\n") + UserPrompt, {}, {}, "1"},
        {"export: the destination", with(user, {"export", "4"}), End::CtrlD,
         "\r\n" + Red("Помилка: ваказано неприпустимий порядковий або серійний номер ЕК\n") + UserPrompt},
        {"export: the second key's password", with(user, {"export", "4", "2"}), End::HangUp, noCopy, {}, {}, {},
         LoggedIn},
        {"export: the name on the second key", with(user, {"export", "4", "2", User}), End::CtrlD,
         "\r\n" + askAttributes + copied + UserPrompt, {}, {copyAs("", 0)}},
        {"export: the attributes on the second key", with(user, {"export", "4", "2", User, "Копія"}), End::CtrlD,
         "\r\n" + copied + UserPrompt, {}, {copyAs("Копія", 0)}},
        {"export: the name on the open key", with(user, {"export", "4", "1"}), End::CtrlD,
         "\r\n" + askAttributes + copied + UserPrompt, {copyAs("", 3)}},
        {"export: the attributes on the open key", with(user, {"export", "4", "1", "Копія"}), End::CtrlD,
         "\r\n" + copied + UserPrompt, {copyAs("Копія", 3)}},
        {"pka: the row", with(user, {"pka"}), End::CtrlD,
         "\r\n" + Red("\nПомилка: введення завершено, атестат ключа не сформовано\n") + UserPrompt},
        {"pka: save or not", with(user, {"pka", "1"}), End::CtrlD, "\r\n\r\n" + UserPrompt},
        {"pka: the file name", with(user, {"pka", "1", "yes"}), End::CtrlD,
         "\r\n" + Red("Атестат ключа не збережено\n") + UserPrompt},
    };

    const termios own = NewTerminalModes();
    const std::vector<std::string> firstObjects = Listed(First);
    const std::vector<std::string> secondObjects = Listed(Second);
    ASSERT_EQ(firstObjects.size(), 4u);
    ASSERT_TRUE(secondObjects.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prompt);
        PtyProcess::Options options;
        options.outputApart = true;
        PtyProcess p(OrvantaBinary(), {}, options);
        ASSERT_TRUE(Shown(p.WaitFor("> ", 0, 10s)));
        p.Settle(100ms);
        for (const std::string& line : c.typed)
            Answer(p, line);
        const std::size_t log = Env().LogMark();
        const std::size_t mark = p.Mark();
        if (c.end == End::HangUp) {
            p.ClosePty();
            const auto status = p.WaitExit(10s);
            ASSERT_TRUE(status.has_value()) << "still running: " << PtyProcess::Printable(p.Since(mark));
            EXPECT_TRUE(status->exited && status->code == 1) << status->ToString();
            EXPECT_EQ(p.Since(mark), c.written + Reason) << PtyProcess::Printable(p.Since(mark));
        } else {
            p.Type(c.end == End::CtrlD ? CtrlKey('d') : "notes" + CtrlKey('d') + CtrlKey('d'));
            WaitPrompt(p, mark, "the end of input");
            EXPECT_EQ(p.Since(mark), c.written) << PtyProcess::Printable(p.Since(mark));
        }

        std::vector<int> sent;
        for (const LoggedApdu& x : Env().Apdus(log))
            if (x.command.size() >= 2)
                sent.push_back(x.command[1]);
        const bool changed = !c.onFirst.empty() || !c.onSecond.empty() || !c.file.empty();
        if (!changed) {
            EXPECT_EQ(sent, c.closing);
        }

        if (c.end != End::HangUp) {
            // The next command runs: the utility ends as "exit" ends it.
            const std::size_t before = p.Mark();
            p.Type("exit");
            p.Press(Key::Enter);
            const auto status = p.WaitExit(10s);
            ASSERT_TRUE(status.has_value()) << "still running: " << PtyProcess::Printable(p.Since(before));
            EXPECT_TRUE(status->Success()) << status->ToString();
            EXPECT_EQ(p.Since(before), "exit\r\n\r\n");
            EXPECT_TRUE(SameModes(p.Modes(), own));
        }

        EXPECT_EQ(Listed(First), With(firstObjects, c.onFirst));
        EXPECT_EQ(Listed(Second), With(secondObjects, c.onSecond));
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator("."))
            files.push_back(entry.path().filename().string());
        EXPECT_EQ(files, c.file.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.file});
        if (!c.file.empty()) {
            EXPECT_EQ(FileText(c.file), "Це демонстраційний файл на імітованому КЕ ORVANTA.\n");
        }
        if (changed) {
            std::filesystem::remove_all(c.file);
            ProvisionAgain();
        }
    }
}

TEST_F(EndOfInput, CtrlDEndsOneAnswerAndAHangUpAfterItStillEndsTheUtility)
{
    PtyProcess::Options options;
    options.outputApart = true;
    PtyProcess p(OrvantaBinary(), {}, options);
    ASSERT_TRUE(Shown(p.WaitFor("> ", 0, 10s)));
    p.Settle(100ms);
    const std::string ask =
        "Введіть ім'я файлу атестата ключа або значення атестата ключа в шістнадцятеричному форматі:\r\n";
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        std::size_t mark = p.Mark();
        p.Type("vpka\r");
        ASSERT_TRUE(Shown(p.WaitFor(ask, mark, 5s)));
        // The question waits for its answer: the end of the last command's
        // input is forgotten.
        EXPECT_EQ(p.Settle(300ms), "vpka\r\n" + ask);
        mark = p.Mark();
        p.Ctrl('d');
        WaitPrompt(p, mark, "Ctrl-D");
        EXPECT_EQ(p.Since(mark), "\r\n" + Red("Атестат ключа не вказано\n") + "> ");
    }
    const std::size_t mark = p.Mark();
    p.ClosePty();
    const auto status = p.WaitExit(10s);
    ASSERT_TRUE(status.has_value()) << "still running after its terminal was closed";
    EXPECT_TRUE(status->exited && status->code == 1) << status->ToString();
    EXPECT_EQ(p.Since(mark), Reason) << PtyProcess::Printable(p.Since(mark));
}

TEST_F(EndOfInput, AWholeLineIsTakenAsTyped)
{
    // Ctrl-V, then Enter's carriage return: the line keeps it, before the
    // line break that ends it.
    const std::string cr = CtrlKey('v') + "\r";
    OrvantaSession s;
    for (const std::string& line : {std::string("open"), std::string("1"), std::string("login"), std::string(User),
                                    std::string("import"), inputs_ + "/notes.txt", "Нотатки" + cr, " app" + cr})
        s.Run(line);
    // A yes word with a carriage return after it is no answer word.
    EXPECT_TRUE(s.Run("y" + cr).ends_with(Red("Помилка: некоректний ввід\n") +
                                          "Доступ без автетифікації (yes/no, по замовчанню - no): "));
    EXPECT_TRUE(s.Run("y").ends_with(Green("\nФайл успішно імпортовано\n") + UserPrompt));
    s.Pty().Type("exit\r");
    ASSERT_TRUE(s.Pty().WaitExit(10s).has_value());
    const std::vector<std::string> listed = Listed(First);
    EXPECT_NE(std::find(listed.begin(), listed.end(), "'Нотатки\r' ' app\r' type 8 public size 6 flags 0 pages 62"),
              listed.end())
        << ::testing::PrintToString(listed);
}
