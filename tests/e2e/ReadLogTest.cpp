// "readlog" against simulated keys: what the key logs, the table the
// utility prints, in UTC whatever the time zone, and the key's refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <set>
#include <sstream>

#include "tests/e2e/OrvantaSession.h"
#include "tests/support/PcscdTest.h"

using namespace testenv;

namespace {

// The password that goes with the "login" command below; So goes with "loginso".
const std::string User = "12345678";
const std::string So = "87654321";
const std::string Header = "N       Дата       Час      Операція Параметр Сторінка Ід.ключа ";
// The parentheses matter: this gives eight blanks, while braces would make a two-character string.
// Eight is the width of the parameter column and of the page column, so Blank8 stands for either
// one left empty.
const std::string Blank8(8, ' ');

// The lines of a command's output between its header line and the empty
// line after the last row.
std::vector<std::string> Rows(const std::string& out)
{
    std::vector<std::string> rows;
    const std::string head = Header + "\r\n";
    // The line break is part of the match, so the search ends exactly where the first row begins.
    std::size_t at = out.find(head);
    if (at == std::string::npos)
        return rows;
    at += head.size();
    for (;;) {
        const std::size_t end = out.find("\r\n", at);
        // An empty line ends the table. Text with no line break after it, such as the prompt, is
        // never taken for a row.
        if (end == std::string::npos || end == at)
            return rows;
        rows.push_back(out.substr(at, end - at));
        at = end + 2;
    }
}

// "yyyy-mm-dd hh:mm:ss" of every second from first to last, in UTC, by the C library.
std::set<std::string> UtcSeconds(std::time_t first, std::time_t last)
{
    // Both ends are included, so first 10 and last 12 give three texts. A row's time is then
    // checked by looking it up here, with no date parsing.
    std::set<std::string> texts;
    for (std::time_t t = first; t <= last; ++t) {
        std::tm tm{};
        gmtime_r(&t, &tm);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
        texts.insert(text);
    }
    return texts;
}

std::time_t Now()
{
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

int Count(const std::vector<LoggedApdu>& apdus, int opcode)
{
    // The second byte of a command APDU is its instruction code. The size test comes first so that
    // a shorter command is not read past its end, and the comparison adds 0 or 1.
    int n = 0;
    for (const auto& a : apdus)
        n += a.command.size() > 1 && a.command[1] == opcode;
    return n;
}

class ReadLog : public PcscdTest {
protected:
    // Brings up one key with serial number 1234567 and opens it, so a test starts at the prompt
    // "1234567[ ]> ". The tests pass log-seeding options in provision and forced failures in
    // serve. The key is added and the environment started before the utility, and session_ is null
    // until this has run.
    void StartKey(std::vector<std::string> provision = {}, std::vector<std::string> serve = {},
                  PtyProcess::Options options = {})
    {
        Env().AddKey(PcscdEnv::Prefixed("1"), SimKey{1234567, std::move(provision), std::move(serve)});
        Env().Start();
        session_ = std::make_unique<OrvantaSession>(std::move(options));
        ASSERT_TRUE(Run("open").ends_with("1234567[ ]> "));
    }
    std::string Run(std::string_view line, std::chrono::milliseconds timeout = 10s)
    {
        return session_->Run(line, timeout);
    }
    // The command stops at the password question, which ends Run's wait, and the second Run
    // answers it. The prompt alone proves little, since "[ ]> " with no role also ends in "]> ";
    // hence the search for the error word as well.
    void LogIn(const char* command, const std::string& password)
    {
        Run(command);
        const std::string out = Run(password);
        ASSERT_TRUE(out.ends_with("]> ") && out.find("Помилка") == std::string::npos) << PtyProcess::Printable(out);
    }

    std::unique_ptr<OrvantaSession> session_;
};

TEST_F(ReadLog, NeedsAnOpenKeyAndSendsNothingWithout)
{
    // StartKey is not used here because it opens the key. The log mark is taken once the utility
    // is at its prompt, so traffic from its start does not count.
    Env().AddKey(PcscdEnv::Prefixed("1"), SimKey{});
    Env().Start();
    session_ = std::make_unique<OrvantaSession>();
    const auto mark = Env().LogMark();
    EXPECT_EQ(Run("readlog"), "readlog\r\n" + Red("Помилка: КЕ ORVANTA не відкрито\n") + "> ");
    EXPECT_TRUE(Env().Apdus(mark).empty());
}

// The log of logins and a password change, in UTC; the utility runs with
// the machine's zone unset, and in zones fourteen hours east and twelve
// west of UTC.
class ReadLogZones : public ReadLog, public ::testing::WithParamInterface<const char*> {};

TEST_P(ReadLogZones, LoginsAndThePasswordChangeAtTheHostsUtcTime)
{
    PtyProcess::Options options;
    // The empty parameter removes TZ from the environment instead of setting it to an empty text,
    // which is a different setting to the C library.
    if (*GetParam())
        options.env.set.push_back(std::string("TZ=") + GetParam());
    else
        options.env.unset.push_back("TZ");
    StartKey({}, {}, options);
    const std::time_t first = Now();
    LogIn("login", User);
    // passwd asks twice, and both answers are "abcd". Logging in with "abcd" afterwards shows that
    // the change took effect and supplies the third entry.
    Run("passwd");
    Run("abcd");
    ASSERT_NE(Run("abcd").find("змінено"), std::string::npos);
    Run("logout");
    LogIn("login", "abcd");
    const std::string out = Run("readlog");
    const std::time_t last = Now();

    EXPECT_TRUE(out.starts_with("readlog\r\n" + Header + "\r\n")) << PtyProcess::Printable(out);
    EXPECT_TRUE(out.ends_with("\r\n\r\n1234567[K]> ")) << PtyProcess::Printable(out);
    const auto rows = Rows(out);
    // Logout (42) is not logged.
    ASSERT_EQ(rows.size(), 3u) << PtyProcess::Printable(out);
    const char* names[] = {"LOGIN  ", "PASSWD ", "LOGIN  "};
    // Two seconds of slack on either side allow for rounding between the clocks. An hour's zone
    // error still falls far outside the set.
    const auto seconds = UtcSeconds(first - 2, last + 2);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string& row = rows[i];
        // The widths are number 6, colon and blank 2, time 19, blank 1, operation 9, parameter 8
        // and page 8, 53 in all. The time therefore starts at offset 8 and the rest at 27. These
        // rows have no key identifier, which would add nine more characters.
        ASSERT_EQ(row.size(), 6u + 2 + 19 + 1 + 9 + 8 + 8) << row;
        EXPECT_EQ(row.substr(0, 8), "     " + std::to_string(i + 1) + ": ") << row;
        EXPECT_EQ(seconds.count(row.substr(8, 19)), 1u) << row << " is not the host's UTC time";
        EXPECT_EQ(row.substr(27), " " + std::string(names[i]) + "  " + Blank8 + Blank8) << row;
    }
}

// Test names may hold only letters, digits and underscores, which "XYZ-14" and the empty value do
// not satisfy. The names are picked by index, so they must stay in the order of the Values list.
std::string ZoneName(const ::testing::TestParamInfo<const char*>& info)
{
    static const char* const names[] = {"Unset", "East14", "West12", "Kiritimati"};
    return names[info.index];
}

// POSIX zone texts count westward: "XYZ-14" is fourteen hours ahead of UTC and "ABC+12" twelve
// behind.
INSTANTIATE_TEST_SUITE_P(Zones, ReadLogZones, ::testing::Values("", "XYZ-14", "ABC+12", "Pacific/Kiritimati"),
                         ZoneName);

TEST_F(ReadLog, SeededLogOfTwoThousandEntries)
{
    StartKey({"--log-entries", "2000"});
    LogIn("loginso", So);
    const auto mark = Env().LogMark();
    const std::string out = Run("readlog", 120s);
    const auto rows = Rows(out);
    ASSERT_EQ(rows.size(), 2001u) << "the seeded entries and this login";
    // One request for each of the 2001 entries, and a last one that finds the end of the log.
    EXPECT_EQ(Count(Env().Apdus(mark), 162), 2002);
    // Entry i: operation i modulo 13, 61 s apart from 2023-01-01, page i
    // modulo 64, the limit as the parameter of 102, i as the key of 66 to 76.
    EXPECT_EQ(rows[0], "     1: 2023-01-01 00:00:00 INIT CO  " + Blank8 + Blank8);
    EXPECT_EQ(rows[6], "     7: 2023-01-01 00:06:06 IMP KEY  " + Blank8 + "       6 00000006");
    EXPECT_EQ(rows[7], "     8: 2023-01-01 00:07:07 EXP KEY  " + Blank8 + Blank8 + " 00000007");
    EXPECT_EQ(rows[11], "    12: 2023-01-01 00:11:11 SET SP         0C" + Blank8);
    // Here i is 1999: 1999 modulo 13 is 10, and 1999 * 61 s is 121939 s, which is one day and
    // 09:52:19.
    EXPECT_EQ(rows[1999], "  2000: 2023-01-02 09:52:19 INIT SO  " + Blank8 + Blank8);
    EXPECT_TRUE(rows[2000].starts_with("  2001: ")) << rows[2000];
    // This entry carries the time of the real login, so only its number and the text after the
    // time are compared.
    EXPECT_EQ(rows[2000].substr(27), " LOGIN S  " + Blank8 + Blank8);
    EXPECT_TRUE(out.ends_with(rows[2000] + "\r\n\r\n1234567[A]> "));
}

TEST_F(ReadLog, OlderFirmwareShowsEveryEntryOnAKeyAsAKeyGeneration)
{
    // The fields are operation, seconds after 2020-01-01, page, parameter and key.
    // "70:0:9:none:0x1F" thus becomes second 0, page 9, an empty parameter and key 0000001F.
    StartKey({"--fw-minor", "2", "--log-entry", "70:0:9:none:0x1F", "--log-entry", "70:1:9", "--log-entry",
              "72:2:9:none:0x20"});
    LogIn("login", User);
    const auto rows = Rows(Run("readlog"));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], "     1: 2020-01-01 00:00:00 GEN KEY  " + Blank8 + "       9 0000001F");
    // The same operation 70 without a key keeps its own name, and its page 9 is not shown.
    EXPECT_EQ(rows[1], "     2: 2020-01-01 00:00:01 EXP KEY  " + Blank8 + Blank8);
    EXPECT_EQ(rows[2], "     3: 2020-01-01 00:00:02 GEN KEY  " + Blank8 + "       9 00000020");
}

