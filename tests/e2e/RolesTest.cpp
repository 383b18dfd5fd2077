// Logins, device authentication as the utility runs it, passwords, format,
// the wrong-login limit and unlocking, against simulated keys.
#include <gtest/gtest.h>

#include <functional>

#include "tests/e2e/OrvantaSession.h"
#include "tests/support/PcscdTest.h"

using namespace testenv;

namespace {

// Both prompts end in ": ", which is where OrvantaSession::Run stops waiting. Expected texts are
// compared byte by byte, so their spelling must follow what the utility writes.
const std::string UserPrompt = "Введіть пароль Користувача: ";
const std::string SoPrompt = "Введіть пароль Адміністратора безпеки: ";
// The passwords a simulated key accepts until a test changes them.
const std::string User = "12345678";
const std::string So = "87654321";

// What the terminal shows for a hidden password: one star a character, not a byte. A Cyrillic
// letter is two bytes in UTF-8 but one star.
std::string Stars(std::size_t n) { return std::string(n, '*'); }

// The help of one state: each word padded to 12 characters, "- " and its text.
std::string HelpText(std::initializer_list<std::pair<std::string, std::string>> entries)
{
    std::string out;
    for (const auto& [word, text] : entries) {
        // Counts characters by leaving out UTF-8 continuation bytes, whose top bits are 10.
        // Counting bytes would pad a Cyrillic word too little.
        std::size_t chars = 0;
        for (unsigned char c : word)
            chars += (c & 0xC0) != 0x80;
        // The widths are unsigned, so a word of more than 12 characters must take the 0 branch: 12
        // - chars would wrap to a huge count. "info" gets 8 blanks.
        out += word + std::string(chars < 12 ? 12 - chars : 0, ' ') + "- " + text + "\r\n";
    }
    // These lines close the help in each state, after the state's own commands.
    return out + "list        - перелік підключених КЕ ORVANTA\r\n"
                 "exit        - завершити програму\r\n"
                 "? або help  - перелік доступних команд в поточному режимі та їх короткий опис\r\n\r\n";
}

// Takes the second byte of each command in the order sent, repeats included. A frame of one byte
// or none has no opcode and is skipped.
std::vector<int> Opcodes(const std::vector<LoggedApdu>& apdus)
{
    std::vector<int> ops;
    for (const auto& a : apdus)
        if (a.command.size() > 1)
            ops.push_back(a.command[1]);
    return ops;
}

// Asks for presence only; tests that care about the order compare the list itself.
bool Sent(const std::vector<int>& ops, int opcode)
{
    return std::find(ops.begin(), ops.end(), opcode) != ops.end();
}

// How many frames a simulator's log shows from offset on before the first
// one of the opcode given; npos when there is none.
std::size_t FramesBefore(const std::string& log, std::size_t from, const std::string& opcode)
{
    const std::string tag = "orvanta-sim: op ";
    std::size_t n = 0;
    // n counts the frames passed, so an opcode in the very first frame gives 0; for frames 32,
    // 240, 38 the result for "38" is 2. The blank in the comparison keeps "4" from matching "40".
    for (std::size_t at = log.find(tag, from); at != std::string::npos; at = log.find(tag, at + 1), ++n)
        if (log.compare(at + tag.size(), opcode.size() + 1, opcode + " ") == 0)
            return n;
    return std::string::npos;
}

// Fixture for dialogues with simulated keys. A test usually calls StartKey and Open, then drives
// the utility line by line. The brackets in the prompt show the role: blank for none, K for the
// user and A for the security officer. Checks on the traffic take a log mark first and look at the
// opcodes sent since.
class Roles : public PcscdTest {
protected:
    // The utility is started last, as its session waits for a prompt in the constructor. Not done
    // in SetUp, so that a test can give its own options or set up several keys instead.
    void StartKey(std::vector<std::string> provision = {}, std::vector<std::string> serve = {})
    {
        Env().AddKey(PcscdEnv::Prefixed("1"), SimKey{1234567, std::move(provision), std::move(serve)});
        Env().Start();
        session_ = std::make_unique<OrvantaSession>();
    }
    std::string Run(std::string_view line) { return session_->Run(line); }
    // The assertion leaves only this helper; the test itself goes on after a failure.
    void Open() { ASSERT_TRUE(Run("open").ends_with("1234567[ ]> ")); }
    // Logs in with "login" or "loginso"; returns what the password's line showed.
    std::string LogIn(const char* command, const std::string& password)
    {
        // Meant for a key with no role logged in. For a role already held the command returns to
        // the prompt without a question, which fails the check below.
        const std::string asked = Run(command);
        EXPECT_TRUE(asked.ends_with(": ")) << PtyProcess::Printable(asked);
        return Run(password);
    }
    // mark is one from Env().LogMark(), not from the terminal's Mark().
    std::vector<int> OpcodesSince(std::size_t mark) { return Opcodes(Env().Apdus(mark)); }

