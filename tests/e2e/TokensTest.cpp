// "list", "open", "close" and "info" against simulated keys.
#include <gtest/gtest.h>

#include <functional>

#include "tests/e2e/OrvantaSession.h"
#include "tests/support/PcscdTest.h"

using namespace testenv;

namespace {

// Drives the utility through a pseudo-terminal and compares its complete output, echo, colours and
// prompt included, with texts built here. A test first describes keys and readers to the
// environment, starts it, and then opens a session whose Run types a line and returns what was
// written in reply. Listing, MechanismLines and the constants assemble the expected texts. Faults
// are made by stopping or restarting a simulator or pcscd between two commands, and where a
// command must not touch a key, the log of APDUs is checked from a mark taken just before it.
const std::string NotFound = Red("Підключених КЕ ORVANTA не знайдено\n");
const std::string BadChoice = Red("Помилка: ваказано неприпустимий порядковий або серійний номер КЕ ORVANTA\n");
// Has no line end, because the cursor stays after the question and the typed answer is echoed on
// the same line.
const std::string Ask = "Введіть порядковий або серійний номер КЕ ORVANTA: ";

// Numbers the lines from 1 in the order given: "2000, серійний номер 1234567" becomes "1: ORVANTA
// 2000, серійний номер 1234567". The blank line at the end belongs to the listing; what follows
// it, a prompt or a question, is added by the caller.
std::string Listing(std::initializer_list<std::string> lines)
{
    std::string out = "\r\nПідключені КЕ ORVANTA:\r\n";
    int i = 1;
    for (const auto& l : lines)
        out += std::to_string(i++) + ": ORVANTA " + l + "\r\n";
    return out + "\r\n";
}

// The session pointer stays empty until StartWith has run or a test has made the session itself,
// so Run and S must not be used before that.
class Tokens : public PcscdTest {
protected:
    // The first list of options describes the key itself, such as its model or login limit. The
    // second holds the options it is served with, which a test can replace by restarting the
    // simulator.
    SimKey Key(std::uint32_t serial, std::vector<std::string> provision = {}, std::vector<std::string> serve = {})
    {
        return SimKey{serial, std::move(provision), std::move(serve)};
    }
    void StartWith(std::initializer_list<SimKey> keys)
    {
        // Readers are named from 1 but addressed from 0, so the first key is shown as 1 in a
        // listing and stopped with StopSim(0).
        int i = 1;
        for (const auto& k : keys)
            Env().AddKey(PcscdEnv::Prefixed(std::to_string(i++)), k);
        Env().Start();
        // The session is made last so that the utility finds pcscd and the readers already
        // running.
        session_ = std::make_unique<OrvantaSession>();
    }
    std::string Run(std::string_view line) { return session_->Run(line); }
    OrvantaSession& S() { return *session_; }

    std::unique_ptr<OrvantaSession> session_;
};

}  // namespace

TEST_F(Tokens, ListWithNoReaderSaysNothingFound)
{
    StartWith({});
    EXPECT_EQ(Run("list"), "list\r\n" + NotFound + "> ");
    EXPECT_EQ(Run("open"), "open\r\n" + NotFound + "> ");
}

TEST_F(Tokens, ListNumbersTheKeysInReaderOrder)
{
    StartWith({Key(1234567, {"--model", "2000"}), Key(7654321, {"--model", "1000"})});
    EXPECT_EQ(Run("list"), "list\r\n" + Listing({"2000, серійний номер 1234567", "1000, серійний номер 7654321"}) + "> ");
}

// Four readers are present, yet the key is listed as number 1: ordinals count the keys shown, not
// the readers. The empty reader leaves a plain error line before the listing, while the two
// readers with other names leave no trace.
TEST_F(Tokens, ListSkipsOtherReadersAndShowsAFailingOnePlain)
{
    Env().AddReader(PcscdEnv::Prefixed("empty"));
    Env().AddKey("brellixomantics orvanta TOKEN 9", Key(1111111));
    Env().AddKey("Unrelated Reader", Key(2222222));
    Env().AddKey(PcscdEnv::Prefixed("1"), Key(3333333, {"--model", "3000"}));
    Env().Start();
    session_ = std::make_unique<OrvantaSession>();
    EXPECT_EQ(Run("list"), "list\r\nNo smart card inserted.\r\n" + Listing({"3000, серійний номер 3333333"}) + "> ");
}

