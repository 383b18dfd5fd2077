// The token library's frames as pcscd logged them, read back and their MACs
// recomputed with OpenSSL: what the host sends and accepts is checked by
// something other than the host's own code.

#include "tests/e2e/KeyObjectTest.h"
#include "tests/e2e/WireFrames.h"
#include "tests/support/PcscdTest.h"

#include "token/HsmException.h"
#include "token/OrvantaToken.h"
#include "token/Pcsc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <ostream>

namespace {

using e2e::Bytes;
using e2e::Exchange;
using e2e::Le32;
using e2e::WaitApdus;
using e2e::WireChannel;
using testenv::HexText;
using testenv::PcscdEnv;

// The test key is provisioned with this serial, opened by it, and must report it in the first four
// bytes of its information answer.
constexpr std::uint32_t kSerial = 1234567;

// Seconds since 2020-01-01T00:00:00Z, as the key's clock counts them.
std::int64_t KeyClockNow()
{
    using namespace std::chrono;
    // The year 2020 epoch is taken as a UTC midnight, and the cast drops the fraction of a second,
    // so callers compare with a tolerance.
    return duration_cast<seconds>(system_clock::now() - sys_days{year{2020} / 1 / 1}).count();
}

// Comparing the whole list at once checks number and order together, which lets a test index the
// exchanges afterwards. The elements are int so that a failure prints numbers instead of
// characters.
std::vector<int> Opcodes(const std::vector<Exchange>& xs)
{
    std::vector<int> ops;
    for (const auto& x : xs)
        ops.push_back(x.opcode);
    return ops;
}

class WireCheck : public e2e::KeyObjectTest {
protected:
    // Call this before LogMark(), so that nothing logged while starting up counts among the
    // exchanges under test.
    void StartKey(std::vector<std::string> provision, std::vector<std::string> serve = {})
    {
        Env().AddKey(PcscdEnv::Prefixed("1"), {kSerial, std::move(provision), std::move(serve)});
        Start();
    }

    // Reads the exchanges logged since the mark, n of them, through one
    // channel left under the default key.
    std::vector<Exchange> ReadUnderDefaultKey(std::size_t mark, std::size_t n)
    {
        auto logged = WaitApdus(Env(), mark, n);
        // Only a non-fatal check is possible in a function that returns a value. Callers therefore
        // assert on Opcodes() before they index the result.
        EXPECT_EQ(logged.size(), n);
        WireChannel channel;
        std::vector<Exchange> out;
        for (const auto& a : logged)
            out.push_back(channel.Read(a));
        return out;
    }