    std::unique_ptr<OrvantaSession> session_;
};

}  // namespace

TEST_F(Roles, CommandsNeedAnOpenKey)
{
    StartKey();
    const std::string product = Red("Помилка: КЕ ORVANTA не відкрито\n");
    // loginso and logout use this shorter text, the other commands the one with the product name.
    const std::string plain = Red("Помилка: КЕ не відкрито\n");
    struct Case {
        const char* command;
        std::string out;
    } cases[] = {{"login", product}, {"loginso", plain}, {"logout", plain}, {"passwd", product},
                 {"format", product}, {"attempts", product}, {"unlock", product}};
    // The terminal echoes the command before the answer. The message ends in a line feed and Red
    // adds a line end of its own, hence the blank line before the prompt.
    for (const auto& c : cases)
        EXPECT_EQ(Run(c.command), std::string(c.command) + "\r\n" + c.out + "> ") << c.command;
}

TEST_F(Roles, LoginLogoutAndTheRoleChecks)
{
    StartKey();
    Open();
    // With a key open but no role, logout and passwd are refused, each with its own text.
    EXPECT_EQ(Run("logout"), "logout\r\n" + Red("Помилка: сесію не відкрито\n") + "1234567[ ]> ");
    EXPECT_EQ(Run("passwd"),
              "passwd\r\n" + Red("Помилка: розпочніть сесію Користувача або Адміністратора безпеки\n") + "1234567[ ]> ");

    // Taken before the command, so that frames sent ahead of the password count too.
    auto mark = Env().LogMark();
    EXPECT_EQ(Run("login"), "login\r\n" + UserPrompt);
    EXPECT_EQ(Run(User), Stars(8) + "\r\n\r\n1234567[K]> ");
    // The first login opens the device session and authenticates the device.
    auto ops = OpcodesSince(mark);
    // 32 opens the device session, 240 authenticates the device and 38 logs the user in.
    EXPECT_TRUE(Sent(ops, 32) && Sent(ops, 240) && Sent(ops, 38));

    // A scan while logged in keeps the key open in its login state.
    EXPECT_TRUE(Run("list").ends_with("серійний номер 1234567\r\n\r\n1234567[K]> "));

    mark = Env().LogMark();
    // Asking for the role already held succeeds at once, without a password; asking for the other
    // one is refused until a logout.
    EXPECT_EQ(Run("login"), "login\r\n\r\n1234567[K]> ");
    EXPECT_EQ(Run("loginso"),
              "loginso\r\n" + Red("Помилка: розпочато сесію Користувача, спочатку завершіть її\n") + "1234567[K]> ");
    EXPECT_TRUE(Env().Apdus(mark).empty()) << "checks in the utility send nothing";

    EXPECT_EQ(Run("logout"), "logout\r\n\r\n1234567[ ]> ");
    mark = Env().LogMark();
    EXPECT_EQ(LogIn("loginso", So), Stars(8) + "\r\n\r\n1234567[A]> ");
    ops = OpcodesSince(mark);
    EXPECT_FALSE(Sent(ops, 240)) << "a logout keeps the authenticated device session";
    // 40 is the security officer's login, sent within the device session left from the user's.
    EXPECT_TRUE(Sent(ops, 40));

    mark = Env().LogMark();
    EXPECT_EQ(Run("loginso"), "loginso\r\n\r\n1234567[A]> ");
    EXPECT_EQ(Run("login"),
              "login\r\n" + Red("Помилка: розпочато сесію Адміністратора безпеки, спочатку завершіть її\n") +
                  "1234567[A]> ");
    EXPECT_TRUE(Env().Apdus(mark).empty());

    // Closing logs out and closes the device session.
    mark = Env().LogMark();
    EXPECT_EQ(Run("close"), "close\r\n\r\n> ");
    ops = OpcodesSince(mark);
    // 42 is the logout and 36 closes the device session.
    EXPECT_TRUE(Sent(ops, 42) && Sent(ops, 36)) << ::testing::PrintToString(ops);
}

