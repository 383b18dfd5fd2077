// Password hashing, the logins and the other operations on roles.
#include "TokenTestSupport.h"

#include "token/HsmException.h"
#include "token/OrvantaToken.h"

#include <openssl/evp.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

using namespace tt;
using scripted::Script;

namespace {

// K1 and K2 by the chain of 10,000 SHA-512 digests, with OpenSSL.
std::pair<Bytes, Bytes> ReferenceHash(const std::string& password)
{
    Bytes d(64);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(password.data(), password.size(), d.data(), &length, EVP_sha512(), nullptr), 1);
    // Starts at 1 because the digest above is the first of the 10,000. Each round hashes the 64
    // bytes of the one before, in place.
    for (int i = 1; i < 10000; ++i)
        EXPECT_EQ(EVP_Digest(d.data(), d.size(), d.data(), &length, EVP_sha512(), nullptr), 1);
    // K1 is bytes 0 to 15 of the last digest and K2 is bytes 32 to 47; the bytes between and after
    // them are not used.
    return {Bytes(d.begin(), d.begin() + 16), Bytes(d.begin() + 32, d.begin() + 48)};
}

TEST(HashPassword, IsTheChainOfTenThousandSha512Digests)
{
    for (const std::string password : {"", "Пароль-ключа №1", "1234"}) {
        const auto [k1, k2] = ReferenceHash(password);
        // The first output is four bytes longer than needed, and the 0xEE filling shows whether
        // anything is written past byte 16.
        Bytes first(20, 0xEE), second(16, 0xEE);
        BaseHsm::HashPassword(password, first, second);
        EXPECT_EQ(Bytes(first.begin(), first.begin() + 16), k1) << password;
        EXPECT_EQ(Bytes(first.begin() + 16, first.end()), Bytes(4, 0xEE)) << "only 16 bytes written";
        EXPECT_EQ(second, k2) << password;
    }
}

TEST(HashPassword, RefusesOutputsShorterThan16Bytes)
{
    // One byte too short. Each output is tried in turn beside one of exactly 16, so both must be
    // checked.
    Bytes shortArray(15), room(16);
    EXPECT_THROW(BaseHsm::HashPassword("x", shortArray, room), std::invalid_argument);
    EXPECT_THROW(BaseHsm::HashPassword("x", room, shortArray), std::invalid_argument);
}

class PasswordTest : public FakeKeyTest {
protected:
    void SetUp() override
    {
        FakeKeyTest::SetUp();
        hsm_ = OpenAs<OrvantaToken>(KeyAtr('0'));
        for (std::uint8_t op : {160, 64, 2, 102, 104})
            key_->On[op] = [](const Frame&) { return FakeKey::Result{0, {}}; };
        key_->On[38] = key_->On[40] = [this](const Frame& f) { return LoginAnswer(f); };
        key_->Tamper = [this](Bytes& answer) {
            if (auto spoil = std::exchange(SpoilNext, nullptr))
                spoil(answer);
        };
    }

    // As after device authentication: a device session and its key in force, no role.
    void OpenDeviceSession()
    {
        hsm_->SessionId = 0x1234;
        PutSessionKeys(*hsm_, AuthKey, Hex("000102030405060708090A0B0C0D0E0F"));
        key_->MacKey = AuthKey;
    }

    // The key's side of a login: a random answer A; both sides then use M = E_K1(A).
    FakeKey::Result LoginAnswer(const Frame& f)
    {
        LoginBlocks.push_back(f.Data);
        SpoilNext = SpoilLogin;
        if (LoginStatus != 0)
            return {LoginStatus, {}};
        Bytes a = testenv::SpacedHex("00112233445566778899AABBCCDDEEFF F0E1D2C3B4A5968778695A4B3C2D1E0F");
        const auto [k1, k2] = ReferenceHash(Password);
        const Bytes m = Concat({AesBlock(k1, Bytes(a.begin(), a.begin() + 16)),
                                AesBlock(k1, Bytes(a.begin() + 16, a.begin() + 32))});
        a.resize(LoginAnswerLength, 0x42);
        key_->AfterAnswer = [m](FakeKey& k) {
            const Bytes key(m.begin(), m.begin() + 16);
            k.MacKey = key;
            k.Stream = std::make_unique<Keystream>(key, Bytes(m.begin() + 16, m.end()));
        };
        return {0, a};
    }