TEST_F(Tokens, ListOnceTheResourceManagerStopsIsThePcscError)
{
    StartWith({Key(1234567)});
    EXPECT_EQ(Run("list"), "list\r\n" + Listing({"2000, серійний номер 1234567"}) + "> ");
    Env().StopPcscd();
    // The context it had is no longer valid and no new one can be made.
    EXPECT_EQ(Run("list"), "list\r\n" + Red("\nService not available.\n") + "> ");
}

TEST_F(Tokens, AStoppedAndRestartedResourceManagerIsFoundAgain)
{
    StartWith({Key(1234567)});
    // A context exists from here on.
    EXPECT_EQ(Run("list"), "list\r\n" + Listing({"2000, серійний номер 1234567"}) + "> ");
    Env().StopPcscd();
    // Even "help", which needs no key, gets the error while pcscd is down.
    EXPECT_EQ(Run("help"), "help\r\n" + Red("\nService not available.\n") + "> ");
    Env().StartPcscd();
    EXPECT_EQ(Run("list"), "list\r\n" + Listing({"2000, серійний номер 1234567"}) + "> ");
    EXPECT_EQ(Run("open"), "open\r\n" + Listing({"2000, серійний номер 1234567"}) + "\r\n1234567[ ]> ");
    // A restart without a command in between likewise.
    Env().RestartPcscd();
    // The key was opened before the restart, yet "close" succeeds and brings back the empty
    // prompt.
    EXPECT_EQ(Run("close"), "close\r\n\r\n> ");
    EXPECT_EQ(Run("open"), "open\r\n" + Listing({"2000, серійний номер 1234567"}) + "\r\n1234567[ ]> ");
}