TEST_F(Roles, HelpAndCompletionFollowTheLoginState)
{
    StartKey();
    const std::pair<std::string, std::string> info = {"info", "інформація про відкритий КЕ ORVANTA"},
                                              ls = {"ls", "перелік об'єктів та їх властивостей на КЕ ORVANTA"},
                                              readlog = {"readlog", "зчитування журналу подій"},
                                              close = {"close", "закрити відкритий КЕ ORVANTA"};
    const std::string noRole = HelpText({info, ls, {"login", "початок сесії Користувача"},
                                         {"loginso", "початок сесії Адміністратора безпеки"}, close});
    // An empty added means that no command of the state fits, so Tab must leave the line as typed.
    struct Completion {
        const char* typed;
        const char* added;  // what Tab writes
    };
    // The cases form one chain: each starts from the role the case before it left, so they cannot
    // be reordered or run alone.
    struct Case {
        const char* name;
        std::function<void()> enter;  // from the state before
        std::string prompt;
        std::string help;
        // Of several fitting commands the first in the help's order wins: "l" gives ls, not login
        // or list. pka and vpka are completed although the help does not list them.
        std::vector<Completion> tabs;
    } cases[] = {
        {"no role", [&] { Open(); }, "1234567[ ]> ", noRole,
         {{"", "info"}, {"l", "s"}, {"lo", "gin"}, {"logins", "o"}, {"c", "lose"}, {"p", ""}, {"f", ""}}},
        {"user", [&] { LogIn("login", User); }, "1234567[K]> ",
         HelpText({info, ls, {"rm", "видалення об'єкту з КЕ ORVANTA"}, {"import", "імпорт з файлу в КЕ ORVANTA"},
                   {"export", "експорт з КЕ ORVANTA"}, {"passwd", "встановлення нового пароля Користувача"}, readlog,
                   {"logout", "завершення сесії Користувача"}, close}),
         {{"p", "asswd"}, {"pk", "a"}, {"r", "m"}, {"re", "adlog"}, {"lo", "gout"}, {"f", ""}}},
        {"no role after logout", [&] { Run("logout"); }, "1234567[ ]> ", noRole, {{"lo", "gin"}, {"p", ""}, {"r", ""}}},
        {"security officer", [&] { LogIn("loginso", So); }, "1234567[A]> ",
         HelpText({info, ls, {"passwd", "встановлення нового пароля Адміністратора безпеки"},
                   {"format", "знищує всі дані Користувача та встановлює новий пароль Користувача"},
                   {"unlock", "розблокування ролі Користувача"},
                   {"attempts", "встановлення кількості неправильних спроб автентифікації до блокування Користувача"},
                   readlog, {"logout", "завершення сесії Адміністратора безпеки"}, close}),
         {{"f", "ormat"}, {"u", "nlock"}, {"a", "ttempts"}, {"p", "asswd"}, {"r", "eadlog"}, {"i", "nfo"}, {"pk", ""}}},
        {"no key after close", [&] { Run("close"); }, "> ", HelpText({{"open", "відкрити КЕ ORVANTA"}}),
         {{"", "open"}, {"i", ""}, {"c", ""}, {"v", "pka"}, {"e", "xit"}}},
    };
    auto& p = session_->Pty();
    for (const auto& c : cases) {
        c.enter();
        EXPECT_EQ(Run("?"), "?\r\n" + c.help + c.prompt) << c.name;
        for (const auto& t : c.tabs) {
            const std::string shown = std::string(t.typed) + t.added;
            auto mark = p.Mark();
            p.Type(t.typed);
            p.Press(Key::Tab);
            ASSERT_TRUE(Shown(p.WaitFor(shown, mark, 5s))) << c.name;
            // The wait above can end before Tab has had its effect, as when "p" has no completion
            // and its echo is enough. Settle gives the terminal time, so that an unwanted addition
            // shows here.
            EXPECT_EQ(p.Settle(100ms), shown) << c.name << ": " << t.typed;
            // Erased again, one Backspace a letter.
            mark = p.Mark();
            // Each letter goes by moving back, writing a blank and moving back again. The line has
            // to be empty before the next word or command is typed.
            std::string erased;
            for (std::size_t i = 0; i < shown.size(); ++i) {
                p.Press(Key::Backspace);
                erased += "\b \b";
            }
            ASSERT_TRUE(Shown(p.WaitFor(erased, mark, 5s))) << c.name;
        }
    }
}

