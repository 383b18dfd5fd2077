// The key's event log: what the operations append, who may read it by
// index, the log in the state file and the entries given at provisioning.
#include "TestHost.h"
#include "TestKeys.h"

#include "device/sim/SimDevice.h"
#include "device/sim/SimLog.h"
#include "device/sim/SimProtocol.h"
#include "device/sim/SimProvision.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using sim::Bytes;
using sim::LogEntry;
using testhost::Answer;
using testhost::Host;
namespace Status = sim::Status;

Bytes Index(std::uint32_t i)
{
    Bytes b(4);
    sim::PutLe32(b.data(), i);
    return b;
}

Bytes Clock(std::uint32_t seconds)
{
    return Index(seconds);
}

// The password values as commands 64 and 2 carry them.
Bytes PasswordData(const std::string& password)
{
    sim::PasswordKeys k = sim::HashPassword(password);
    Bytes data(k.k1.begin(), k.k1.end());
    data.insert(data.end(), k.k2.begin(), k.k2.end());
    return data;
}

class SimLog : public ::testing::Test {
protected:
    void Make(sim::KeyState state)
    {
        host.reset();
        device = std::make_unique<sim::Device>(std::move(state), store);
        host = std::make_unique<Host>(*device, sim::HostMinorFromAtr(device->Atr()));
    }
    void SetUp() override
    {
        sim::ProvisionOptions o = testkeys::Defaults();
        o.pages = 4;
        o.layout = {sim::ParsePageLayout("1:private:8:1:3"), sim::ParsePageLayout("2:public:12:2:1")};
        Make(testkeys::Provision(o));
    }

    // The log as the host reads it, entry by entry, until status 97.
    std::vector<Bytes> ReadAll()
    {
        std::vector<Bytes> entries;
        for (std::uint32_t i = 0;; ++i) {
            Answer a = host->Transact(162, Index(i), 16);
            EXPECT_TRUE(a.macOk) << i;
            if (a.status == Status::EndOfLog)
                return entries;
            EXPECT_EQ(a.status, 0) << i;
            EXPECT_EQ(a.data.size(), 16u) << i;
            if (a.status != 0 || i > 1000)
                return entries;
            entries.push_back(a.data);
        }
    }

    testkeys::MemoryStore store;
    std::unique_ptr<sim::Device> device;
    std::unique_ptr<Host> host;
};

TEST_F(SimLog, EveryNamedOperationAppendsItsEntry)
{
    constexpr std::uint32_t set = 94694400;  // 2023-01-01T00:00:00Z
    ASSERT_EQ(host->Transact(160, Clock(set)).status, 0);
    ASSERT_NO_FATAL_FAILURE(host->LogIn("87654321", false));
    ASSERT_EQ(host->Transact(102, Bytes{7}).status, 0);
    ASSERT_EQ(host->Transact(104).status, 0);
    ASSERT_EQ(host->Transact(64, PasswordData("officer-2")).status, 0);
    ASSERT_EQ(host->Transact(72, Bytes{2}).status, 0);
    ASSERT_EQ(host->Logout().status, 0);
    ASSERT_EQ(host->Login("12345678").status, 0);
    ASSERT_EQ(host->Transact(72, Bytes{1}).status, 0);
    ASSERT_EQ(host->Logout().status, 0);
    ASSERT_EQ(host->Login("officer-2", false).status, 0);
    ASSERT_EQ(host->Transact(2, PasswordData("user-2")).status, 0);

    struct Want {
        std::uint8_t opcode, page, parameter;
    } want[] = {{40, 0xFF, 0xFF}, {102, 0xFF, 7},    {104, 0xFF, 0xFF}, {64, 0xFF, 0xFF},
                {72, 2, 0xFF},    {38, 0xFF, 0xFF}, {72, 1, 0xFF},     {40, 0xFF, 0xFF}, {2, 0xFF, 0xFF}};
    const auto entries = ReadAll();
    ASSERT_EQ(entries.size(), std::size(want));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Bytes& e = entries[i];
        EXPECT_EQ(sim::Le32(&e[0]), i + 1) << "numbered on from the last, " << i;
        const std::uint32_t time = sim::Le32(&e[4]);
        EXPECT_TRUE(time >= set && time <= set + 5) << time;
        EXPECT_EQ(e[8], want[i].opcode) << i;
        EXPECT_EQ(e[9], want[i].page) << i;
        EXPECT_EQ(e[10], 0) << i;
        EXPECT_EQ(e[11], want[i].parameter) << i;
        EXPECT_EQ(sim::Le32(&e[12]), 0xFFFFFFFFu) << i;
    }
    EXPECT_EQ(store.last.log.size(), std::size(want)) << "the log is part of the stored state";
}

