// The object table ("ls") as the operator sees it, against simulated keys:
// the demo's first key in every login state, a key with nothing to show, and
// a key whose key record is refused.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/DemoObjects.h"
#include "tests/e2e/OrvantaSession.h"
#include "tests/support/PcscdTest.h"
#include "tests/support/FileText.h"

#include <fstream>
#include <sstream>

using namespace testenv;

namespace {

// Drives the utility against one simulated key and compares what ls prints with expected text
// padded to the table's column widths. A test first calls StartKey, which brings up the key, pcscd
// and then the session that the other helpers type into, and goes on to Open and LogIn as far as
// its case needs. Expected identifiers come from the key's state file, so they follow the key that
// was provisioned. Where the traffic matters, a log mark taken before ls lets Exchanges count the
// requests that one listing cost.
std::string B(std::size_t n) { return std::string(n, ' '); }

// The columns are 37, 5, 9, 20, 27 and 16 characters wide, and every expected row must fill the
// same widths. For example " 1: readme.txt" is 14 characters, so B(23) brings it to 37. Count
// characters, not bytes: a Cyrillic letter takes two bytes in UTF-8.
const std::string Header = "ID  Назва" + B(28) + "Тип  Атрибути Розмір/параметри" + B(4) + "Ідентифікатор ключа" +
                           B(8) + "Додаток" + B(9);

class Objects : public PcscdTest {
protected:
    // The provision arguments describe what the key stores, the serve arguments how it behaves
    // while answering.
    void StartKey(std::vector<std::string> provision, std::vector<std::string> serve = {})
    {
        provision.insert(provision.end(), {"--model", "2000"});
        Env().AddKey(PcscdEnv::Prefixed("1"), SimKey{1234567, std::move(provision), std::move(serve)});
        Env().Start();
        session_ = std::make_unique<OrvantaSession>();
    }
    std::string Run(std::string_view line) { return session_->Run(line); }
    // A failed ASSERT here or in LogIn returns from the helper only, and the calling test runs on.
    void Open() { ASSERT_TRUE(Run("open").ends_with("1234567[ ]> ")); }
    void LogIn(const char* command, const char* password, const char* prompt)
    {
        ASSERT_TRUE(Run(command).ends_with(": "));
        ASSERT_TRUE(Run(password).ends_with(prompt));
    }
    // The identifier cell of the key on a page, from the key's state file.
    std::string IdCell(std::size_t page)
    {
        // The page is hex text, two digits to a byte: digits 8-9 hold the length, byte 4, and the
        // identifier is read from digit 16, byte 8. The table shows its first 12 bytes as 24
        // digits, and ".. " fills the cell to 27.
        const std::string data = nlohmann::json::parse(FileText(Env().StateFile(0)))["pages"][page]["data"];
        const std::size_t length = std::stoul(data.substr(8, 2), nullptr, 16);
        EXPECT_EQ(length, 20u);
        return data.substr(16, 24) + ".. ";
    }
    std::size_t Exchanges(std::size_t mark) { return Env().Apdus(mark).size(); }

    std::unique_ptr<OrvantaSession> session_;
};

TEST_F(Objects, LsNeedsAnOpenKey)
{
    StartKey({});
    EXPECT_EQ(Run("ls"), "ls\r\n" + Red("Помилка: КЕ ORVANTA не відкрито\n") + "> ");
}

TEST_F(Objects, AKeyWithNothingToShow)
{
    // A private file only: none of it is listed without the user.
    StartKey({"--page", "63:private:8:63:300", "--page", "62:private:8:63:10"});
    Open();
    const std::string empty = Line(Header) + Line("");
    auto mark = Env().LogMark();
    EXPECT_EQ(Run("ls"), "ls\r\n" + empty + "1234567[ ]> ");
    EXPECT_EQ(Exchanges(mark), 1u) << "the map alone";
    // The administrator's login changes the prompt but must not reveal the private file either.
    LogIn("loginso", "87654321", "1234567[A]> ");
    EXPECT_EQ(Run("ls"), "ls\r\n" + empty + "1234567[A]> ");
}

TEST_F(Objects, TheDemoKeyBeforeAndAfterLogin)
{
    StartKey(DemoObjects());
    Open();
    const std::string readme = Line(" 1: readme.txt" + B(23) + "дані " + B(9) + "87 байт" + B(13) + B(27) + B(16));
    const std::string aes =
        Line(" 2: Шифрування" + B(23) + "ключ " + B(9) + "AES-256" + B(13) + IdCell(2) + B(16));
    const std::string login =
        Line(" 3: Вхід" + B(29) + "ключ " + "*    " + B(4) + "ECDSA, ЕК P256" + B(6) + IdCell(1) + "demo" + B(12));
    const std::string signing =
        Line(" 4: Підпис" + B(27) + "ключ " + "* e  " + B(4) + "ECDSA, ЕК P256" + B(6) + IdCell(0) + "demo" + B(12));
    // The two rows visible without the user; the login and signing keys must stay out of it, for
    // the administrator too.
    const std::string publicOnly = "ls\r\n" + Line(Header) + readme + aes + Line("");

    auto mark = Env().LogMark();
    EXPECT_EQ(Run("ls"), publicOnly + "1234567[ ]> ");
    EXPECT_EQ(Exchanges(mark), 3u) << "the map, the file's first page, the AES key's record";

    LogIn("loginso", "87654321", "1234567[A]> ");
    EXPECT_EQ(Run("ls"), publicOnly + "1234567[A]> ");
    ASSERT_TRUE(Run("logout").ends_with("1234567[ ]> "));

    LogIn("login", "12345678", "1234567[K]> ");
    mark = Env().LogMark();
    EXPECT_EQ(Run("ls"), "ls\r\n" + Line(Header) + readme + aes + login + signing + Line("") + "1234567[K]> ");
    // The three requests from before the login, and one record for each of the two keys that now
    // appear.
    EXPECT_EQ(Exchanges(mark), 5u);
}

TEST_F(Objects, ARefusedKeyRecordEndsTheTableAfterItsHeader)
{
    StartKey(DemoObjects(), {"--fail", "80:106:1"});
    Open();
    LogIn("login", "12345678", "1234567[K]> ");
    // Page 2 is the AES key, second in the table, yet the readme row before it is missing too: no
    // row is printed once a record fails. The prompt keeps its K, so the refusal does not end the
    // login.
    EXPECT_EQ(Run("ls"), "ls\r\n" + Line(Header) +
                             Red("\nПомилка отримання інформації про ключ на сторінці 2\n") + "1234567[K]> ");
    // Nothing is left behind: the next listing is whole.
    const std::string again = Run("ls");
    EXPECT_TRUE(again.starts_with("ls\r\n" + Line(Header) + " 1: readme.txt" + B(23) + "дані ")) << again;
    EXPECT_TRUE(again.ends_with(Line("") + "1234567[K]> ")) << again;
    // The signing key is the last row, so finding it shows that the listing got past the record
    // refused before.
    EXPECT_NE(again.find(" 4: Підпис"), std::string::npos);
}

}  // namespace