TEST_F(Roles, KeysAtAPasswordPromptChangeOnlyThePassword)
{
    StartKey();
    Open();
    Run("login");
    auto& p = session_->Pty();
    p.Mark();
    // Backspace on the empty password, then Tab, Escape, arrows and a
    // function key in it: none of them is part of the password or shown.
    p.Press(Key::Backspace);
    p.Type("1234");
    for (Key k : {Key::Tab, Key::Escape, Key::Up, Key::Left, Key::Delete, Key::F5})
        p.Press(k);
    p.Type("5679");
    p.Press(Key::Backspace);
    p.Type("8");
    // The eight digits show eight stars, Backspace takes one away and the last digit adds one. The
    // Backspace on the empty password and the other keys leave no trace.
    EXPECT_EQ(p.Settle(), Stars(8) + "\b \b*");
    // Enter alone. 1234 and 5679, with the 9 replaced by 8, must have come out as the user's
    // password, or the role would not be K.
    EXPECT_EQ(Run(""), "\r\n\r\n1234567[K]> ");
}

TEST_F(Roles, RefusalsOfTheKey)
{
    StartKey();
    const std::string ask = "Введіть новий пароль: ";
    struct Case {
        const char* name;
        std::vector<std::string> serve;
        // Takes "login" or null, as the loop below logs in with the user's password.
        const char* login;  // the role logged in first, or none
        std::vector<std::string> lines;
        std::string last;  // what the last line shows
    } cases[] = {
        // The key keeps the role: so does the prompt.
        {"logout refused", {"--fail", "42:0x6A"}, "login", {"logout"}, "logout\r\n\r\n1234567[K]> "},
        {"passwd refused", {"--fail", "64:0x6A"}, "login", {"passwd", "abcd", "abcd"},
         Stars(4) + "\r\n" + Red("\nПомилка зміни пароля\n") + "1234567[K]> "},
        {"loginso with a wrong password", {}, nullptr, {"loginso", "wrong-pw"},
         Stars(8) + Red("\nПомилка входу: неправильний пароль\n") + "1234567[ ]> "},
    };
    for (const auto& c : cases) {
        // The simulator is restarted with the case's options; --fail 42:0x6A makes it refuse
        // opcode 42, the logout.
        Env().StopSim(0);
        Env().StartSim(0, c.serve);
        Open();
        if (c.login)
            LogIn(c.login, User);
        // Overwritten by each line, so the answer to the last one is what is compared.
        std::string out;
        for (const auto& line : c.lines)
            out = Run(line);
        EXPECT_EQ(out, c.last) << c.name;
        // Leaves the utility without an open key before the next case exchanges the simulator.
        Run("close");
    }
}

TEST_F(Roles, ExitLogsOutAndClosesTheKey)
{
    StartKey();
    Open();
    LogIn("login", User);
    const auto mark = Env().LogMark();
    auto& p = session_->Pty();
    // Typed by hand, since Run would wait for a prompt that does not come after exit.
    p.Mark();
    p.Type("exit");
    p.Press(Key::Enter);
    const auto status = p.WaitExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->Success()) << status->ToString();
    EXPECT_EQ(p.Since(), "exit\r\n\r\n");
    // The whole list is compared: the logout comes before the close of the device session, and
    // nothing else is sent.
    EXPECT_EQ(OpcodesSince(mark), (std::vector<int>{42, 36}));
}

TEST_F(Roles, WrongPasswordsAndTheBlockedUser)
{
    StartKey({"--login-limit", "2"});
    Open();
    const std::string wrong = Red("\nПомилка входу: неправильний пароль\n");
    EXPECT_EQ(LogIn("login", "wrong-1"), Stars(7) + wrong + "1234567[ ]> ");
    auto mark = Env().LogMark();
    // The attempt that reaches the limit still reports a wrong password; the block shows from the
    // next one on.
    EXPECT_EQ(LogIn("login", "wrong-2"), Stars(7) + wrong + "1234567[ ]> ");
    EXPECT_FALSE(Sent(OpcodesSince(mark), 240)) << "the device was authenticated once";
    // At the limit even the right password is refused.
    EXPECT_EQ(LogIn("login", User), Stars(8) + Red("\nПомилка входу: Користувача заблоковано\n") + "1234567[ ]> ");

    // The block holds for the user alone, so the security officer can still log in and lift it.
    EXPECT_EQ(LogIn("loginso", So), Stars(8) + "\r\n\r\n1234567[A]> ");
    EXPECT_EQ(Run("unlock"), "unlock\r\n\r\nВиконується розблокування Користувача\r\n\r\n" +
                                 Green("\nКористувача разблоковано\n\n") + "1234567[A]> ");
    Run("logout");
    // Unlocking keeps the password: the one refused above works again.
    EXPECT_EQ(LogIn("login", User), Stars(8) + "\r\n\r\n1234567[K]> ");
}

