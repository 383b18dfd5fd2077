// A key failing at each exchange of every command that makes more than one:
// the command is first run whole to count its frames and to see what it
// leaves on the key; then, for each of its exchanges in turn, the same
// session from the same state file with the key pulled at that exchange, or
// answering garbage there (the key did the work, the host cannot read the
// answer). Each time: the error in red and the prompt back, the second key
// of "export" released, the state file still loading, and a fresh open lists
// what was there before or what the whole command leaves, nothing between;
// but for "import" and "rm", which write and erase a file page by page with
// no undo: there the pages the cut leaves are listed, and removing them
// gives the state before the import or after the removal.
#include <gtest/gtest.h>

#include "tests/e2e/OrvantaSession.h"
#include "tests/e2e/ReaderHold.h"
#include "tests/e2e/UtilityTest.h"

#include "token/HsmException.h"
#include "tests/support/FileText.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

using namespace testenv;

namespace {

constexpr std::uint32_t First = 1234567;
constexpr std::uint32_t Second = 7654321;

// The first key: an exportable ECDSA key and its public key, an ECDSA key
// that cannot leave the key (the one it attests), a short log, and (written
// by the test) a data file of two pages. Rows with the user logged in: 1 the
// file, 2 the public key, 3 the exportable key, 4 the other.
const std::vector<std::string> FirstKey = {"--model", "2000", "--key", "1:1,flags=0x10,label=Підпис,app=demo,pub=40",
                                           "--key", "0:1,label=Вхід", "--log-entries", "3"};

struct Case {
    std::string name;
    // Typed after "open" (and the choice of key) at the first prompt.
    std::vector<std::string> setup;
    // The command and its answers; the answers left once the command has
    // ended (the prompt is back) are not typed.
    std::vector<std::string> dialogue;
    // The reader whose key fails.
    std::size_t pulled = 0;
    // The prompt once the command has failed; empty: the one before it.
    std::string promptAfter = {};
    // Passwords the user may have once the command has run.
    std::vector<std::string> passwords = {"12345678"};
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

enum class Fault { Pulled, Garbage };

std::string FaultName(Fault f) { return f == Fault::Pulled ? "pulled" : "garbage"; }
void PrintTo(Fault f, std::ostream* os) { *os << FaultName(f); }

using Row = std::tuple<std::string, int, std::uint32_t, std::vector<std::uint8_t>>;

// The commands that write or erase a file of more than one page.
bool PageByPage(const Case& c) { return c.dialogue[0] == "import" || c.dialogue[0] == "rm"; }

Row RowOf(const HsmFileInfo& f) { return {f.Label, static_cast<int>(f.Type), f.Size, f.Pages}; }

const std::string UserPw = "12345678";
const std::string SoPw = "87654321";
const std::vector<std::string> AsUser = {"login", UserPw};
const std::vector<std::string> AsSo = {"loginso", SoPw};

std::vector<Case> Cases()
{
    return {
        {"login", {}, {"login", UserPw}, 0, "1234567[ ]> "},
        {"loginso", {}, {"loginso", SoPw}, 0, "1234567[ ]> "},
        {"passwd", AsUser, {"passwd", "abcd", "abcd"}, 0, "", {UserPw, "abcd"}},
        {"format", AsSo, {"format", "nova", "nova"}, 0, "", {UserPw, "nova"}},
        {"info", AsUser, {"info"}},
        {"ls", AsUser, {"ls"}},
        {"import", AsUser, {"import", "import.bin", "Дані", "", "no"}},
        {"rm", AsUser, {"rm", "1"}},
        {"export to a file", AsUser, {"export", "1", "out.bin"}},
        {"export to the same key", AsUser, {"export", "3", "1", "Копія", "e"}},
        {"export to another key, source", AsUser, {"export", "3", "2", UserPw, "Копія", "e"}},
        {"export to another key, destination", AsUser, {"export", "3", "2", UserPw, "Копія", "e"}, 1},
        {"pka", AsUser, {"pka", "2", "att.bin"}},
        {"readlog", AsUser, {"readlog"}},
    };
}

class FaultTable : public e2e::UtilityTest, public ::testing::WithParamInterface<std::tuple<Case, Fault>> {
protected:
    void StartKeys()
    {
        Env().AddKey(PcscdEnv::Prefixed("1"), SimKey{First, FirstKey, {}});
        Env().AddKey(PcscdEnv::Prefixed("2"), SimKey{Second, {"--model", "2000"}, {}});
        Start();
        WorkIn(Env().Dir());
        std::vector<std::uint8_t> data(2500);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::uint8_t>(i * 13);
        std::ofstream("import.bin", std::ios::binary).write(reinterpret_cast<const char*>(data.data()), 2500);
        {
            auto token = Open(First);
            token->OpenSession(true, false);
            token->Login(UserPw);
            token->WriteFile("", "Файл", "", false, HsmFileType::Data, std::vector<std::uint8_t>(data.begin(), data.begin() + 2100));
            token->Logout();
        }
        for (std::size_t i = 0; i < 2; ++i) {
            Env().StopSim(i);
            std::filesystem::copy_file(Env().StateFile(i), Pristine(i), std::filesystem::copy_options::overwrite_existing);
        }
    }

