// The state file (atomic replacement, what it holds and refuses), the page
// layout given at provisioning, and the ATR.
#include "TestKeys.h"

#include "device/sim/SimKeyPages.h"
#include "device/sim/SimState.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

namespace {

namespace fs = std::filesystem;
using sim::Bytes;

TEST(SimState, SaveAndLoadKeepEverything)
{
    testkeys::TempDir dir;
    sim::ProvisionOptions o = testkeys::Defaults(7654321);
    o.model = 1999;
    o.firmwareMajor = 7;
    o.firmwareMinor = 0;
    o.memorySize = 32;
    o.pages = 5;
    o.sessions = 2;
    o.selfTest = 0x1A;
    o.loginLimit = 255;
    o.usedLogins = 4;
    o.atr = {0x3B, 0x00};
    o.infoKept = {{14, 0x1234}, {20, 0xDEADBEEF}, {30, 0xFFFF}};
    o.layout = {sim::ParsePageLayout("1:private:12:1:3:AABBCC"), sim::ParsePageLayout("4:public")};
    sim::KeyState s = testkeys::Provision(o);
    // A key that came in by import.
    s.pages[2] = sim::MakeKeyPage(sim::KeyRecord{}, {}, false);
    s.pages[2].imported = true;
    std::string path = dir / "key.json";
    ASSERT_EQ(sim::SaveState(path, s), "");
    sim::KeyState t = sim::LoadState(path);
    EXPECT_EQ(sim::StateToText(t), sim::StateToText(s));
    EXPECT_EQ(t.serial, 7654321u);
    EXPECT_EQ(t.selfTest, 0x1Au);
    EXPECT_EQ(t.usedLogins, 4);
    EXPECT_EQ(t.infoWord20, 0xDEADBEEFu);
    EXPECT_EQ(t.user.k1, s.user.k1);
    EXPECT_EQ(t.devicePrivateKey, s.devicePrivateKey);
    ASSERT_EQ(t.pages.size(), 5u);
    EXPECT_EQ(t.pages[1].data, (Bytes{0xAA, 0xBB, 0xCC}));
    EXPECT_TRUE(t.pages[2].imported);
    EXPECT_FALSE(t.pages[1].imported);
    // Serial, model, major, memory, limit, used, sessions, half 14,
    // self-test, word 20, halves 24 to 28, bits 30.
    EXPECT_EQ(sim::ToHex(sim::InfoRecord(t)), "B1CB7400" "CF070000" "07" "20" "FF" "04" "0200" "3412" "1A000000"
                                              "EFBEADDE" "000000000000" "FFFF");
}

TEST(SimState, SaveReplacesTheFileAndLeavesNothingElse)
{
    testkeys::TempDir dir;
    std::string path = dir / "key.json";
    sim::KeyState s = testkeys::Provision(testkeys::Defaults());
    ASSERT_EQ(sim::SaveState(path, s), "");
    s.usedLogins = 3;
    ASSERT_EQ(sim::SaveState(path, s), "");
    EXPECT_EQ(sim::LoadState(path).usedLogins, 3);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.Path()))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"key.json"});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SimState, FailedSaveLeavesNoTemporaryFile)
{
    testkeys::TempDir dir;
    sim::KeyState s = testkeys::Provision(testkeys::Defaults());
    // The name is taken by a directory with something in it: the rename fails.
    fs::create_directories(dir / "key.json/inside");
    EXPECT_THROW((void)sim::SaveState(dir / "key.json", s), sim::StateError);
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir.Path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
    EXPECT_THROW((void)sim::SaveState(dir / "missing/key.json", s), sim::StateError);
}