TEST_F(Roles, DeviceAuthenticationFailures)
{
    StartKey();
    const std::string notAuthentic = "Пристрій не автентичний";
    // serve makes the simulator misbehave in one way, message is the text that must follow. The
    // two data lengths lie one below and one above 268, so an answer too short and one too long
    // are both tried.
    struct Case {
        std::vector<std::string> serve;
        std::string message;
    } cases[] = {
        {{"--data-length", "240:267"}, notAuthentic},
        {{"--data-length", "240:269"}, notAuthentic},
        {{"--auth-point", "off-curve"}, notAuthentic},
        {{"--auth-point", "x-is-p"}, notAuthentic},
        {{"--auth-point", "y-is-p"}, notAuthentic},
        {{"--cert-issuer", "2"}, "Непідтримуваний видавець сертифікату пристрою"},
        {{"--cert-bad-signature"}, "Сертифікат пристрою пошкоджений"},
        {{"--cert-serial", "7654321"}, notAuthentic},
        {{"--cert-type", "2"}, notAuthentic},
        {{"--auth-bad-signature"}, notAuthentic},
        {{"--fail", "240:0x35"}, "Помилка автентифікації пристрою"},
        {{"--busy-session", "4"}, "Помилка відкриття сесії"},  // two logins, two requests each
    };
    for (const auto& c : cases) {
        const std::string name = ::testing::PrintToString(c.serve);
        // Each case needs a simulator started with its own options, so the one before is stopped
        // first.
        Env().StopSim(0);
        Env().StartSim(0, c.serve);
        Open();
        for (int attempt = 0; attempt < 2; ++attempt) {
            // The password is never asked: the device fails first, and the
            // failed device session is closed so the next login starts anew.
            const auto mark = Env().LogMark();
            // RunToPrompt and not Run: the password prompt ends in ": " and is written before the
            // failure, so Run could return there.
            EXPECT_EQ(session_->RunToPrompt("login"), "login\r\n" + UserPrompt + Red("\n" + c.message + "\n") + "1234567[ ]> ")
                << name;
            const auto ops = OpcodesSince(mark);
            // Checked in both rounds. In the second, 32 in front shows that the login did not go
            // on with the failed session.
            EXPECT_TRUE(!ops.empty() && ops.front() == 32) << name << ::testing::PrintToString(ops);
        }
        Run("close");
    }
}

TEST_F(Roles, APasswordTypedAheadOfAFailingLoginIsNeitherShownNorRun)
{
    StartKey();
    struct Case {
        const char* name;
        std::vector<std::string> serve;
        bool pulled;  // the card is pulled once the key is open
        // "help" and "close" are also commands: if the password were run as a line, the help would
        // appear or the key would be closed.
        std::string password;
        std::string message;
    } cases[] = {
        {"device session refused", {"--fail", "32:0x35"}, false, "help", "Помилка відкриття сесії"},
        {"device authentication refused", {"--fail", "240:0x35"}, false, "s3cret-pw",
         "Помилка автентифікації пристрою"},
        {"card pulled", {}, true, "close", "Card was removed."},
    };
    for (const auto& c : cases) {
        Env().StopSim(0);
        Env().StartSim(0, c.serve);
        Open();
        // After Open, so that the login is what meets the missing card.
        if (c.pulled)
            Env().StopSim(0);
        // The password comes with the command, before the prompt is written.
        auto& p = session_->Pty();
        const auto mark = p.Mark();
        // One write holds both lines, each ended by Enter's carriage return, so the password is on
        // its way before the login can fail.
        p.Type("login\r" + c.password + "\r");
        // With false the password prompt does not end the wait.
        session_->WaitPrompt(mark, 10s, false);
        // Waits for a longer silence, to catch a late echo or the output of a stray command.
        EXPECT_EQ(p.Settle(500ms), "login\r\n" + UserPrompt + Red("\n" + c.message + "\n") + "1234567[ ]> ")
            << c.name;
        // A help that starts with info shows two things: nothing was left in the input line, and
        // the key is still open, since without one the help starts with open.
        EXPECT_TRUE(Run("?").starts_with("?\r\ninfo ")) << c.name;
        Run("close");
    }
}