    std::string Password = "секрет-1234";
    std::uint8_t LoginStatus = 0;
    std::size_t LoginAnswerLength = 32;
    std::vector<Bytes> LoginBlocks;
    // Changes the raw answer to the next login on its way back.
    std::function<void(Bytes&)> SpoilLogin;
    std::function<void(Bytes&)> SpoilNext;
    const Bytes AuthKey = Hex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
    std::unique_ptr<OrvantaToken> hsm_;
};

TEST_F(PasswordTest, UserLoginPutsTheKeysFromTheAnswerInForce)
{
    clock_->Now = std::chrono::sys_days(std::chrono::year(2023) / 1 / 1);
    hsm_->Login(Password);
    EXPECT_EQ(key_->Opcodes(), (std::vector<std::uint8_t>{160, 38}));
    EXPECT_EQ(key_->Received[0].Data, Hex("00ECA405"));
    // 32 bytes of answer and the 6-byte MAC.
    EXPECT_EQ(key_->Received[1].Le, 38u);
    EXPECT_EQ(hsm_->SessionState, SessionState::User);
    EXPECT_EQ(key_->BadMacs, 0);

    // The block is K1 under K2.
    const auto [k1, k2] = ReferenceHash(Password);
    EXPECT_EQ(LoginBlocks.at(0), AesBlock(k2, k1));

    // From here on: MAC under M[0..15], data encrypted from the counter M[16..31].
    key_->On[0x50] = [](const Frame& f) { return FakeKey::Result{0, f.Data}; };
    Bytes answer;
    EXPECT_EQ(hsm_->HsmTransact(static_cast<HsmCommand>(0x50), Hex("CAFE"), 2, answer), 0);
    EXPECT_EQ(key_->Received.back().Data, Hex("CAFE"));
    // The scripted layer holds the frame as it was sent, while key_->Received holds it after
    // decryption.
    EXPECT_NE(ParseFrame(Script::Transmitted().back()).Data, Hex("CAFE")) << "encrypted on the wire";
    EXPECT_EQ(answer, Hex("CAFE"));
    EXPECT_EQ(key_->BadMacs, 0);
}

TEST_F(PasswordTest, SecurityOfficerLoginSendsTheSameBlockWithCommand40)
{
    hsm_->LoginSo(Password);
    EXPECT_EQ(key_->Opcodes(), (std::vector<std::uint8_t>{160, 40}));
    EXPECT_EQ(hsm_->SessionState, SessionState::SecurityOfficer);
    // SetUp scripts no answer for the logout command, so without this it would get status 0x6E.
    key_->On[42] = [](const Frame&) { return FakeKey::Result{0, {}}; };
    hsm_->Logout(); // minor 0: back to the default key
    ASSERT_EQ(hsm_->SessionState, SessionState::None);
    // The key's side does not follow the logout by itself. With the old stream left in place it
    // would garble the next login block, and the MAC would not match.
    key_->MacKey = DefaultKeyBytes();
    key_->Stream.reset();
    hsm_->Login(Password);
    ASSERT_EQ(LoginBlocks.size(), 2u);
    // The block depends on the password alone; the opcode is what tells the roles apart.
    EXPECT_EQ(LoginBlocks[0], LoginBlocks[1]);
    EXPECT_EQ(hsm_->SessionState, SessionState::User);
}

struct LoginRefusal {
    const char* Name;
    bool User;
    std::uint8_t Status;
    const char* Message;
};

void PrintTo(const LoginRefusal& c, std::ostream* os) { *os << c.Name; }

class LoginRefusalTest : public PasswordTest, public ::testing::WithParamInterface<LoginRefusal> {};