TEST_F(ReadLog, KeyFailingAtTheThirdEntryPrintsTheHeaderAndTheErrorOnly)
{
    // The third request of the log is answered with status 5.
    StartKey({"--log-entries", "5"}, {"--fail", "162:5:1:2"});
    LogIn("login", User);
    const auto mark = Env().LogMark();
    // The two entries read before the failure are not printed. The error text starts with a line
    // feed, so the colour code comes before the empty line.
    EXPECT_EQ(Run("readlog"), "readlog\r\n" + Line(Header) + Red("\nПомилка зчитування журналу\n") + "1234567[K]> ");
    EXPECT_EQ(Count(Env().Apdus(mark), 162), 3);
    // The next reading is whole.
    EXPECT_EQ(Rows(Run("readlog")).size(), 6u);
}

TEST_F(ReadLog, EmptyLogPrintsTheHeaderAndAnEmptyLine)
{
    // The key ends the log at once.
    StartKey({}, {"--fail", "162:97"});
    // This login would normally be an entry itself, so the log can only look empty because the
    // first request is answered with status 97. That status ends the table without an error.
    LogIn("loginso", So);
    EXPECT_EQ(Run("readlog"), "readlog\r\n" + Line(Header) + "\r\n1234567[A]> ");
}

TEST_F(ReadLog, WithNoRoleTheKeyRefuses)
{
    StartKey({"--log-entries", "3"});
    const auto mark = Env().LogMark();
    EXPECT_EQ(Run("readlog"), "readlog\r\n" + Line(Header) + Red("\nПомилка зчитування журналу\n") + "1234567[ ]> ");
    // The one request shows that the refusal comes from the key: the utility asks without checking
    // the role first, and stops at the first refusal.
    EXPECT_EQ(Count(Env().Apdus(mark), 162), 1);
}

}  // namespace