TEST_F(Roles, AGarbledLoginAnswerGivesUpTheDeviceSessionAndTheNextLoginWorks)
{
    StartKey();
    struct Case {
        const char* command;
        std::string opcode;
        std::string password;
        std::string prompt;
    } cases[] = {{"login", "38", User, "1234567[K]> "}, {"loginso", "40", So, "1234567[A]> "}};
    for (const auto& c : cases) {
        // Undisturbed first, to count the frames before the login's answer.
        Env().StopSim(0);
        // The log goes on over restarts, so its length while the simulator is stopped marks where
        // this run begins.
        std::size_t mark = Env().SimLog(0).size();
        Env().StartSim(0, std::vector<std::string>{});
        Open();
        ASSERT_EQ(LogIn(c.command, c.password), Stars(c.password.size()) + "\r\n\r\n" + c.prompt) << c.command;
        // The number of frames ahead of the login. The second run sends the same ones, so
        // --garbage-after with this number spoils the login's own answer; with frames 32, 240, 38
        // it would be 2 for "38".
        const std::size_t before = FramesBefore(Env().SimLog(0), mark, c.opcode);
        ASSERT_NE(before, std::string::npos) << c.command;
        Run("close");

        // The key logs in and moves to its new keys; the host cannot read why.
        Env().StopSim(0);
        mark = Env().SimLog(0).size();
        Env().StartSim(0, std::vector<std::string>{"--garbage-after", std::to_string(before)});
        Open();
        // The message is the one for a wrong checksum, not for a wrong password, and the prompt
        // shows no role.
        EXPECT_EQ(LogIn(c.command, c.password), Stars(c.password.size()) +
                                                    Red("\nПомилка обміну даними (неправильна контрольна сума)\n") +
                                                    "1234567[ ]> ")
            << c.command;
        const std::string log = Env().SimLog(0).substr(mark);
        // Finds the spoilt answer and, below, the last frame line before it. Without this check a
        // change in the number of frames would spoil another command's answer unnoticed.
        const std::size_t spoilt = log.find(", garbage\n");
        ASSERT_NE(spoilt, std::string::npos) << log;
        const std::string frame = "orvanta-sim: op " + c.opcode + " session ";
        EXPECT_EQ(log.compare(log.rfind("orvanta-sim: op ", spoilt), frame.size(), frame), 0)
            << "the spoilt answer is the login's: " << log;

        // The right password in the same run: a new device session, authenticated anew.
        const auto apdus = Env().LogMark();
        EXPECT_EQ(LogIn(c.command, c.password), Stars(c.password.size()) + "\r\n\r\n" + c.prompt) << c.command;
        const auto ops = OpcodesSince(apdus);
        // Both are needed: the key has moved to new keys, so the utility cannot go on with the
        // session it had.
        EXPECT_TRUE(!ops.empty() && ops.front() == 32 && Sent(ops, 240)) << ::testing::PrintToString(ops);
        // A command after the login shows that the new session works, not just that the prompt has
        // changed.
        const std::string ls = Run("ls");
        EXPECT_TRUE(ls.starts_with("ls\r\nID  Назва")) << PtyProcess::Printable(ls);
        // This code starts a red line, so the listing must hold no error message.
        EXPECT_EQ(ls.find("\x1b[91m"), std::string::npos) << PtyProcess::Printable(ls);
        EXPECT_TRUE(ls.ends_with(c.prompt)) << PtyProcess::Printable(ls);
        Run("close");
    }
}

TEST_F(Roles, BusySessionIsResetOnceAndAShortSharedXStillWorks)
{
    // Busy for one request only, so the second try to open the session succeeds.
    StartKey({}, {"--busy-session", "1", "--short-shared-x"});
    Open();
    const auto mark = Env().LogMark();
    EXPECT_EQ(LogIn("login", User), Stars(8) + "\r\n\r\n1234567[K]> ");
    const auto ops = OpcodesSince(mark);
    // Fatal, because begin() + 4 below would run past the end of a shorter list.
    ASSERT_GE(ops.size(), 4u) << ::testing::PrintToString(ops);
    // 32 meets the busy session, 166 resets it, 32 then opens it and 240 authenticates the device.
    // Later frames are not compared.
    EXPECT_EQ(std::vector<int>(ops.begin(), ops.begin() + 4), (std::vector<int>{32, 166, 32, 240}));
    // Encrypted commands work under the keys derived from that exchange.
    EXPECT_TRUE(Run("info").starts_with("info\r\nВідкрито КЕ ORVANTA 2000, серійний номер 1234567\r\n"));
}