// The key answered and the host read it: the device session goes on.
TEST_P(LoginRefusalTest, LeavesTheStateTheKeysAndTheSession)
{
    const LoginRefusal& c = GetParam();
    OpenDeviceSession();
    LoginStatus = c.Status;
    const auto* cipher = hsm_->Cipher.get();
    const auto* ctr = hsm_->Ctr.get();
    ExpectHsmError([&] { c.User ? hsm_->Login(Password) : hsm_->LoginSo(Password); }, c.Status, c.Message);
    EXPECT_EQ(key_->Opcodes(), (std::vector<std::uint8_t>{160, static_cast<std::uint8_t>(c.User ? 38 : 40)}));
    EXPECT_EQ(hsm_->SessionState, SessionState::None);
    EXPECT_EQ(hsm_->SessionId, 0x1234);
    EXPECT_EQ(hsm_->Cipher.get(), cipher);
    EXPECT_EQ(hsm_->Ctr.get(), ctr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoginRefusalTest,
    ::testing::Values(LoginRefusal{"WrongPassword", true, 48, "Помилка входу: неправильний пароль"},
                      LoginRefusal{"WrongPasswordSo", false, 48, "Помилка входу: неправильний пароль"},
                      LoginRefusal{"Blocked", true, 60, "Помилка входу: Користувача заблоковано"},
                      LoginRefusal{"Status60ForTheOfficer", false, 60, "Помилка входу"},
                      LoginRefusal{"OtherStatus", true, 0x6A, "Помилка входу"},
                      LoginRefusal{"OtherStatusSo", false, 0x69, "Помилка входу"}),
    [](const auto& info) { return std::string(info.param.Name); });

struct LostLogin {
    const char* Name;
    bool User;
    std::function<void(Bytes&)> Spoil;  // the raw answer on its way back
    std::size_t AnswerLength;           // of the plaintext answer data
    bool Pulled;                        // the login's transmit fails in PC/SC
    std::optional<std::uint8_t> Code;   // none: a PC/SC error
    const char* Message;
};

void PrintTo(const LostLogin& c, std::ostream* os) { *os << c.Name; }

class LostLoginTest : public PasswordTest, public ::testing::WithParamInterface<LostLogin> {};

// The key may have logged in and moved to keys the host cannot know: the
// device session is given up, and the next login starts a new one.
TEST_P(LostLoginTest, GivesUpTheDeviceSession)
{
    const LostLogin& c = GetParam();
    OpenDeviceSession();
    SpoilLogin = c.Spoil;
    LoginAnswerLength = c.AnswerLength;
    if (c.Pulled)
        Script::FailNth("SCardTransmit", static_cast<int>(Script::CallsOf("SCardTransmit").size()) + 2,
                        SCARD_W_REMOVED_CARD);
    auto login = [&] { c.User ? hsm_->Login(Password) : hsm_->LoginSo(Password); };
    if (c.Code)
        ExpectHsmError(login, *c.Code, c.Message);
    else
        EXPECT_THROW(login(), PcscError);

    // Command 36 on the session, under the key in force before; whatever it
    // gets back, the session is gone.
    const std::uint8_t command = c.User ? 38 : 40;
    EXPECT_EQ(key_->Opcodes(), (c.Pulled ? std::vector<std::uint8_t>{160, 36}
                                         : std::vector<std::uint8_t>{160, command, 36}));
    EXPECT_EQ(Script::Transmitted().back(), Concat({Hex("FF24341206"),
                                                    Mac6(AuthKey, Hex("FF24341206")), Hex("06")}));
    EXPECT_EQ(hsm_->SessionId, 0);
    EXPECT_EQ(hsm_->SessionState, SessionState::None);

    // A new session, as before the first login: MACed under the default key.
    key_->MacKey = DefaultKeyBytes();
    key_->Stream.reset();
    key_->On[32] = [](const Frame&) { return FakeKey::Result{0, Hex("7856")}; };
    TakeReceived();
    const int badMacs = key_->BadMacs;
    hsm_->OpenSession(true, true);
    ASSERT_EQ(key_->Opcodes(), std::vector<std::uint8_t>{32});
    EXPECT_EQ(key_->Received[0].Session, 0);
    EXPECT_EQ(key_->BadMacs, badMacs);
    EXPECT_EQ(hsm_->SessionId, 0x5678);

    SpoilLogin = nullptr;
    LoginAnswerLength = 32;
    login();
    EXPECT_EQ(hsm_->SessionState, c.User ? SessionState::User : SessionState::SecurityOfficer);
    EXPECT_EQ(key_->BadMacs, badMacs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LostLoginTest,
    ::testing::Values(
        LostLogin{"MacError", true, [](Bytes& a) { a[0] ^= 0x01; }, 32, false, 42,
                  "Помилка обміну даними (неправильна контрольна сума)"},
        LostLogin{"MacErrorSo", false, [](Bytes& a) { a[5] ^= 0x80; }, 32, false, 42,
                  "Помилка обміну даними (неправильна контрольна сума)"},
        LostLogin{"ShortFrame", true, [](Bytes& a) { a.resize(7); }, 32, false, 8, "Помилка обміну даними"},
        LostLogin{"OversizedFrame", false, [](Bytes& a) { a.resize(2057); }, 32, false, std::nullopt, ""},
        LostLogin{"PcscError", true, nullptr, 32, true, std::nullopt, ""},
        LostLogin{"Answer31", true, nullptr, 31, false, 8, "Помилка обміну даними"},
        LostLogin{"Answer33", false, nullptr, 33, false, 8, "Помилка обміну даними"},
        LostLogin{"NoAnswerData", true, nullptr, 0, false, 8, "Помилка обміну даними"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(PasswordTest, AClockBefore2020StopsTheLoginBeforeAnythingIsSent)
{
    clock_->Now = std::chrono::sys_days(std::chrono::year(2019) / 6 / 1);
    // All three calls set the clock first, so they stop on a date they cannot encode before their
    // own command is sent.
    EXPECT_THROW(hsm_->Login(Password), std::overflow_error);
    EXPECT_THROW(hsm_->Format(Password), std::overflow_error);
    EXPECT_THROW(hsm_->SetPassword(Password), std::overflow_error);
    EXPECT_TRUE(key_->Received.empty());
}

TEST_F(PasswordTest, ARefusedClockDoesNotStopTheLogin)
{
    // A status from the key is not treated like a date that cannot be encoded: the refusal is
    // passed over and the login goes on.
    key_->On[160] = [](const Frame&) { return FakeKey::Result{0x6A, {}}; };
    hsm_->Login(Password);
    EXPECT_EQ(hsm_->SessionState, SessionState::User);
}

// Held is the limit the token object knows before the change, and Reported is the one the key
// gives when asked afterwards. An empty LimitSent means that no opcode 102 is expected.
struct FollowUp {
    const char* Name;
    SessionState Role;
    std::uint8_t MinorDigit;
    std::uint8_t Held;
    std::uint8_t Reported;
    std::vector<std::uint8_t> Opcodes;
    Bytes LimitSent;
    std::uint8_t LimitAfter;
};

class SetPasswordTest : public PasswordTest, public ::testing::WithParamInterface<FollowUp> {};

TEST_P(SetPasswordTest, OnMinorZeroTheOfficerPutsTheHeldLimitBack)
{
    const FollowUp& c = GetParam();
    hsm_->FirmwareMinor = static_cast<std::uint8_t>(c.MinorDigit - '0');
    // The role is set directly instead of logging in, so the default keys stay in force and the
    // received frames begin with those of SetPassword.
    hsm_->SessionState = c.Role;
    hsm_->MaxAuthAttempts = c.Held;
    // Shared by two handlers: opcode 102 stores the new limit and the next opcode 16 reports it.
    // Captured by value, each handler would keep a number of its own.
    auto reported = std::make_shared<std::uint8_t>(c.Reported);
    key_->On[16] = [this, reported](const Frame&) {
        InfoRecord r = Info;
        r.MaxAuthAttempts = *reported;
        return FakeKey::Result{0, r.Encode()};
    };
    key_->On[102] = [reported](const Frame& f) {
        *reported = f.Data.at(0);
        return FakeKey::Result{0, {}};
    };

    hsm_->SetPassword("нове-гасло");

    EXPECT_EQ(key_->Opcodes(), c.Opcodes);
    const auto [k1, k2] = ReferenceHash("нове-гасло");
    // Frame 0 is the clock and frame 1 the password, as K1 followed by K2. Where a limit is sent
    // it is frame 3, after the info read.
    EXPECT_EQ(key_->Received.at(1).Data, Concat({k1, k2}));
    if (!c.LimitSent.empty()) {
        EXPECT_EQ(key_->Received.at(3).Data, c.LimitSent);
    }
    EXPECT_EQ(hsm_->MaxAuthAttempts, c.LimitAfter);
    EXPECT_EQ(hsm_->SessionState, c.Role);
}

// The officer's cases on minor 0 fit one rule: a held limit above 100 becomes 10, and the result
// is sent only if the key reports another value. So 255 held and 255 reported sends 0A, while 101
// held and 10 reported sends nothing. A sent limit is followed by a second info read. The user and
// newer firmware stop after opcode 64.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetPasswordTest,
    ::testing::Values(FollowUp{"HeldFiveReportedTen", SessionState::SecurityOfficer, '0', 5, 10, {160, 64, 16, 102, 16}, Hex("05"), 5},
                      FollowUp{"HeldFiveReportedFive", SessionState::SecurityOfficer, '0', 5, 5, {160, 64, 16}, {}, 5},
                      FollowUp{"NoLimitBecomesTen", SessionState::SecurityOfficer, '0', 255, 255, {160, 64, 16, 102, 16}, Hex("0A"), 10},
                      FollowUp{"HeldHundredIsKept", SessionState::SecurityOfficer, '0', 100, 10, {160, 64, 16, 102, 16}, Hex("64"), 100},
                      FollowUp{"HeldAboveHundredReportedTen", SessionState::SecurityOfficer, '0', 101, 10, {160, 64, 16}, {}, 10},
                      FollowUp{"ByTheUser", SessionState::User, '0', 5, 10, {160, 64}, {}, 5},
                      FollowUp{"NewerFirmware", SessionState::SecurityOfficer, '1', 5, 10, {160, 64}, {}, 5}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(PasswordTest, SetPasswordRefusedRaisesItsMessage)
{
    key_->On[64] = [](const Frame&) { return FakeKey::Result{0x45, {}}; };
    hsm_->SessionState = SessionState::SecurityOfficer;
    ExpectHsmError([&] { hsm_->SetPassword("abcd"); }, 0x45, "Помилка зміни пароля");
    // Even for the officer on minor 0 a refusal ends the call: no info read and no limit follow.
    EXPECT_EQ(key_->Opcodes(), (std::vector<std::uint8_t>{160, 64}));
}

TEST_F(PasswordTest, FormatSendsTheNewUserPasswordAfterTheClock)
{
    hsm_->Format("новий");
    EXPECT_EQ(key_->Opcodes(), (std::vector<std::uint8_t>{160, 2}));
    const auto [k1, k2] = ReferenceHash("новий");
    // The payload is K1 and K2 of the new password, 32 bytes, and nothing derived from an earlier
    // one.
    EXPECT_EQ(key_->Received[1].Data, Concat({k1, k2}));
    // Formatting does not log anyone in.
    EXPECT_EQ(hsm_->SessionState, SessionState::None);

    key_->On[2] = [](const Frame&) { return FakeKey::Result{0x52, {}}; };
    ExpectHsmError([&] { hsm_->Format("новий"); }, 0x52, "Помилка форматуваня");
}

TEST_F(PasswordTest, SecurityParamsSendOneByteWithoutTheClock)
{
    hsm_->SetSecurityParams(7);
    EXPECT_EQ(key_->Opcodes(), std::vector<std::uint8_t>{102});
    EXPECT_EQ(key_->Received[0].Data, Hex("07"));
    EXPECT_EQ(hsm_->MaxAuthAttempts, 7);

    key_->On[102] = [](const Frame&) { return FakeKey::Result{0x52, {}}; };
    ExpectHsmError([&] { hsm_->SetSecurityParams(9); }, 0x52,
                   "Помилка встановлення максимальної кількості неправильних спроб автентифікації");
    // The held limit changes only once the key has accepted it, so the refused 9 leaves the 7 from
    // before.
    EXPECT_EQ(hsm_->MaxAuthAttempts, 7);
}

TEST_F(PasswordTest, UnlockSendsCommand104WithoutData)
{
    hsm_->UnlockCo();
    // The only frame: like the limit, the unlock goes out without setting the clock.
    EXPECT_EQ(key_->Opcodes(), std::vector<std::uint8_t>{104});
    EXPECT_TRUE(key_->Received[0].Data.empty());

    key_->On[104] = [](const Frame&) { return FakeKey::Result{0x52, {}}; };
    ExpectHsmError([&] { hsm_->UnlockCo(); }, 0x52, "Помилка розблокування Користувача");
}

} // namespace