TEST_F(SimLog, OnlyOperationsThatRanAreLogged)
{
    ASSERT_EQ(host->Transact(160, Clock(1000)).status, 0);
    ASSERT_EQ(host->OpenSession().status, 0);
    ASSERT_EQ(host->Authenticate().answer.status, 0);
    // Refused or failed: no role, a wrong password, a wrong length.
    EXPECT_EQ(host->Transact(102, Bytes{7}).status, Status::AccessDenied);
    EXPECT_EQ(host->Login("wrong").status, Status::WrongPassword);
    EXPECT_EQ(host->Login("87654321", false).status, 0);
    EXPECT_EQ(host->Transact(102, Bytes{7, 7}).status, Status::BadLength);
    EXPECT_EQ(host->Transact(72, Bytes{9}).status, Status::BadParameter);
    // Not named in the log: information, map, clock, writes, logout; and
    // an erase of a free page changes nothing.
    EXPECT_EQ(host->Transact(16, {}, 32).status, 0);
    EXPECT_EQ(host->Transact(18, {}, 256).status, 0);
    EXPECT_EQ(host->Transact(160, Clock(2000)).status, 0);
    EXPECT_EQ(host->Transact(74, Bytes{3, 0x8C, 3, 0, 0}).status, 0);
    EXPECT_EQ(host->Transact(72, Bytes{0}).status, 0);
    EXPECT_EQ(host->Logout().status, 0);
    ASSERT_EQ(host->Login("87654321", false).status, 0);
    const auto entries = ReadAll();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0][8], 40);
    EXPECT_EQ(sim::Le32(&entries[0][4]), 1000u);
    EXPECT_EQ(entries[1][8], 40);
    // The time counts from the clock's latest setting.
    EXPECT_LE(sim::Le32(&entries[1][4]) - 2000u, 5u);
}

TEST_F(SimLog, EitherRoleReadsTheLogNoRoleDoesNot)
{
    // Session 0, then an authenticated session with no role.
    EXPECT_EQ(host->Transact(162, Index(0), 16).status, Status::AccessDenied);
    ASSERT_EQ(host->OpenSession().status, 0);
    ASSERT_EQ(host->Authenticate().answer.status, 0);
    Answer refused = host->Transact(162, Index(0), 16);
    EXPECT_EQ(refused.status, Status::AccessDenied);
    EXPECT_TRUE(refused.macOk);
    EXPECT_TRUE(refused.data.empty());

    ASSERT_EQ(host->Login("12345678").status, 0);
    EXPECT_EQ(ReadAll().size(), 1u);
    EXPECT_EQ(host->Transact(162, Index(1), 16).status, Status::EndOfLog);
    EXPECT_EQ(host->Transact(162, Index(0xFFFFFFFF), 16).status, Status::EndOfLog);
    EXPECT_EQ(host->Transact(162, Bytes{0, 0, 0}, 16).status, Status::BadLength);
    EXPECT_EQ(host->Transact(162, Bytes{0, 0, 0, 0, 0}, 16).status, Status::BadLength);
    ASSERT_EQ(host->Logout().status, 0);
    EXPECT_EQ(host->Transact(162, Index(0), 16).status, Status::AccessDenied);
    ASSERT_EQ(host->Login("87654321", false).status, 0);
    EXPECT_EQ(ReadAll().size(), 2u);
}