TEST_F(Roles, PasswdDialogue)
{
    StartKey();
    Open();
    LogIn("login", User);
    const std::string ask = "Введіть новий пароль: ";
    const std::string confirm = "Підтвердіть новий пароль: ";
    // The complaint is followed at once by the question again, with no return to the command
    // prompt.
    const std::string badLength =
        Red("\nВведений пароль віжповідає вимогам довжини (від 4 до 64 символи), повторіть введення") + ask;
    EXPECT_EQ(Run("passwd"), "passwd\r\n\r\nВиконується зміна пароля Користувача\r\n\r\n" + ask);
    // Lengths 0, 3 and 65 are refused, 4 and 64 below are accepted, so both ends of the range are
    // tried from both sides.
    EXPECT_EQ(Run(""), badLength);
    EXPECT_EQ(Run("abc"), Stars(3) + badLength);
    EXPECT_EQ(Run(std::string(65, 'x')), Stars(65) + badLength);
    EXPECT_EQ(Run("abcd"), Stars(4) + "\r\n" + confirm);
    // A mismatch goes back to the new password, not to its confirmation, so both must be typed
    // again.
    EXPECT_EQ(Run("abce"), Stars(4) + "\r\n" + Red("Пароль та підтвердження не співпадають, повторіть введення") + ask);
    // A confirmation too short to be a password still only differs.
    EXPECT_EQ(Run("abcd"), Stars(4) + "\r\n" + confirm);
    EXPECT_EQ(Run("ab"), Stars(2) + "\r\n" + Red("Пароль та підтвердження не співпадають, повторіть введення") + ask);
    const std::string longest(64, 'q');
    EXPECT_EQ(Run(longest), Stars(64) + "\r\n" + confirm);
    // The role stays logged in after the change.
    EXPECT_EQ(Run(longest), Stars(64) + "\r\n" + Green("\nПароль Користувача змінено\n") + "1234567[K]> ");

    Run("logout");
    // Both passwords are tried, because a key that took any password would pass with the new one
    // alone.
    EXPECT_EQ(LogIn("login", User), Stars(8) + Red("\nПомилка входу: неправильний пароль\n") + "1234567[ ]> ");
    EXPECT_EQ(LogIn("login", longest), Stars(64) + "\r\n\r\n1234567[K]> ");

    // The shortest accepted password, for the security officer.
    Run("logout");
    LogIn("loginso", So);
    EXPECT_EQ(Run("passwd"), "passwd\r\n\r\nВиконується зміна пароля Адміністратора безпеки\r\n\r\n" + ask);
    // Leads to the confirmation; its output is not compared, as the same step was checked for the
    // user.
    Run("pass");
    EXPECT_EQ(Run("pass"), Stars(4) + "\r\n" + Green("\nПароль Адміністратора безпеки змінено\n") + "1234567[A]> ");
    Run("logout");
    EXPECT_EQ(LogIn("loginso", "pass"), Stars(4) + "\r\n\r\n1234567[A]> ");
}

TEST_F(Roles, PasswordChangeExchangesByFirmware)
{
    // exchanges lists the opcodes sent after the confirmation, in order. For the security officer
    // with minor 0, 16 follows 160 and 64, and with the limit at 255 also 102 and 16. With minor
    // 3, and for the user, 160 and 64 are the whole list.
    struct Case {
        const char* name;
        std::vector<std::string> provision;
        const char* login;
        std::string password;
        std::vector<int> exchanges;
    } cases[] = {
        {"security officer, minor 0, limit 5", {"--fw-minor", "0", "--login-limit", "5"}, "loginso", So, {160, 64, 16}},
        {"security officer, minor 0, no limit",
         {"--fw-minor", "0", "--login-limit", "255"},
         "loginso",
         So,
         {160, 64, 16, 102, 16}},
        {"security officer, minor 3", {"--fw-minor", "3", "--login-limit", "5"}, "loginso", So, {160, 64}},
        {"user, minor 0", {"--fw-minor", "0", "--login-limit", "255"}, "login", User, {160, 64}},
    };
    // Keys are added in the order of the cases, so case i is reader i. They share one serial
    // number; the reader names differ.
    for (auto& c : cases)
        Env().AddKey(PcscdEnv::Prefixed(c.name), SimKey{1234567, c.provision, {}});
    Env().Start();
    session_ = std::make_unique<OrvantaSession>();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Leaves one card attached, so that "open" has a single key to take.
        OnlyCard(Env(), i);
        Run("open");
        LogIn(cases[i].login, cases[i].password);
        Run("passwd");
        Run("abcd");
        // Marked after the first entry of the new password, which keeps the frames of the login
        // out of the list.
        const auto mark = Env().LogMark();
        EXPECT_TRUE(Run("abcd").find("змінено") != std::string::npos) << cases[i].name;
        EXPECT_EQ(OpcodesSince(mark), cases[i].exchanges) << cases[i].name;
        Run("close");
    }
}