// A key killed in a write leaves its temporary file behind, secrets and all:
// its next start removes those and nothing else, though two keys share the
// folder.
TEST(SimState, LeftoversOfWritesCutShortAndNothingElseAreRemoved)
{
    testkeys::TempDir dir;
    const sim::KeyState own = testkeys::Provision(testkeys::Defaults(1111111));
    const std::string state = dir / "key1.state";
    ASSERT_EQ(sim::SaveState(state, own), "");
    ASSERT_EQ(sim::SaveState(dir / "key2.state", testkeys::Provision(testkeys::Defaults(2222222))), "");
    const std::string whole = sim::StateToText(own);
    const std::string part = whole.substr(0, whole.size() / 2);
    const auto put = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir / name, std::ios::binary) << text;
    };
    const std::set<std::string> ours = {"key1.state.a1B2c3", "key1.state.ZZZZZZ", "key1.state.000000"};
    put("key1.state.a1B2c3", part);
    put("key1.state.ZZZZZZ", whole);
    put("key1.state.000000", "");
    std::set<std::string> kept = {"key1.state", "key2.state", "key1.state.bak", "key1.state.1234567",
                                  "key1.state.12345", "key1.state.ab-cd1", "key1.stateXa1B2c3", "xkey1.state.a1B2c3",
                                  "key1.a1B2c3", "key2.state.a1B2c3"};
    for (const std::string& name : kept)
        if (!fs::exists(dir / name))
            put(name, part);
    // Another key's state under a name of that form, a folder and a link.
    fs::copy_file(dir / "key2.state", dir / "key1.state.second");
    fs::create_directory(dir / "key1.state.dir123");
    fs::create_symlink(dir / "key1.state.bak", dir / "key1.state.link01");
    kept.insert({"key1.state.second", "key1.state.dir123", "key1.state.link01"});

    std::set<std::string> lines;
    for (const std::string& line : sim::RemoveLeftovers(state, own))
        lines.insert(line);
    std::set<std::string> removed;
    for (const std::string& name : ours)
        removed.insert("removed " + dir / name + ", left by a state write that did not end");
    EXPECT_EQ(lines, removed);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.Path()))
        left.insert(e.path().filename().string());
    EXPECT_EQ(left, kept);
    EXPECT_EQ(sim::StateToText(sim::LoadState(dir / "key1.state.second")),
              sim::StateToText(sim::LoadState(dir / "key2.state")));
    EXPECT_TRUE(sim::RemoveLeftovers(state, own).empty());
}

TEST(SimState, StateFileHoldsNoPassword)
{
    sim::ProvisionOptions o = testkeys::Defaults();
    o.userPassword = "correct horse";
    o.soPassword = "battery staple";
    std::string text = sim::StateToText(testkeys::Provision(o));
    for (const std::string& pw : {o.userPassword, o.soPassword}) {
        EXPECT_EQ(text.find(pw), std::string::npos);
        // Byte fields are written as hexadecimal text, so a password stored that way would escape
        // the plain search above.
        EXPECT_EQ(text.find(sim::ToHex(sim::ByteView(reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()))),
                  std::string::npos);
    }
    // HashPassword takes nothing but the password, so the same keys can be computed again here.
    // Finding them shows that the state does depend on the password and that the hexadecimal
    // search works.
    sim::PasswordKeys k = sim::HashPassword("correct horse");
    EXPECT_NE(text.find(sim::ToHex(k.k1)), std::string::npos);
    EXPECT_NE(text.find(sim::ToHex(k.k2)), std::string::npos);
}

TEST(SimState, BrokenStateFilesAreRefusedWithTheirName)
{
    std::string good = sim::StateToText(testkeys::Provision(testkeys::Defaults()));
    // Parses the good text afresh on every call, so each case carries one change only and cannot
    // inherit damage from another.
    auto edit = [&](auto change) {
        nlohmann::json j = nlohmann::json::parse(good);
        change(j);
        return j.dump();
    };
    const std::string cases[] = {
        "",
        "not json",
        "[]",
        edit([](auto& j) { j["format"] = "something else"; }),
        // A version that is no whole number, or none an int could hold.
        edit([](auto& j) { j["version"] = 1.5; }),
        edit([](auto& j) { j["version"] = 1.2e116; }),
        edit([](auto& j) { j["version"] = "1"; }),
        edit([](auto& j) { j.erase("serial"); }),
        edit([](auto& j) { j["serial"] = -1; }),
        edit([](auto& j) { j["memorySize"] = 256; }),
        edit([](auto& j) { j["user"]["k1"] = "00"; }),
        edit([](auto& j) { j["so"]["k2"] = "XYZ"; }),
        edit([](auto& j) { j["device"]["certificate"] = "00"; }),
        edit([](auto& j) { j["pages"][0]["data"] = std::string(2041 * 2, 'A'); }),
        edit([](auto& j) { j["pages"][0]["access"] = 16; }),
        edit([](auto& j) {
            // Copied before the array is emptied, because the page would be gone afterwards. All
            // 256 entries are then copies of a valid page, which leaves their number as the only
            // ground for refusal.
            nlohmann::json page = j["pages"][0];
            j["pages"] = nlohmann::json::array();
            for (int i = 0; i < 256; ++i)
                j["pages"].push_back(page);
        }),
    };
    for (const auto& text : cases) {
        try {
            sim::StateFromText(text, "key.json");
            ADD_FAILURE() << "accepted: " << text.substr(0, 80);
        } catch (const sim::StateError& e) {
            // Searching backwards from position 0 can match only at the very start, so this tests
            // for a prefix. The rest of the message is left open here and pinned down in the next
            // test.
            EXPECT_EQ(std::string(e.what()).rfind("key.json: ", 0), 0u) << e.what();
        }
    }
}