TEST_F(SimLog, EntriesAreNumberedOnFromTheLastAndKeepTheirFields)
{
    sim::KeyState s = device->State();
    LogEntry seeded;
    seeded.number = 41;
    seeded.time = 0x05F6F0BF;
    seeded.opcode = 68;
    seeded.page = 5;
    seeded.aux = 0xA5;
    seeded.parameter = 0x0A;
    seeded.keyId = 0x1F;
    s.log = {seeded};
    Make(std::move(s));
    // The clock was never set: the key's time is its epoch.
    ASSERT_NO_FATAL_FAILURE(host->LogIn("12345678"));
    const auto entries = ReadAll();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(sim::ToHex(entries[0]), "29000000" "BFF0F605" "44" "05" "A5" "0A" "1F000000");
    EXPECT_EQ(sim::ToHex(entries[1]), "2A000000" "00000000" "26" "FF" "00" "FF" "FFFFFFFF");
}

TEST_F(SimLog, AnOperationWhoseStateIsNotStoredLogsNothing)
{
    ASSERT_NO_FATAL_FAILURE(host->LogIn("87654321", false));
    store.fail = true;
    EXPECT_EQ(host->Transact(102, Bytes{7}).status, Status::StorageFailed);
    EXPECT_EQ(host->Logout().status, 0);
    EXPECT_EQ(host->Login("87654321", false).status, Status::StorageFailed);
    store.fail = false;
    ASSERT_EQ(host->Login("87654321", false).status, 0);
    EXPECT_EQ(ReadAll().size(), 2u);
    EXPECT_EQ(device->State().loginLimit, 10);
}

TEST(SimLogState, TheLogGoesThroughTheStateFile)
{
    sim::ProvisionOptions o = testkeys::Defaults();
    o.log = sim::SampleLog(3, 0);
    o.log.push_back(sim::ParseLogEntry("160:4294967295:0:0:0:255"));
    sim::KeyState s = testkeys::Provision(o);
    sim::KeyState t = sim::StateFromText(sim::StateToText(s), "key.json");
    ASSERT_EQ(t.log.size(), 4u);
    for (std::size_t i = 0; i < t.log.size(); ++i)
        EXPECT_EQ(t.log[i].Encode(), s.log[i].Encode()) << i;
    EXPECT_EQ(sim::ToHex(t.log[3].Encode()), "04000000" "FFFFFFFF" "A0" "00" "FF" "00" "00000000");
}

TEST(SimLogState, BrokenLogsAreRefusedNamingTheFileAndTheField)
{
    sim::ProvisionOptions o = testkeys::Defaults();
    o.log = sim::SampleLog(2, 0);
    const std::string good = sim::StateToText(testkeys::Provision(o));
    auto edit = [&](auto change) {
        nlohmann::json j = nlohmann::json::parse(good);
        change(j);
        return j.dump();
    };
    const struct {
        std::string text;
        const char* says;
    } cases[] = {
        {edit([](auto& j) { j["log"] = "none"; }), "\"log\""},
        {edit([](auto& j) { j["log"][1] = 5; }), "field \"log[1]\" is not an object"},
        {edit([](auto& j) { j["log"][0]["opcode"] = 256; }), "field \"log[0].opcode\" out of range"},
        {edit([](auto& j) { j["log"][1]["time"] = -1; }), "field \"log[1].time\" out of range"},
        {edit([](auto& j) { j["log"][0]["time"] = 4294967296; }), "field \"log[0].time\" out of range"},
        {edit([](auto& j) { j["log"][0]["keyId"] = "0x1F"; }), "field \"log[0].keyId\" is a string"},
        {edit([](auto& j) { j["log"][0]["page"] = 1.5; }), "field \"log[0].page\" is a floating-point number"},
        {edit([](auto& j) { j["log"][0].erase("number"); }), "missing field \"log[0].number\""},
        {edit([](auto& j) { j["log"][1].erase("aux"); }), "missing field \"log[1].aux\""},
        {edit([](auto& j) { j["log"][0]["parameter"] = nullptr; }), "field \"log[0].parameter\" is null"},
    };
    for (const auto& c : cases) {
        try {
            sim::StateFromText(c.text, "key.json");
            ADD_FAILURE() << "accepted: " << c.says;
        } catch (const sim::StateError& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind("key.json: ", 0), 0u) << what;
            EXPECT_NE(what.find(c.says), std::string::npos) << what;
        }
    }
    // A file from before the key kept a log has an empty one.
    EXPECT_TRUE(sim::StateFromText(edit([](auto& j) { j.erase("log"); }), "key.json").log.empty());
}