// The open key's connection belongs to the resource manager that stopped:
// the next command that talks to the key fails with the PC/SC error, and
// "close" and "open" then work without restarting the utility.
TEST_F(Tokens, ARestartedResourceManagerFailsTheOpenKeysNextExchange)
{
    StartWith({Key(1234567)});
    const std::string listing = Listing({"2000, серійний номер 1234567"});
    struct Case {
        const char* name;
        // Typed one after another as separate lines, so an entry can be a command or the answer to
        // the question that the command asks.
        std::vector<std::string> setup;
        std::string command;
        // Lines the command writes before its first exchange (the table's header).
        std::size_t linesBefore = 0;
    } cases[] = {
        {"info, nobody logged in", {}, "info"},
        {"ls as the user", {"login", "12345678"}, "ls", 1},
        {"info as the security officer", {"loginso", "87654321"}, "info"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Opens the key, runs the setup lines and returns the prompt, which is whatever follows
        // the last line end. Taking it from the output spares the table from spelling out how a
        // login changes the prompt. With no setup lines the starting value of out gives the plain
        // prompt of an open key.
        const auto openAndSetUp = [&] {
            EXPECT_EQ(Run("open"), "open\r\n" + listing + "\r\n1234567[ ]> ");
            std::string out = "\r\n1234567[ ]> ";
            for (const std::string& line : c.setup)
                out = Run(line);
            return out.substr(out.rfind("\r\n") + 2);
        };
        const std::string prompt = openAndSetUp();
        // A run without any fault serves as the reference: its beginning is expected again after
        // the restart, and the whole of it once the key has been reopened. The two assertions make
        // sure that it is a good reference, ending in the prompt and free of red text.
        const std::string undisturbed = Run(c.command);
        ASSERT_TRUE(undisturbed.ends_with(prompt)) << undisturbed;
        ASSERT_EQ(undisturbed.find("\x1b[91m"), std::string::npos) << undisturbed;

        // Finds the end of the part written before the failing exchange. With linesBefore 0 that
        // is the echoed command alone, so "info\r\n" gives 6; with 1, as for "ls", the header line
        // is kept too.
        std::size_t cut = 0;
        for (std::size_t line = 0; line <= c.linesBefore; ++line)
            cut = undisturbed.find("\r\n", cut) + 2;

        Env().RestartPcscd();
        EXPECT_EQ(Run(c.command), undisturbed.substr(0, cut) + Red("\nInvalid handle.\n") + prompt);
        EXPECT_EQ(Run("close"), "close\r\n\r\n> ");
        EXPECT_EQ(openAndSetUp(), prompt);
        EXPECT_EQ(Run(c.command), undisturbed);
        // The cases share one session, so the key must be closed for the next "open" to work.
        Run("close");
    }
}

// The first key stays healthy throughout, and the second is restarted with a different fault for
// each case. If the scan drops the second key, one is left and "open" takes it without a question;
// if the scan keeps it, "open" has to ask.
TEST_F(Tokens, KeysThatAnswerTheScanBadly)
{
    StartWith({Key(1234567), Key(7654321)});
    const std::string both = Listing({"2000, серійний номер 1234567", "2000, серійний номер 7654321"});
    const std::string first = Listing({"2000, серійний номер 1234567"});
    struct Case {
        const char* name;
        std::vector<std::string> serve;  // of the second key
        std::string list;
        std::string open;  // what "open" ends with
    } cases[] = {
        // Answers without the 32-byte record: passed over without a word.
        {"short answer", {"--truncate", "16:7"}, first, first + "\r\n1234567[ ]> "},
        {"busy", {"--fail", "16:64"}, first, first + "\r\n1234567[ ]> "},
        // The scan does not check the MAC, the library does.
        {"bad MAC", {"--bad-mac", "16"}, both, both + Ask},
    };
    for (const auto& c : cases) {
        Env().StopSim(1);
        Env().StartSim(1, c.serve);
        EXPECT_EQ(Run("list"), "list\r\n" + c.list + "> ") << c.name;
        EXPECT_EQ(Run("open"), "open\r\n" + c.open) << c.name;
        if (c.open.ends_with(Ask)) {
            // The faulty key was listed as number 2, but choosing it fails when it is opened, and
            // the prompt shows that no key is open.
            EXPECT_EQ(Run("2"), "2\r\n" + Red("\nНе знайдено\n") + "> ") << c.name;
        }
        // In the last case nothing is open here, which is harmless: "close" then writes the same
        // as after a real close.
        Run("close");
    }
}

TEST_F(Tokens, OneKeyOpensWithoutAQuestionAndCloses)
{
    StartWith({Key(1234567)});
    EXPECT_EQ(Run("open"), "open\r\n" + Listing({"2000, серійний номер 1234567"}) + "\r\n1234567[ ]> ");
    // "list" while open lists the open key too and keeps it open.
    EXPECT_EQ(Run("list"), "list\r\n" + Listing({"2000, серійний номер 1234567"}) + "1234567[ ]> ");
    // The mark is taken after the earlier commands, so the log from here on holds just the
    // exchanges caused by the second "open".
    const auto mark = Env().LogMark();
    EXPECT_EQ(Run("open"), "open\r\n" + Red("Помилка: КЕ ORVANTA вже відкрито, спочатку закрийте його\n") + "1234567[ ]> ");
    EXPECT_TRUE(Env().Apdus(mark).empty()) << "\"open\" with a key open must scan nothing";
    EXPECT_EQ(Run("close"), "close\r\n\r\n> ");
    // Closing with nothing open is not an error and gives the same output again.
    EXPECT_EQ(Run("close"), "close\r\n\r\n> ");
}

// Each row opens the question anew and gives one answer. The accepted ordinals have one or two
// characters, so " 1" and "02" work but "  1" does not. The accepted serial numbers have seven, so
// the key 123456 is reached as "0123456", while "123456" is refused. "7777777" has the right form
// but matches no key and therefore gets a different message.
TEST_F(Tokens, ChoiceByOrdinalOrSerialNumber)
{
    StartWith({Key(1234567, {"--model", "2000"}), Key(7654321, {"--model", "1000"}), Key(123456, {"--model", "1500"})});
    const std::string listing = Listing({"2000, серійний номер 1234567", "1000, серійний номер 7654321",
                                         "1500, серійний номер 123456"});
    struct Case {
        const char* typed;
        std::string after;  // what follows the typed line
    } cases[] = {
        {"2", "\r\n7654321[ ]> "},
        {"02", "\r\n7654321[ ]> "},
        {" 1", "\r\n1234567[ ]> "},
        {"0123456", "\r\n123456[ ]> "},
        {"7654321", "\r\n7654321[ ]> "},
        {"  1", BadChoice + "> "},
        {"0", BadChoice + "> "},
        {"4", BadChoice + "> "},
        {"123456", BadChoice + "> "},
        {"x", BadChoice + "> "},
        {"7777777", Red("\nНе знайдено\n") + "> "},
    };
    for (const auto& c : cases) {
        // The output stops at the question and not at a prompt; the next Run supplies the answer.
        EXPECT_EQ(Run("open"), "open\r\n" + listing + Ask) << c.typed;
        EXPECT_EQ(Run(c.typed), std::string(c.typed) + "\r\n" + c.after) << c.typed;
        Run("close");
    }
}

TEST_F(Tokens, CloseAfterTheCardWasPulled)
{
    StartWith({Key(1234567)});
    Run("open");
    Env().StopSim(0);
    // The output is the same as for a key still present, so a vanished card does not keep the
    // utility from closing.
    EXPECT_EQ(Run("close"), "close\r\n\r\n> ");
}

TEST_F(Tokens, ExitWithAKeyOpenEndsCleanly)
{
    StartWith({Key(1234567)});
    Run("open");
    // No prompt follows "exit", so the line is typed on the terminal directly and the end of the
    // process is awaited.
    auto& p = S().Pty();
    const auto mark = p.Mark();
    p.Type("exit");
    // The qualified name is needed because Key alone finds the fixture's member function inside
    // this class.
    p.Press(testenv::Key::Enter);
    const auto status = p.WaitExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->Success()) << status->ToString();
    EXPECT_EQ(p.Since(mark), "exit\r\n\r\n");
}