    std::string Pristine(std::size_t i) const { return Env().Dir() + "/pristine-" + std::to_string(i) + ".state"; }
    PcscdEnv& Env() const { return const_cast<FaultTable*>(this)->KeyObjectTest::Env(); }

    // Both keys back in their first state, the pulled one served with switches.
    void Reset(std::size_t pulled, std::vector<std::string> serve)
    {
        session_.reset();
        for (std::size_t i = 0; i < 2; ++i) {
            // A restart waits for pcscd to see the card go and come back; a
            // key that has only answered the scan is left as it is.
            if (i != pulled && Untouched(i))
                continue;
            if (Env().SimRunning(i))
                Env().StopSim(i);
            std::filesystem::copy_file(Pristine(i), Env().StateFile(i), std::filesystem::copy_options::overwrite_existing);
            logMark_[i] = Env().SimLog(i).size();
            Env().StartSim(i, i == pulled ? serve : std::vector<std::string>{});
        }
    }

    // Running since the last start on its first state, with nothing asked
    // of it but the scan's information request (no device session).
    bool Untouched(std::size_t index) const
    {
        if (!Env().SimRunning(index) || FileText(Env().StateFile(index)) != FileText(Pristine(index)))
            return false;
        const std::string log = Env().SimLog(index).substr(logMark_[index]);
        const std::string frame = "orvanta-sim: op ";
        const std::string scan = "16 session 0000 ";
        for (std::size_t at = log.find(frame); at != std::string::npos; at = log.find(frame, at + 1))
            if (log.compare(at + frame.size(), scan.size(), scan) != 0)
                return false;
        return true;
    }

    std::size_t Frames(std::size_t index) const
    {
        // The log runs on across starts: this start's part.
        const std::string log = Env().SimLog(index).substr(logMark_[index]);
        std::size_t n = 0;
        for (std::size_t at = log.find("orvanta-sim: op "); at != std::string::npos; at = log.find("orvanta-sim: op ", at + 1))
            ++n;
        return n;
    }

    // The frame line of the answer spoilt since the last start ("op 16
    // session 0000 ..."); empty when none was.
    std::string SpoiltFrame(std::size_t index) const
    {
        const std::string log = Env().SimLog(index).substr(logMark_[index]);
        const std::size_t end = log.find(", garbage\n");
        if (end == std::string::npos)
            return {};
        const std::string tag = "orvanta-sim: ";
        const std::size_t at = log.rfind(tag, end);
        return log.substr(at + tag.size(), end - at - tag.size());
    }

    // The utility with the first key open and the setup typed; its prompt.
    std::string Prepare(const Case& c)
    {
        session_ = std::make_unique<OrvantaSession>();
        session_->Run("open");
        std::string out = session_->Run("1");
        for (const std::string& line : c.setup)
            out = session_->Run(line);
        return out;
    }

    // Types the dialogue until the prompt is back; what the command wrote.
    std::string Dialogue(const Case& c)
    {
        std::string all;
        for (const std::string& line : c.dialogue) {
            const std::string out = session_->Run(line);
            all += out;
            if (!out.ends_with(": "))
                break;
        }
        return all;
    }