TEST(SimLogProvision, EntryText)
{
    struct {
        const char* text;
        const char* entry;  // without its number
    } cases[] = {
        {"38:0", "00000000" "26" "FF" "00" "FF" "FFFFFFFF"},
        {"0x46:94694400:3:none:0x1F", "00ECA405" "46" "03" "00" "FF" "1F000000"},
        {"102:4294967295:none:7:none:9", "FFFFFFFF" "66" "FF" "09" "07" "FFFFFFFF"},
        {"255:1:0:0:0:255", "01000000" "FF" "00" "FF" "00" "00000000"},
        {"72:5::::", "05000000" "48" "FF" "00" "FF" "FFFFFFFF"},
    };
    for (const auto& c : cases) {
        const auto encoded = sim::ParseLogEntry(c.text).Encode();
        EXPECT_EQ(sim::ToHex(sim::ByteView(encoded).subspan(4)), c.entry) << c.text;
    }
    for (const char* bad : {"38", "256:0", "38:4294967296", "38:0:256", "38:0:0:256", "38:0:0:0:4294967296",
                            "38:0:0:0:0:256", "38:0:0:0:0:none", "38:0:0:0:0:0:0", "x:0", "38:-1", ""})
        EXPECT_THROW(sim::ParseLogEntry(bad), std::invalid_argument) << bad;
}

TEST(SimLogProvision, SampleLogNamesEveryOperationInTurn)
{
    const std::uint8_t named[] = {2, 38, 39, 40, 64, 66, 68, 70, 72, 76, 100, 102, 104};
    const auto first = sim::SampleLog(20, 0);
    const auto next = sim::SampleLog(6, 20);
    ASSERT_EQ(first.size(), 20u);
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].opcode, named[i % 13]) << i;
        EXPECT_EQ(first[i].time, 94694400u + 61 * i) << i;
        EXPECT_EQ(first[i].page, i % 64) << i;
        const bool onKey = first[i].opcode >= 66 && first[i].opcode <= 76;
        EXPECT_EQ(first[i].keyId, onKey ? i : 0xFFFFFFFFu) << i;
        EXPECT_EQ(first[i].parameter, first[i].opcode == 102 ? i % 100 + 1 : 255) << i;
    }
    // Going on from 20 entries already given.
    EXPECT_EQ(next[0].opcode, named[20 % 13]);
    EXPECT_EQ(next[5].time, 94694400u + 61 * 25);

    sim::ProvisionOptions o = testkeys::Defaults();
    o.log = sim::SampleLog(sim::kMaxProvisionedLog + 1, 0);
    EXPECT_THROW(testkeys::Provision(o), std::invalid_argument);
    o.log.pop_back();
    const sim::KeyState s = testkeys::Provision(o);
    EXPECT_EQ(s.log.front().number, 1u);
    EXPECT_EQ(s.log.back().number, sim::kMaxProvisionedLog);
}

}  // namespace