namespace {

// The %RSA% mark has no line end of its own. The text put in its place brings one, so that leaving
// RSA out does not leave an empty line.
const char* const Mechanisms =
    "Підтримувані криптографічні механізми:\r\n"
    "  ДСТУ 4145 (ЕК М233, М257, М307, М367, M431, B571)\r\n"
    "  ECDSA (ЕК P256, P384, P521)\r\n"
    "%RSA%"
    "  ДСТУ 7624 (Калина-128/128, Калина-128/256, Калина-256/256, Калина-256/512, Калина-512/512)\r\n"
    "  AES (AES-128, AES-192, AES-256)\r\n"
    "  ДСТУ ГОСТ 28147\r\n";

std::string MechanismLines(bool rsa)
{
    std::string m = Mechanisms;
    // The 5 is the length of the mark itself.
    m.replace(m.find("%RSA%"), 5, rsa ? "  RSA (1024, 2048, 4096 біт)\r\n" : "");
    return m;
}

struct InfoCase {
    const char* name;
    std::vector<std::string> provision;
    std::string expected;  // between "info\r\n" and the prompt
};

}  // namespace

TEST_F(Tokens, InfoWithNoKeyOpenIsAPlainLine)
{
    StartWith({Key(1234567)});
    const auto mark = Env().LogMark();
    // Unlike most errors expected here, this message is plain and not red.
    EXPECT_EQ(Run("info"), "info\r\nПомилка: КЕ не відкрито\r\n\r\n> ");
    EXPECT_TRUE(Env().Apdus(mark).empty());
}