TEST_F(Roles, FormatThenLoginWithTheNewPassword)
{
    StartKey();
    Open();
    LogIn("loginso", So);
    const std::string ask = "Введіть новий пароль Користувача: ";
    const std::string confirm = "Підтвердіть новий пароль Користувача: ";
    EXPECT_EQ(Run("format"), "format\r\n" + ask);
    EXPECT_EQ(Run("abcd"), Stars(4) + "\r\n" + confirm);
    // The mismatch line of "format" is plain.
    EXPECT_EQ(Run("abce"), Stars(4) + "\r\nПароль та підтвердження не співпадають, повторіть введення\r\n" + ask);
    // After the mismatch both entries are asked for anew; the output of this first one is not
    // compared.
    Run("новий-пароль");
    // The password's 12 characters take 23 bytes and show 12 stars. The security officer stays
    // logged in after the format.
    EXPECT_EQ(Run("новий-пароль"), Stars(12) + "\r\n" +
                                       Green("\nКлюч електронний відформатовано, встановлено новий пароль Користувача\n\n") +
                                       "1234567[A]> ");
    Run("logout");
    // The format has replaced the user's password: the old one is refused, the new one accepted.
    EXPECT_EQ(LogIn("login", User), Stars(8) + Red("\nПомилка входу: неправильний пароль\n") + "1234567[ ]> ");
    EXPECT_EQ(LogIn("login", "новий-пароль"), Stars(12) + "\r\n\r\n1234567[K]> ");
}

TEST_F(Roles, AttemptsAsksUntilTheLimitIsInRange)
{
    StartKey();
    Open();
    LogIn("loginso", So);
    const std::string ask = "Введіть максимальну кількість неправильних спроб входу Користувача (від 1 до 100): ";
    const std::string retry = "Вказано неправильну кількість спроб. Повторіть ввод\r\n" + ask;
    EXPECT_EQ(Run("attempts"),
              "attempts\r\n\r\nВиконується встановлення максимальної кількості неправильних спроб входу Користувача\r\n\r\n" +
                  ask);
    // 0 and 101 lie just outside the range; the others are a word, an empty line and a negative
    // number. The input is echoed as typed, since it is no password, and each refusal asks again.
    for (const char* bad : {"0", "101", "п'ять", "", "-1"})
        EXPECT_EQ(Run(bad), std::string(bad) + "\r\n\r\n" + retry) << bad;
    // Blanks around the number are accepted: the echo keeps them, the message shows the 5 alone.
    EXPECT_EQ(Run(" 5 "), " 5 \r\n\r\n" + Green("\nВстановлено нову кількість неправильник спроб входу Користувача: 5\n\n") +
                              "1234567[A]> ");
    // Both ends of the range. 100 comes last, and info is checked for it below.
    for (const char* good : {"1", "100"}) {
        Run("attempts");
        EXPECT_EQ(Run(good), std::string(good) + "\r\n\r\n" +
                                 Green(std::string("\nВстановлено нову кількість неправильник спроб входу Користувача: ") +
                                       good + "\n\n") +
                                 "1234567[A]> ");
    }
    // info needs no role, so the limit is read back after the logout.
    Run("logout");
    const std::string info = Run("info");
    EXPECT_NE(info.find("Максимальна кількість неправильних спроб автентифікації 100\r\n"), std::string::npos)
        << PtyProcess::Printable(info);
}

TEST_F(Roles, SecurityOfficerCommandsRefusedByTheKeyWithNoRole)
{
    StartKey();
    Open();
    // Without a role the dialogue still runs to its end; the refusal comes after the confirmation,
    // when the key is asked.
    Run("format");
    Run("abcd");
    EXPECT_EQ(Run("abcd"), Stars(4) + "\r\n" + Red("\nПомилка форматуваня\n") + "1234567[ ]> ");
    // The 5 given next is within the range, so the error is the key's refusal and not the
    // complaint about a wrong number.
    Run("attempts");
    EXPECT_EQ(Run("5"), "5\r\n\r\n" + Red("\nПомилка встановлення максимальної кількості неправильних спроб автентифікації\n") +
                            "1234567[ ]> ");
    // unlock asks nothing, so one line brings both the announcement and the refusal.
    EXPECT_EQ(Run("unlock"), "unlock\r\n\r\nВиконується розблокування Користувача\r\n\r\n" +
                                 Red("\nПомилка розблокування Користувача\n") + "1234567[ ]> ");
}