TEST(SimState, EveryFieldIsCheckedForItsTypeAndRangeAndNamed)
{
    const std::string good = sim::StateToText(testkeys::Provision(testkeys::Defaults()));
    using Json = nlohmann::json;
    const std::string order = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";
    struct Case {
        std::function<void(Json&)> change;
        std::string message;  // after "key.json: "
    } cases[] = {
        // A floating-point number far out of any integer's range.
        {[](Json& j) { j["version"] = 2e77; }, "field \"version\" is a floating-point number, an unsigned integer was expected"},
        {[](Json& j) { j["version"] = "1"; }, "field \"version\" is a string, an unsigned integer was expected"},
        {[](Json& j) { j["version"] = 2; }, "a state file of version 2; this simulator reads version 1"},
        {[](Json& j) { j.erase("version"); }, "missing field \"version\""},
        {[](Json& j) { j["format"] = 7; }, "not a state file of this simulator"},
        {[](Json& j) { j["serial"] = 1.5; }, "field \"serial\" is a floating-point number, an unsigned integer was expected"},
        {[](Json& j) { j["serial"] = -1; }, "field \"serial\" out of range (0 to 4294967295)"},
        {[](Json& j) { j["serial"] = 4294967296; }, "field \"serial\" out of range (0 to 4294967295)"},
        {[](Json& j) { j["model"] = nullptr; }, "field \"model\" is null, an unsigned integer was expected"},
        {[](Json& j) { j["maxSessions"] = 65536; }, "field \"maxSessions\" out of range (0 to 65535)"},
        {[](Json& j) { j["usedLogins"] = true; }, "field \"usedLogins\" is a boolean, an unsigned integer was expected"},
        {[](Json& j) { j["atr"] = 12; }, "field \"atr\" is a number, a string was expected"},
        {[](Json& j) { j["atr"] = "3B0"; }, "field \"atr\" is not hexadecimal text"},
        {[](Json& j) { j["user"] = Json::array(); }, "field \"user\" is an array, an object was expected"},
        {[](Json& j) { j["user"]["k1"] = "00"; }, "field \"user.k1\" does not hold 16 bytes"},
        {[](Json& j) { j["so"].erase("k2"); }, "missing field \"so.k2\""},
        {[](Json& j) { j["device"]["privateKey"] = std::string(64, '0'); },
         "field \"device.privateKey\" out of range (1 to the order of P-256 less 1)"},
        {[&](Json& j) { j["device"]["privateKey"] = order; },
         "field \"device.privateKey\" out of range (1 to the order of P-256 less 1)"},
        {[](Json& j) { j["device"]["certificate"] = "00"; }, "field \"device.certificate\" does not hold 140 bytes"},
        {[](Json& j) { j["pages"] = Json::object(); }, "field \"pages\" is an object, an array was expected"},
        {[](Json& j) { j["pages"][1] = 5; }, "field \"pages[1]\" is not an object"},
        {[](Json& j) { j["pages"][0]["access"] = 16; }, "field \"pages[0].access\" out of range (0 to 15)"},
        {[](Json& j) { j["pages"][2]["link"] = 1e300; },
         "field \"pages[2].link\" is a floating-point number, an unsigned integer was expected"},
        {[](Json& j) { j["pages"][3]["data"] = std::string(2041 * 2, 'A'); }, "field \"pages[3].data\" longer than 2040 bytes"},
        {[](Json& j) { j["pages"][4]["imported"] = 1; }, "field \"pages[4].imported\" is a number, a boolean was expected"},
    };
    for (const auto& c : cases) {
        Json j = Json::parse(good);
        c.change(j);
        try {
            sim::StateFromText(j.dump(), "key.json");
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const sim::StateError& e) {
            EXPECT_EQ(std::string(e.what()), "key.json: " + c.message);
        }
    }
    // The largest private scalar is a key.
    std::string largest = order;
    largest.back() = '0';
    Json j = Json::parse(good);
    j["device"]["privateKey"] = largest;
    EXPECT_NO_THROW(sim::StateFromText(j.dump(), "key.json"));
}