TEST_F(Tokens, InfoDisplays)
{
    const std::string head = "Відкрито КЕ ORVANTA 2000, серійний номер 1234567\r\n";
    const std::string selfOk = "Результат самотестування: 00000000 - всі тести успішно пройдені\r\n";
    const std::string sessions = "Максимальна кількість паралельних сесій: 4\r\n";
    // Builds the lines on login attempts, with the empty line before them. The caller states
    // whether the key is blocked instead of having it worked out here; in the table that is so
    // where the used count has reached the limit: 10 of 10, 3 of 3 and 0 of 0.
    auto counters = [](int max, int used, bool blocked) {
        std::string s = "\r\nМаксимальна кількість неправильних спроб автентифікації " + std::to_string(max) +
                        "\r\nВикористана кількість неправильних спроб автентифікації " + std::to_string(used) + "\r\n";
        if (blocked)
            s += Red("Увага! Каристувача заблоковано");
        return s;
    };
    // 64 pages, 5 of them free: the free figure is 10.
    std::vector<std::string> fivePagesFree = {"--pages", "8", "--page", "0:public", "--page", "1:public", "--page",
                                              "2:private"};
    // Sizes in the output are twice the page counts: a memory size of 64 shows as 128 кБ and 32 as
    // 64 кБ. The free figure comes from the page map, where 3 of 8 pages are taken, leaving 5 and
    // so 10 кБ whatever the memory size. Options left out fall back to defaults, seen in the texts
    // as model 2000 and minor version 3. A login limit of 255 hides the counters, which keeps them
    // out of the cases about other lines.
    InfoCase cases[] = {
        {"firmware 7 has no memory and mechanism lines",
         {"--fw-major", "7", "--fw-minor", "2", "--login-limit", "255"},
         head + "Версія мікропрограми: 7.2\r\n" + selfOk + sessions + "\r\n"},
        {"firmware 8, model 2000: memory, mechanisms with RSA",
         [&] {
             // Works on a copy, since the same page layout is the base of two later cases.
             auto v = fivePagesFree;
             v.insert(v.end(), {"--fw-major", "8", "--fw-minor", "3", "--memory-size", "64", "--login-limit", "255"});
             return v;
         }(),
         head + "Версія мікропрограми: 8.3\r\n" + selfOk + sessions + "Обсяг пам'яті: 128 кБ, з них вільно: 10кБ\r\n\r\n" +
             MechanismLines(true) + "\r\n"},
        {"model 1999 has no RSA line",
         {"--model", "1999", "--fw-major", "9", "--pages", "4", "--page", "0:public", "--page", "1:public", "--page",
          "2:public", "--page", "3:public", "--login-limit", "255"},
         "Відкрито КЕ ORVANTA 1999, серійний номер 1234567\r\nВерсія мікропрограми: 9.3\r\n" + selfOk + sessions +
             "Обсяг пам'яті: 128 кБ, з них вільно: 0кБ\r\n\r\n" + MechanismLines(false) + "\r\n"},
        {"a failed self-test is red",
         {"--fw-major", "7", "--self-test", "0x1A", "--login-limit", "255"},
         head + "Версія мікропрограми: 7.3\r\n" + Red("Увага! Результат самотестування: 0000001A - помилка") +
             sessions + "\r\n"},
        {"limit 10 with 9 used",
         {"--fw-major", "7", "--login-limit", "10", "--used-logins", "9"},
         head + "Версія мікропрограми: 7.3\r\n" + selfOk + sessions + counters(10, 9, false) + "\r\n"},
        {"limit 10 with 10 used",
         {"--fw-major", "7", "--login-limit", "10", "--used-logins", "10"},
         head + "Версія мікропрограми: 7.3\r\n" + selfOk + sessions + counters(10, 10, true) + "\r\n"},
        {"limit 0 is always blocked",
         {"--fw-major", "7", "--login-limit", "0", "--used-logins", "0"},
         head + "Версія мікропрограми: 7.3\r\n" + selfOk + sessions + counters(0, 0, true) + "\r\n"},
        {"firmware 9, model 3000, with the counters",
         [&] {
             auto v = fivePagesFree;
             v.insert(v.end(), {"--model", "3000", "--fw-major", "9", "--fw-minor", "1", "--memory-size", "64",
                                "--login-limit", "10", "--used-logins", "2"});
             return v;
         }(),
         "Відкрито КЕ ORVANTA 3000, серійний номер 1234567\r\nВерсія мікропрограми: 9.1\r\n" + selfOk + sessions +
             "Обсяг пам'яті: 128 кБ, з них вільно: 10кБ\r\n\r\n" + MechanismLines(true) + counters(10, 2, false) +
             "\r\n"},
        {"firmware 8, model 4000, blocked",
         [&] {
             auto v = fivePagesFree;
             v.insert(v.end(), {"--model", "4000", "--fw-major", "8", "--memory-size", "32", "--login-limit", "3",
                                "--used-logins", "3"});
             return v;
         }(),
         "Відкрито КЕ ORVANTA 4000, серійний номер 1234567\r\nВерсія мікропрограми: 8.3\r\n" + selfOk + sessions +
             "Обсяг пам'яті: 64 кБ, з них вільно: 10кБ\r\n\r\n" + MechanismLines(true) + counters(3, 3, true) +
             "\r\n"},
        {"limit 255 shows no counters",
         {"--fw-major", "7", "--login-limit", "255", "--used-logins", "200"},
         head + "Версія мікропрограми: 7.3\r\n" + selfOk + sessions + "\r\n"},
    };
    for (auto& c : cases) {
        // The keys all carry the same serial number, so the case name in the reader's name is what
        // tells them apart.
        Env().AddKey(PcscdEnv::Prefixed(c.name), Key(1234567, c.provision));
    }
    Env().Start();
    session_ = std::make_unique<OrvantaSession>();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Keys were added in table order, so i is also the reader's index. The "open" below
        // answers no question, which works only if a single key can be seen.
        OnlyCard(Env(), i);
        Run("open");
        EXPECT_EQ(Run("info"), "info\r\n" + cases[i].expected + "1234567[ ]> ") << cases[i].name;
        // Leaves no key open, so that the next case can open its own.
        Run("close");
    }
}