    // The same for a session that logs the user in with password: from the
    // login's answer on, the channel holds the keys it gives.
    std::vector<Exchange> ReadWithUserLogin(std::size_t mark, std::size_t n, const std::string& password)
    {
        auto logged = WaitApdus(Env(), mark, n);
        EXPECT_EQ(logged.size(), n);
        const auto [k1, k2] = e2e::PasswordKeys(password);
        WireChannel channel;
        std::vector<Exchange> out;
        for (const auto& a : logged) {
            const Exchange& x = out.emplace_back(channel.Read(a));
            if (x.opcode == 38 && x.status == 0 && x.answerData.size() == 32) {
                const Bytes m = e2e::AesEcb(k1, x.answerData);
                channel.PutLoginKeys(Bytes(m.begin(), m.begin() + 16), Bytes(m.begin() + 16, m.end()));
            }
        }
        return out;
    }
};

TEST_F(WireCheck, OpeningAndReadingTheKeyGoUnderTheDefaultKeyInTheClear)
{
    StartKey({"--model", "2000", "--pages", "8", "--page", "0:public"});
    const auto mark = Env().LogMark();
    auto token = Open(kSerial);
    token->GetInfo();
    const auto map = token->GetMemoryMap();
    token.reset();

    const auto xs = ReadUnderDefaultKey(mark, 3);
    ASSERT_EQ(Opcodes(xs), (std::vector<int>{16, 16, 18}));
    for (const auto& x : xs) {
        SCOPED_TRACE(x.opcode);
        ASSERT_EQ(x.problem, "");
        EXPECT_EQ(x.session, 0);
        EXPECT_TRUE(x.data.empty());
        EXPECT_TRUE(x.requestMac);
        EXPECT_TRUE(x.answerMac);
        EXPECT_EQ(x.status, 0);
    }
    const auto logged = Env().Apdus(mark);
    EXPECT_EQ(logged[0].command, e2e::InfoRequestFrame()) << HexText(logged[0].command);
    EXPECT_EQ(logged[1].command, e2e::InfoRequestFrame()) << HexText(logged[1].command);
    for (int i : {0, 1}) {
        ASSERT_EQ(xs[i].answerData.size(), 32u);
        EXPECT_EQ(Le32(xs[i].answerData, 0), kSerial);
        EXPECT_EQ(Le32(xs[i].answerData, 4), 2000u);
    }
    // 256 bytes expected: the extended form, Lc 00 06 and Le 01 06.
    EXPECT_TRUE(xs[2].extended);
    EXPECT_EQ(logged[2].command.size(), 15u) << HexText(logged[2].command);
    EXPECT_EQ(xs[2].le, 262u);
    EXPECT_EQ(xs[2].answerData.size(), 8u * 4);
    EXPECT_EQ(map.size(), 8u);
}

TEST_F(WireCheck, AnAnswerMacTheKeyCorruptedFailsTheRecomputationAndTheHostRefusesIt)
{
    // Only the answer to opcode 18 is spoiled, so opening, which uses opcode 16, still succeeds.
    StartKey({"--pages", "8"}, {"--bad-mac", "18"});
    const auto mark = Env().LogMark();
    auto token = Open(kSerial);
    try {
        token->GetMemoryMap();
        // Reached only if GetMemoryMap() returns. The failure is not fatal, so the log is still
        // examined below.
        ADD_FAILURE() << "a corrupted answer was accepted";
    } catch (const HsmException& e) {
        EXPECT_EQ(e.Code, 42);
    }
    const auto xs = ReadUnderDefaultKey(mark, 2);
    ASSERT_EQ(Opcodes(xs), (std::vector<int>{16, 18}));
    EXPECT_TRUE(xs[0].answerMac);
    // The request verifies under the same key, so the mismatch on the next line lies in the answer
    // and not in the channel's key.
    EXPECT_TRUE(xs[1].requestMac);
    EXPECT_FALSE(xs[1].answerMac);
}

TEST_F(WireCheck, ImportingAThreePageFileWritesTheHeaderPageFirst)
{
    StartKey({"--pages", "64"});
    Bytes data(5000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    const auto mark = Env().LogMark();
    {
        auto token = Open(kSerial);
        token->OpenSession(true, false);
        token->Login("12345678");
        token->WriteFile("", "three", "", false, HsmFileType::Data, data);
        token->Logout();
    }

    // Information, session, authentication, clock, login, two maps, three
    // page writes, logout, closing the session.
    const auto xs = ReadWithUserLogin(mark, 12, "12345678");
    std::vector<Exchange> writes;
    for (const auto& x : xs)
        if (x.opcode == 74)
            writes.push_back(x);
    ASSERT_EQ(writes.size(), 3u);
    Bytes stored;
    for (std::size_t k = 0; k < writes.size(); ++k) {
        SCOPED_TRACE(k);
        const Exchange& w = writes[k];
        ASSERT_EQ(w.problem, "");
        EXPECT_EQ(w.status, 0);
        EXPECT_TRUE(w.requestMac && w.answerMac);
        EXPECT_NE(w.wireData, w.data) << "page data sent in the clear";
        ASSERT_GE(w.data.size(), 5u);
        EXPECT_EQ(w.data[0], 63 - k) << "from the highest free page down";
        EXPECT_EQ(w.data[1], 0x83) << "a private data page";
        EXPECT_EQ(w.data[2], 63) << "linked to the first page";
        stored.insert(stored.end(), w.data.begin() + 5, w.data.end());
    }
    // The first write carries the object header: 0xFF 0xFF, the length
    // (5000), no identifier, a label of 5 bytes, no application, 0xFF.
    ASSERT_GE(writes[0].data.size(), 5u + 104);
    EXPECT_EQ(Bytes(writes[0].data.begin() + 5, writes[0].data.begin() + 13),
              (Bytes{0xFF, 0xFF, 0x88, 0x13, 0, 5, 0, 0xFF}));
    ASSERT_EQ(stored.size(), 104 + data.size());
    EXPECT_EQ(Bytes(stored.begin() + 40, stored.begin() + 45), (Bytes{'t', 'h', 'r', 'e', 'e'}));
    EXPECT_EQ(Bytes(stored.begin() + 104, stored.end()), data);
}

// A session with a login: the firmware's minor version decides whether the
// login's key stays in force after the logout.
struct LoginCase {
    // Becomes the test's name suffix, so it must be unique and hold only letters, digits or
    // underscores.
    const char* name;
    const char* minor;
    bool keepsKey;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

class WireCheckLogin : public WireCheck, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(WireCheckLogin, FramesAfterTheLoginAreEncryptedAndMacedUnderTheSessionKey)
{
    StartKey({"--fw-minor", GetParam().minor, "--pages", "8", "--page", "0:public:8:none:10"},
             {"--first-session", "0x1234"});
    const auto mark = Env().LogMark();
    auto token = Open(kSerial);
    token->OpenSession(true, false);
    ASSERT_EQ(token->SessionId, 0x1234);
    token->Login("12345678");
    ASSERT_EQ(token->SessionState, SessionState::User);
    token->SetOpTime();
    token->GetInfo();
    HsmPageInfo info;
    const auto page = token->ReadPage(0, info);
    token->Logout();
    ASSERT_EQ(token->SessionState, SessionState::None);
    token->GetInfo();
    token->CloseSession();
    ASSERT_EQ(token->SessionId, 0);
    token->GetInfo();
    token.reset();

    const auto logged = WaitApdus(Env(), mark, 12);
    ASSERT_EQ(logged.size(), 12u);
    WireChannel ch;
    std::vector<Exchange> xs;
    auto next = [&] {
        xs.push_back(ch.Read(logged[xs.size()]));
        const Exchange& x = xs.back();
        EXPECT_EQ(x.problem, "") << "exchange " << xs.size() - 1;
        EXPECT_EQ(x.status, 0) << "exchange " << xs.size() - 1;
        return x;
    };
    auto underChannelKey = [](const Exchange& x) {
        EXPECT_TRUE(x.requestMac) << "opcode " << int(x.opcode);
        EXPECT_TRUE(x.answerMac) << "opcode " << int(x.opcode);
    };

    // Opening and the device session: the default key, in the clear.
    Exchange x = next();
    EXPECT_EQ(x.opcode, 16);
    underChannelKey(x);
    x = next();
    EXPECT_EQ(x.opcode, 32);
    EXPECT_EQ(x.session, 0);
    underChannelKey(x);
    EXPECT_EQ(x.answerData, (Bytes{0x34, 0x12}));
    x = next();
    EXPECT_EQ(x.opcode, 240);
    EXPECT_EQ(x.session, 0x1234) << "session number little-endian";
    EXPECT_TRUE(x.extended);
    EXPECT_EQ(x.data.size(), 80u);
    underChannelKey(x);
    EXPECT_EQ(x.answerData.size(), 268u);

    // The login's clock and the login itself go under the key of device
    // authentication, which only the two ends know, and in the clear.
    const auto [k1, k2] = e2e::PasswordKeys("12345678");
    x = next();
    EXPECT_EQ(x.opcode, 160);
    EXPECT_FALSE(x.requestMac || x.answerMac) << "still under the default key after device authentication";
    ASSERT_EQ(x.data.size(), 4u);
    EXPECT_LE(std::llabs(std::int64_t{Le32(x.data, 0)} - KeyClockNow()), 120) << HexText(x.data);
    x = next();
    EXPECT_EQ(x.opcode, 38);
    EXPECT_FALSE(x.requestMac || x.answerMac) << "still under the default key after device authentication";
    EXPECT_EQ(x.data, e2e::AesEcb(k2, k1)) << "login block: K1 under K2";
    ASSERT_EQ(x.answerData.size(), 32u);
    const Bytes m = e2e::AesEcb(k1, x.answerData);
    ch.PutLoginKeys(Bytes(m.begin(), m.begin() + 16), Bytes(m.begin() + 16, m.end()));

    // Logged in: the session key and one keystream across both directions.
    x = next();
    EXPECT_EQ(x.opcode, 160);
    underChannelKey(x);
    ASSERT_EQ(x.data.size(), 4u);
    EXPECT_NE(x.wireData, x.data) << "clock sent in the clear";
    EXPECT_LE(std::llabs(std::int64_t{Le32(x.data, 0)} - KeyClockNow()), 120) << HexText(x.data);
    x = next();
    EXPECT_EQ(x.opcode, 16);
    underChannelKey(x);
    ASSERT_EQ(x.answerData.size(), 32u);
    EXPECT_NE(x.answerWireData, x.answerData) << "information answered in the clear";
    EXPECT_EQ(Le32(x.answerData, 0), kSerial);
    x = next();
    EXPECT_EQ(x.opcode, 50);
    underChannelKey(x);
    EXPECT_TRUE(x.extended);
    EXPECT_EQ(x.data, Bytes{0x00});
    ASSERT_EQ(x.answerData.size(), 4u + 10);
    EXPECT_NE(x.answerWireData, x.answerData) << "page answered in the clear";
    EXPECT_EQ(Bytes(x.answerData.begin() + 4, x.answerData.end()), page);
    EXPECT_EQ(page, (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    x = next();
    EXPECT_EQ(x.opcode, 42);
    underChannelKey(x);
    for (std::size_t i = 5; i < xs.size(); ++i) {
        EXPECT_FALSE(xs[i].requestMacDefault) << "opcode " << int(xs[i].opcode);
        EXPECT_FALSE(xs[i].answerMacDefault) << "opcode " << int(xs[i].opcode);
    }

    // Logged out: in the clear, under the login's key or the default key.
    ch.EndLogin(GetParam().keepsKey);
    x = next();
    EXPECT_EQ(x.opcode, 16);
    underChannelKey(x);
    EXPECT_EQ(x.requestMacDefault, !GetParam().keepsKey);
    ASSERT_EQ(x.answerData.size(), 32u);
    EXPECT_EQ(Le32(x.answerData, 0), kSerial);
    x = next();
    EXPECT_EQ(x.opcode, 36);
    EXPECT_EQ(x.session, 0x1234);
    underChannelKey(x);

    // Session closed: session 0 and the default key again.
    ch.PutDefaultKey();
    x = next();
    EXPECT_EQ(x.opcode, 16);
    EXPECT_EQ(x.session, 0);
    underChannelKey(x);
}

INSTANTIATE_TEST_SUITE_P(Cases, WireCheckLogin,
                         ::testing::Values(LoginCase{"MinorVersion3KeepsTheLoginKey", "3", true},
                                           LoginCase{"MinorVersion0GoesBackToTheDefaultKey", "0", false}),
                         [](const ::testing::TestParamInfo<LoginCase>& info) { return std::string(info.param.name); });

}  // namespace