TEST(SimState, AStateFileThatIsNoFileIsNamed)
{
    testkeys::TempDir dir;
    fs::create_directories(dir / "key.json");
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {dir / "key.json", dir / "key.json" + ": is a directory, not a state file"},
        {dir / "missing.json", dir / "missing.json" + ": cannot open the state file (No such file or directory)"},
    };
    for (const auto& c : cases) {
        try {
            sim::LoadState(c.path);
            ADD_FAILURE() << "loaded " << c.path;
        } catch (const sim::StateError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    try {
        (void)sim::SaveState(dir / "key.json", testkeys::Provision(testkeys::Defaults()));
        ADD_FAILURE() << "saved over a directory";
    } catch (const sim::StateError& e) {
        EXPECT_EQ(std::string(e.what()), dir / "key.json" + ": is a directory, not a state file");
    }
}

TEST(SimState, FuzzingSeedsLoadOrAreRefusedByName)
{
    const fs::path corpus = fs::path(ORVANTA_TEST_DATA) / "../../fuzz/corpus/sim_state";
    std::size_t seeds = 0;
    for (const auto& e : fs::directory_iterator(corpus)) {
        const std::string name = e.path().filename().string();
        ++seeds;
        if (name == "valid.json") {
            // The one seed that must load. If the format changes and this file does not, the
            // fuzzer would lose its valid starting point.
            EXPECT_NO_THROW(sim::LoadState(e.path().string())) << name;
            continue;
        }
        try {
            sim::LoadState(e.path().string());
            ADD_FAILURE() << "loaded " << name;
        } catch (const sim::StateError& err) {
            // The message must go on with a field name after the path, so a seed has to get past
            // the JSON parser and fail in the check of a field. One that is merely broken JSON
            // fails this test.
            EXPECT_EQ(std::string(err.what()).rfind(e.path().string() + ": field \"", 0), 0u) << err.what();
        }
    }
    // Guards against an empty corpus, with which the loop would check nothing. Names in a
    // directory are unique, so two entries also mean at least one seed that must be refused.
    EXPECT_GE(seeds, 2u);
}

TEST(SimState, ErrorsDoNotQuoteSecrets)
{
    sim::KeyState s = testkeys::Provision(testkeys::Defaults());
    std::string text = sim::StateToText(s);
    std::string k1 = sim::ToHex(s.user.k1);
    std::size_t at = text.find(k1);
    ASSERT_NE(at, std::string::npos);
    // Cut inside the secret, and a stray character inside it.
    std::string cut = text.substr(0, at + 10);
    std::string stray = text;
    // The quote ends the JSON string in the middle of the secret, so the parser stops right after
    // reading ten of its digits. Its own error text can repeat what it read last.
    stray[at + 10] = '"';
    for (const std::string& broken : {cut, stray}) {
        try {
            sim::StateFromText(broken, "key.json");
            ADD_FAILURE() << "accepted";
        } catch (const sim::StateError& e) {
            // Only the first 8 digits are searched for. Both broken texts keep just 10 digits of
            // the secret in one piece, so a search for the whole of it would miss a leak.
            EXPECT_EQ(std::string(e.what()).find(k1.substr(0, 8)), std::string::npos) << e.what();
        }
    }
}

TEST(SimState, PageHeaders)
{
    struct {
        const char* layout;
        const char* header;
        std::size_t length;
    } cases[] = {
        {"2:free", "FFFF0000", 0},
        {"2:public", "8C020000", 0},
        {"2:private:12:none:10", "C3FF0A00", 10},
        {"2:0xF:2", "2FFF0000", 0},
        {"2:0x5:3:7", "35070000", 0},
        {"2:public:4:9::0102", "4C090200", 2},
        {"2:private:8:2:2040", "8302F807", 2040},
    };
    for (const auto& c : cases) {
        sim::PageLayout p = sim::ParsePageLayout(c.layout);
        EXPECT_EQ(p.index, 2u);
        auto h = p.page.Header();
        // The first byte holds the third layout field in its high half and the access in its low
        // half, then come the link and the little-endian length. "2:public:4:9::0102" gives 4C, 09
        // and 0200, the length being taken from the two data bytes.
        EXPECT_EQ(sim::ToHex(h), c.header) << c.layout;
        ASSERT_EQ(p.page.data.size(), c.length) << c.layout;
        if (c.length > 300) {
            // A layout with a length but no data is filled with a counting pattern, so byte 300 is
            // 44. The size was asserted just before, which keeps the index in range.
            EXPECT_EQ(p.page.data[300], 300 % 256);
        }
    }
    // Each text breaks one rule: a missing access, a bad or too large index, an unknown word,
    // values beyond 15 or 255, more than 2040 bytes, a length that disagrees with the data, a bad
    // digit, too many fields.
    for (const char* bad : {"2", "x:free", "2:open", "2:0x10", "2:public:16", "2:public:8:256", "255:free",
                            "2:public:8:1:2041", "2:public:8:1:3:0102", "2:public:8:1::0G", "1:2:3:4:5:6:7"})
        EXPECT_THROW(sim::ParsePageLayout(bad), std::invalid_argument) << bad;
}

TEST(SimState, LayoutOutsideThePagesIsRefused)
{
    sim::ProvisionOptions o = testkeys::Defaults();
    o.pages = 4;
    // Four pages are numbered 0 to 3, so index 4 is the first one outside. The same layout is
    // accepted in the first test, where the key has five pages.
    o.layout = {sim::ParsePageLayout("4:public")};
    EXPECT_THROW(testkeys::Provision(o), std::invalid_argument);
    // Without this the bad layout could still cause the throw, and the page count would go
    // untested.
    o.layout.clear();
    o.pages = 256;
    EXPECT_THROW(testkeys::Provision(o), std::invalid_argument);
}

TEST(SimState, AtrCarriesTheMinorVersionAtByte11)
{
    Bytes atr = sim::MakeAtr(8, 3, 1234567);
    ASSERT_EQ(atr.size(), 20u);
    EXPECT_EQ(sim::ToHex(Bytes(atr.begin(), atr.begin() + 9)), "3B8F1181005A555441");
    EXPECT_EQ(atr[11], '3');
    std::uint8_t tck = 0;
    // The first byte stays out of the sum. The last byte is chosen so that the exclusive-or of all
    // bytes from the second on is zero.
    for (std::size_t i = 1; i < atr.size(); ++i)
        tck ^= atr[i];
    EXPECT_EQ(tck, 0);
    EXPECT_EQ(sim::HostMinorFromAtr(atr), 3);
    EXPECT_EQ(sim::HostMinorFromAtr(sim::MakeAtr(8, 0, 1)), 0);
    EXPECT_EQ(sim::HostMinorFromAtr(sim::MakeAtr(8, 255, 1)), 255);
    // One byte less than the 20 of a full ATR must already give 0. That is also the answer for a
    // true minor version 0, so a caller cannot tell the two apart.
    Bytes short19(atr.begin(), atr.end() - 1);
    EXPECT_EQ(sim::HostMinorFromAtr(short19), 0);
    Bytes otherFifth = atr;
    otherFifth[4] = 0x01;
    EXPECT_EQ(sim::HostMinorFromAtr(otherFifth), 0);
}

}  // namespace