// Output is written as the data arrives, so the lines before the failing exchange must still
// appear. Firmware 8 is chosen because firmware 7 shows no memory line and would not reach the
// failure.
TEST_F(Tokens, InfoStopsAtAFailingMemoryMap)
{
    StartWith({Key(1234567, {"--fw-major", "8", "--login-limit", "255"}, {"--fail", "18:0x33"})});
    Run("open");
    const std::string out = Run("info");
    EXPECT_TRUE(out.starts_with("info\r\nВідкрито КЕ ORVANTA 2000, серійний номер 1234567\r\n")) << PtyProcess::Printable(out);
    // The red error follows directly on the line about sessions, the last one before the memory
    // size.
    EXPECT_NE(out.find("Максимальна кількість паралельних сесій: 4\r\n\x1b[91m\r\n"), std::string::npos)
        << PtyProcess::Printable(out);
    EXPECT_EQ(out.find("Обсяг"), std::string::npos);
}

TEST_F(Tokens, ARemovedCardOrAStoppedResourceManagerIsAnErrorAndTheKeyCanBeClosed)
{
    StartWith({Key(1234567), Key(7654321)});
    struct Case {
        const char* name;
        std::function<void(PcscdEnv&)> fault;
        std::function<void(PcscdEnv&)> mend;
        // The two faults differ here. With the card pulled, "close" works at once; with pcscd
        // stopped it is refused and the key stays open until pcscd is back.
        std::string closeWhileFaulty;
    } cases[] = {
        {"card pulled", [](PcscdEnv& e) { e.StopSim(0); }, [](PcscdEnv& e) { e.StartSim(0); }, "close\r\n\r\n> "},
        // No command runs without a context, "close" included.
        {"pcscd stopped", [](PcscdEnv& e) { e.StopPcscd(); }, [](PcscdEnv& e) { e.StartPcscd(); },
         "close\r\n" + Red("\nService not available.\n") + "1234567[ ]> "},
    };
    for (const auto& c : cases) {
        Run("open");
        // Two keys are present, so "open" asks and the answer 1 selects the first, the one whose
        // simulator is stopped in the first case.
        ASSERT_TRUE(Run("1").ends_with("1234567[ ]> ")) << c.name;
        c.fault(Env());
        const std::string out = Run("info");
        // pcsc-lite's description in red between empty lines; the key stays open.
        EXPECT_TRUE(out.starts_with("info\r\n\x1b[91m\r\n")) << c.name << PtyProcess::Printable(out);
        // The colour is reset just before the prompt, and the serial number in the prompt shows
        // that the key still counts as open.
        EXPECT_TRUE(out.ends_with("\r\n\r\n\x1b[0m1234567[ ]> ")) << c.name << PtyProcess::Printable(out);
        EXPECT_EQ(Run("close"), c.closeWhileFaulty) << c.name;
        c.mend(Env());
        // After the pulled card this closes nothing, as the key is closed already; after the pcscd
        // fault it is the close that takes effect. The output is the same for both.
        EXPECT_EQ(Run("close"), "close\r\n\r\n> ") << c.name;
    }
}