    // The key opened with the user logged in.
    std::unique_ptr<OrvantaToken> LogIn(std::uint32_t serial, const std::string& password)
    {
        // A card just put back may still be powering up in pcscd.
        std::unique_ptr<OrvantaToken> token;
        for (int tries = 0; !token; ++tries) {
            try {
                token = Open(serial);
            } catch (const HsmException&) {
                if (tries == 20)
                    throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }
        token->OpenSession(true, false);
        token->Login(password);
        return token;
    }

    std::set<Row> Listing(std::uint32_t serial, const std::vector<std::string>& passwords)
    {
        std::string failure;
        for (const std::string& pw : passwords) {
            try {
                auto token = LogIn(serial, pw);
                std::set<Row> rows;
                for (const HsmFileInfo& f : token->ListFiles())
                    rows.insert(RowOf(f));
                token->Logout();
                return rows;
            } catch (const HsmException& e) {
                failure += pw + ": " + e.what() + " (" + std::to_string(e.Code) + "); ";
            }
        }
        ADD_FAILURE() << "no password opens key " << serial << ": " << failure;
        return {};
    }

    // A file stored or erased page by page and cut short leaves part of it:
    // the object with the pages written so far (its read refused), or the
    // pages the erasure did not reach. What is listed beside the objects the
    // command does not touch is made of that object's pages, and removing
    // it gives the state before the import, or the one after the removal.
    void ExpectTheRestRemovable(std::uint32_t serial, const std::set<Row>& before, const std::set<Row>& after,
                                bool import)
    {
        const std::set<Row>& kept = import ? before : after;
        const std::set<Row>& touched = import ? after : before;
        std::vector<Row> object;
        std::set_difference(touched.begin(), touched.end(), kept.begin(), kept.end(), std::back_inserter(object));
        ASSERT_EQ(object.size(), 1u) << "the command stores or erases one object";
        const auto& pages = std::get<3>(object[0]);

        auto token = LogIn(serial, UserPw);
        const std::vector<HsmFileInfo> listed = token->ListFiles();
        std::set<Row> now;
        for (const HsmFileInfo& f : listed)
            now.insert(RowOf(f));
        if (now == before || now == after)
            return;
        ++partsLeft_;
        for (const HsmFileInfo& f : listed) {
            const Row row = RowOf(f);
            if (kept.contains(row))
                continue;
            SCOPED_TRACE(::testing::PrintToString(row));
            for (const std::uint8_t page : f.Pages)
                EXPECT_NE(std::find(pages.begin(), pages.end(), page), pages.end()) << "a page of no object touched";
            if (import) {
                EXPECT_EQ(std::get<0>(row), std::get<0>(object[0]));
                EXPECT_EQ(std::get<2>(row), std::get<2>(object[0]));
                EXPECT_LT(f.Pages.size(), pages.size());
                EXPECT_THROW(token->ReadFile(f), std::invalid_argument) << "a part read as the whole";
            }
            token->DeleteFile(f);
        }
        std::set<Row> settled;
        for (const HsmFileInfo& f : token->ListFiles())
            settled.insert(RowOf(f));
        EXPECT_EQ(settled, kept) << "listed after the cut: " << ::testing::PrintToString(now);
        const auto map = token->GetMemoryMap();
        for (const std::uint8_t page : pages)
            EXPECT_TRUE(map.at(page).IsFree) << "page " << int(page);
        token->Logout();
    }

    std::size_t logMark_[2] = {0, 0};
    // Cuts that left part of a file on the key.
    int partsLeft_ = 0;
};

// Times and dates differ from run to run.
std::string Digitless(std::string text)
{
    for (char& ch : text)
        if (ch >= '0' && ch <= '9')
            ch = '0';
    return text;
}

std::string PromptOf(const std::string& out)
{
    const auto at = out.rfind("\r\n");
    return at == std::string::npos ? out : out.substr(at + 2);
}

TEST_P(FaultTable, TheKeyFailingAtEachExchange)
{
    const auto& [c, fault] = GetParam();
    const bool pulled = fault == Fault::Pulled;
    StartKeys();
    const std::uint32_t serial = c.pulled == 0 ? First : Second;

    // The whole command, undisturbed.
    Reset(c.pulled, {});
    const std::set<Row> before = Listing(serial, {UserPw});
    Reset(c.pulled, {});
    const std::size_t startFrames = Frames(c.pulled);
    const std::string prompt = PromptOf(Prepare(c));
    const std::size_t setupFrames = Frames(c.pulled) - startFrames;
    const std::string whole = Dialogue(c);
    ASSERT_TRUE(whole.ends_with(prompt) || !c.promptAfter.empty()) << PtyProcess::Printable(whole);
    ASSERT_EQ(whole.find("\x1b[91m"), std::string::npos) << "the command fails undisturbed: " << PtyProcess::Printable(whole);
    const std::size_t exchanges = Frames(c.pulled) - startFrames - setupFrames;
    ASSERT_GE(exchanges, 1u);
    session_->Run("close");
    const std::set<Row> after = Listing(serial, c.passwords);
    const std::string expectedPrompt = c.promptAfter.empty() ? prompt : c.promptAfter;

    for (std::size_t k = 0; k < exchanges; ++k) {
        SCOPED_TRACE(FaultName(fault) + " at exchange " + std::to_string(k + 1) + " of " +
                     std::to_string(exchanges));
        Reset(c.pulled, {pulled ? "--vanish-after" : "--garbage-after", std::to_string(setupFrames + k)});
        ASSERT_EQ(PromptOf(Prepare(c)), prompt);
        const std::string out = Dialogue(c);
        const bool failed = out.find("\x1b[91m") != std::string::npos &&
                            (out.ends_with(expectedPrompt) || out.ends_with(prompt));
        // A step whose failure is ignored by design (a logout, closing a
        // session) may leave the command as it was undisturbed; and the scan
        // for the destination of "export" reads the key's information
        // without a MAC (only opening the key checks it), so a spoilt answer
        // to it may show in the list and the command go on.
        const bool unchecked = !pulled && SpoiltFrame(c.pulled).starts_with("op 16 session 0000 ") &&
                               out.find("\x1b[91m") == std::string::npos && out.ends_with(PromptOf(whole));
        if (Digitless(out) != Digitless(whole)) {
            EXPECT_TRUE(failed || unchecked) << PtyProcess::Printable(out);
        }
        if (pulled) {
            ASSERT_FALSE(Env().SimRunning(c.pulled)) << "the key was not pulled";
            // Its state file loads: the key comes back with what it stored.
            Env().StartSim(c.pulled, std::vector<std::string>{});
        } else {
            ASSERT_TRUE(Env().SimRunning(c.pulled)) << "the key stopped";
            ASSERT_FALSE(SpoiltFrame(c.pulled).empty()) << "no answer was spoilt";
        }
        if (c.dialogue[0] == "export") {
            EXPECT_EQ(e2e::TryExclusive(Env().ReaderName(1)), SCARD_S_SUCCESS) << "the second key is still held";
        }
        EXPECT_TRUE(session_->Run("close").ends_with("> "));
        if (!pulled) {
            // The key still runs on what it holds; its state file must load.
            Env().StopSim(c.pulled);
            Env().StartSim(c.pulled, std::vector<std::string>{});
        }
        if (PageByPage(c)) {
            ExpectTheRestRemovable(serial, before, after, c.dialogue[0] == "import");
            continue;
        }
        const std::set<Row> now = Listing(serial, c.passwords);
        EXPECT_TRUE(now == before || now == after) << "a half-done change is listed: " << ::testing::PrintToString(now)
                                                    << "\n before: " << ::testing::PrintToString(before)
                                                    << "\n after: " << ::testing::PrintToString(after);
    }
    // Nothing is taken back: a cut between two page writes or erases leaves
    // part of the file.
    if (PageByPage(c)) {
        EXPECT_GT(partsLeft_, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, FaultTable,
                         ::testing::Combine(::testing::ValuesIn(Cases()), ::testing::Values(Fault::Pulled, Fault::Garbage)),
                         [](const ::testing::TestParamInfo<std::tuple<Case, Fault>>& info) {
                             std::string name;
                             for (char ch : std::get<0>(info.param).name)
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name + "_" + FaultName(std::get<1>(info.param));
                         });

}  // namespace
