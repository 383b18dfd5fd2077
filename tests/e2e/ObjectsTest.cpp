// The object table ("ls") as the operator sees it, against simulated keys:
// the demo's first key in every login state, a key with nothing to show, and
// a key whose key record is refused.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/DemoObjects.h"
#include "tests/e2e/OrvantaSession.h"
#include "tests/support/FileText.h"
#include "tests/support/Hex.h"
#include "tests/support/PcscdTest.h"

#include <fstream>
#include <iomanip>
#include <sstream>

using namespace testenv;

namespace {

// Pads the expected rows with n spaces, so that each cell ends where its column does.
std::string B(std::size_t n) { return std::string(n, ' '); }

// Two uppercase hex digits for each byte, so the result is twice as long as the input and zero
// bytes inside it count too.
std::string HexOf(std::string_view bytes)
{
    std::ostringstream out;
    // The loop variable is unsigned because a plain char above 0x7F could turn into a negative int
    // and print as FFFFFF9B instead of 9B. The width is set again for each byte, since a stream
    // drops it after one output.
    for (unsigned char c : bytes)
        out << std::uppercase << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(c);
    return out.str();
}

// A public data object on one page, linked to itself: its object header
// (no identifier) and the data.
std::string DataPage(int page, std::string_view label, std::string_view application, std::string_view data)
{
    // The three lengths are single bytes, so data is limited to 255 bytes here. The label has
    // bytes 40 to 71 and the application 72 to 103, 32 each. A longer label would run into the
    // application's place, and a longer application would lengthen the header and shift the data
    // behind it.
    std::string header(104, '\0');
    header[0] = header[1] = header[7] = '\xFF';
    header[2] = static_cast<char>(data.size());
    header[5] = static_cast<char>(label.size());
    header[6] = static_cast<char>(application.size());
    header.replace(40, label.size(), label);
    header.replace(72, application.size(), application);
    const std::string p = std::to_string(page);
    // With page 63 and data "x" this gives "63:public:8:63::", 208 hex digits of header and then
    // "78".
    return p + ":public:8:" + p + "::" + HexOf(header) + HexOf(data);
}

// Column widths in characters, not UTF-8 bytes: 4 for the ID, 33 name, 5 type, 9 attributes, 20
// size or parameters, 27 key identifier, 16 application. Expected rows must fill the same widths:
// "readme.txt" is 10 characters and takes 23 spaces.
const std::string Header = "ID  Назва" + B(28) + "Тип  Атрибути Розмір/параметри" + B(4) + "Ідентифікатор ключа" +
                           B(8) + "Додаток" + B(9);

// Each test calls StartKey first, since Run uses the session made there. The helpers that assert
// return void, and a failed assertion in them leaves only the helper: the test itself goes on.
class Objects : public PcscdTest {
protected:
    void StartKey(std::vector<std::string> provision, std::vector<std::string> serve = {})
    {
        provision.insert(provision.end(), {"--model", "2000"});
        Env().AddKey(PcscdEnv::Prefixed("1"), SimKey{1234567, std::move(provision), std::move(serve)});
        Env().Start();
        session_ = std::make_unique<OrvantaSession>();
    }
    std::string Run(std::string_view line) { return session_->Run(line); }
    void Open() { ASSERT_TRUE(Run("open").ends_with("1234567[ ]> ")); }
    void LogIn(const char* command, const char* password, const char* prompt)
    {
        ASSERT_TRUE(Run(command).ends_with(": "));
        ASSERT_TRUE(Run(password).ends_with(prompt));
    }
    // The identifier cell of the key on a page, from the key's state file.
    std::string IdCell(std::size_t page)
    {
        // Two hex digits make a byte, so digits 8 and 9 are byte 4, the length. The cell shows 12
        // bytes from byte 8 on as 24 digits, and ".. " brings it to the column's 27 characters.
        const std::string data = nlohmann::json::parse(FileText(Env().StateFile(0)))["pages"][page]["data"];
        EXPECT_EQ(Hex(data.substr(8, 2)), Bytes{20}) << "the identifier's length";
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
    // The administrator's login below changes the prompt but not the table: private files stay
    // hidden from that role too.
    EXPECT_EQ(Run("ls"), "ls\r\n" + empty + "1234567[ ]> ");
    EXPECT_EQ(Exchanges(mark), 1u) << "the map alone";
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
    // The private keys follow the public rows, so the public rows keep numbers 1 and 2 whether or
    // not the user is logged in. The keys of pages 2, 1 and 0 appear in that order.
    const std::string login =
        Line(" 3: Вхід" + B(29) + "ключ " + "*    " + B(4) + "ECDSA, ЕК P256" + B(6) + IdCell(1) + "demo" + B(12));
    const std::string signing =
        Line(" 4: Підпис" + B(27) + "ключ " + "* e  " + B(4) + "ECDSA, ЕК P256" + B(6) + IdCell(0) + "demo" + B(12));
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
    // The three exchanges of the public listing and one more for each of the two private keys.
    EXPECT_EQ(Exchanges(mark), 5u);
}

TEST_F(Objects, ARefusedKeyRecordEndsTheTableAfterItsHeader)
{
    StartKey(DemoObjects(), {"--fail", "80:106:1"});
    Open();
    LogIn("login", "12345678", "1234567[K]> ");
    // Page 2 holds the AES key, the table's second row. The readme.txt row before it is missing as
    // well: a failure leaves the header alone, not a partial table.
    EXPECT_EQ(Run("ls"), "ls\r\n" + Line(Header) +
                             Red("\nПомилка отримання інформації про ключ на сторінці 2\n") + "1234567[K]> ");
    // Nothing is left behind: the next listing is whole.
    const std::string again = Run("ls");
    EXPECT_TRUE(again.starts_with("ls\r\n" + Line(Header) + " 1: readme.txt" + B(23) + "дані ")) << again;
    EXPECT_TRUE(again.ends_with(Line("") + "1234567[K]> ")) << again;
    EXPECT_NE(again.find(" 4: Підпис"), std::string::npos);
}

// Whoever may write a public object chooses its name: nothing of it steers
// the terminal of the next operator, in the table or in a success line.
TEST_F(Objects, ControlsInNamesReachTheScreenAsReplacementCharacters)
{
    // A window title sequence ended by BEL, then the sequence that clears the screen.
    const std::string title = "\x1B]0;owned\x07\x1B[2J";
    // The length is given because the text ends in a NUL, which a plain literal would lose: 1 + 10
    // + 3 = 14 bytes.
    const std::string clipboard = std::string("\x1B]52;c;aGk=\x07\n\0", 14);
    // U+009B, the one-character form of ESC [, then U+0085 and DEL. The literal is split because
    // "\x9B2" would be read as one longer hex escape.
    const std::string c1 = "\xC2\x9B" "2J\xC2\x85\x7F";
    // A right-to-left override and a pair of isolate marks: no control codes, yet they reorder the
    // text shown around them.
    const std::string bidi = "\xE2\x80\xAE" "cba\xE2\x81\xA6\xE2\x81\xA9";
    StartKey({"--page", DataPage(63, title, clipboard, "x"), "--key",
              "5:11,access=public,label-hex=" + HexOf(c1) + ",app-hex=" + HexOf(bidi)});
    Open();
    LogIn("login", "12345678", "1234567[K]> ");
    // U+FFFD in UTF-8. One stands for each character replaced, not for each byte: the two bytes of
    // U+009B become a single mark, so the padding counts it as one column.
    const std::string R = "\xEF\xBF\xBD";
    const std::string shownTitle = R + "]0;owned" + R + R + "[2J";
    const std::string shownC1 = R + "2J" + R + R;
    const std::string table =
        Line(Header) +
        Line(" 1: " + shownTitle + B(19) + "дані " + B(9) + "1 байт" + B(14) + B(27) + R + "]52;c;aGk=" + R + R + R +
             B(2)) +
        Line(" 2: " + shownC1 + B(28) + "ключ " + B(9) + "AES-256" + B(13) + IdCell(5) + R + "cba" + R + R + B(10)) +
        Line("");
    EXPECT_EQ(Run("ls"), "ls\r\n" + table + "1234567[K]> ");

    const std::string path = Env().Dir() + "/exported";
    // Both export and rm print the table again before asking, and the ID typed is the row number
    // in it.
    EXPECT_EQ(Run("export"), "export\r\n" + table + "\r\nВведіть ID об'єкту для експорту: ");
    EXPECT_EQ(Run("1"), "1\r\nВведіть шлях та ім'я файлу для збереження (по замовчанню - ID файлу): ");
    EXPECT_EQ(Run(path), path + "\r\n" +
                             Green("Об'єкт ID:1, назва: " + shownTitle + " збережено у файл " + path + "\n") +
                             "1234567[K]> ");
    // Only the shown name is altered; the exported data is the object's single byte.
    EXPECT_EQ(FileText(path), "x");

    EXPECT_EQ(Run("rm"), "rm\r\n" + table + "Введіть ID об'єкту для видалення: ");
    EXPECT_EQ(Run("2"), "2\r\n" + Green("Об'єкт ID:2, назва: " + shownC1 + " видалено\n") + "1234567[K]> ");
}

}  // namespace
