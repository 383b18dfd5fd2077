// The key object's state, and the operations that end things: logout,
// closing the device session, disposal.
#include "TokenTestSupport.h"

#include "token/OrvantaToken.h"

using namespace tt;
using scripted::Script;

namespace {

// Checks what the token object holds after opening, logout, session close and disposal: the
// session number, the role, and the MAC and cipher in force. Most tests set a session number or
// log in with this key and counter, run one operation, and compare object addresses to see what
// was replaced. A probe request then shows which key the next frame is MACed under. The probe
// changes the fake's own key, so it comes after the checks on the operation's frame. Failures on
// the wire are scripted at the smart-card calls below the token.
const Bytes LoginKey = Hex("8899AABBCCDDEEFF0011223344556677");
const Bytes LoginCounter = Hex("000000000000000000000000000000F0");

class KeyObjectTest : public FakeKeyTest {
protected:
    void SetUp() override
    {
        FakeKeyTest::SetUp();
        // Installs a bare success where FakeKeyTest has not already set an answer; a test may
        // replace it later.
        for (std::uint8_t op : {36, 42, 0x10})
            if (!key_->On.count(op))
                key_->On[op] = [](const Frame&) { return FakeKey::Result{0, {}}; };
        // Info is encoded at each request, not once here, so a later change to it appears in the
        // next answer.
        key_->On[16] = [this](const Frame&) { return FakeKey::Result{0, Info.Encode()}; };
    }

    // MACs a probe under the key in force and says which key the fake saw it under.
    bool NextFrameMacedUnder(OrvantaToken& hsm, const Bytes& key)
    {
        // The fake is switched to the candidate key, so a frame MACed under any other key raises
        // its BadMacs count. The count is compared with its earlier value because it may not start
        // at zero.
        key_->MacKey = key;
        // The fake must forget its keystream as well, since the probe is expected to arrive
        // unencrypted.
        key_->Stream.reset();
        const int before = key_->BadMacs;
        Bytes answer;
        hsm.HsmTransact(HsmCommand::GetInfo, {}, 32, answer);
        return key_->BadMacs == before;
    }

    // Counts every transmit the script has seen, those of the opening included, so only a
    // difference between two calls is meaningful.
    std::size_t Frames() const { return Script::Transmitted().size(); }
};

TEST_F(KeyObjectTest, NewObjectIsOpenedWithoutSessionOrRole)
{
    auto hsm = OpenAs<OrvantaToken>();
    EXPECT_EQ(hsm->SessionState, SessionState::None);
    EXPECT_EQ(hsm->SessionId, 0);
    EXPECT_EQ(hsm->Ctr, nullptr);
    EXPECT_EQ(hsm->GetHsmType(), HsmType::Token);
    EXPECT_EQ(hsm->Context, context_);
    ASSERT_NE(hsm->Mac, nullptr);
    ASSERT_NE(hsm->DefaultMac, nullptr);
    // Two objects under one key: the one in force can be replaced at login while the default one
    // stays for the return.
    EXPECT_NE(hsm->Mac.get(), hsm->DefaultMac.get());

    // Both MACs are under the default key.
    const Bytes message = Hex("00112233445566778899AABBCCDDEEFF0102");
    // The same 18 bytes run through both objects must give one 6-byte code, which is also checked
    // against Mac6 under the default key.
    Bytes a(6), b(6);
    hsm->Mac->Update(message, 0, static_cast<std::int32_t>(message.size()));
    hsm->Mac->Final(a, 0);
    hsm->DefaultMac->Update(message, 0, static_cast<std::int32_t>(message.size()));
    hsm->DefaultMac->Final(b, 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, Mac6(DefaultKeyBytes(), message));
}

// Status is the key's answer to command 42, and MinorDigit goes into the ATR the token is opened
// with. DefaultKeyAfter tells which key must MAC the next request and is read only when the role
// has ended. KeysUnchanged demands that the cipher object is still the same one.
struct LogoutCase {
    const char* Name;
    std::uint8_t Status;
    std::uint8_t MinorDigit;
    SessionState StateAfter;
    bool DefaultKeyAfter;
    bool KeysUnchanged;
};

class LogoutTest : public KeyObjectTest, public ::testing::WithParamInterface<LogoutCase> {};

TEST_P(LogoutTest, EndsTheRoleAndKeepsOrDropsTheLoginKey)
{
    const LogoutCase& c = GetParam();
    auto hsm = OpenAs<OrvantaToken>(KeyAtr(c.MinorDigit));
    // Set directly, without a command, so that a logout which also cleared the session would show
    // as 0.
    hsm->SessionId = 7;
    LogIn(*hsm, LoginKey, LoginCounter);
    // These addresses are only compared, never followed, because the logout may destroy the cipher
    // they point to.
    const auto* cipher = hsm->Cipher.get();
    const auto* ctr = hsm->Ctr.get();
    const auto* defaultMac = hsm->DefaultMac.get();
    const std::uint8_t status = c.Status;
    key_->On[42] = [status](const Frame&) { return FakeKey::Result{status, {}}; };

    hsm->Logout();

    EXPECT_EQ(key_->Opcodes(), std::vector<std::uint8_t>{42});
    EXPECT_TRUE(key_->Received[0].Data.empty());
    EXPECT_EQ(key_->Received[0].Le, 6u);
    EXPECT_EQ(hsm->SessionState, c.StateAfter);
    EXPECT_EQ(hsm->SessionId, 7) << "the device session stays open";
    EXPECT_EQ(hsm->Ctr.get(), ctr);
    EXPECT_EQ(hsm->DefaultMac.get(), defaultMac);
    if (c.KeysUnchanged) {
        EXPECT_EQ(hsm->Cipher.get(), cipher);
    }
    // After a refusal the role is still in force and requests remain encrypted, so the plain probe
    // would not fit.
    if (c.StateAfter == SessionState::None) {
        // The next request: MACed under the key left in force, and unencrypted.
        EXPECT_TRUE(NextFrameMacedUnder(*hsm, c.DefaultKeyAfter ? DefaultKeyBytes() : LoginKey));
        EXPECT_TRUE(key_->Received.back().Data.empty());
    }
}

// A refusal (0x6A) keeps the user logged in. On success the minor digit decides: with '2' the role
// ends but frames are still MACed under the login key, with '0' the default key returns.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogoutTest,
    ::testing::Values(LogoutCase{"RefusedChangesNothing", 0x6A, '2', SessionState::User, false, true},
                      LogoutCase{"NewerFirmwareKeepsTheLoginKey", 0x00, '2', SessionState::None, false, true},
                      LogoutCase{"MinorZeroReturnsToTheDefaultKey", 0x00, '0', SessionState::None, true, false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(KeyObjectTest, LogoutWhenTheCardIsGoneRaisesNothingAndChangesNothing)
{
    auto hsm = OpenAs<OrvantaToken>(KeyAtr('0'));
    LogIn(*hsm, LoginKey, LoginCounter, SessionState::SecurityOfficer);
    const auto* cipher = hsm->Cipher.get();
    // FailNth counts from the first call of the script, so the transmits already made plus one
    // picks the logout's own.
    Script::FailNth("SCardTransmit", static_cast<int>(Script::CallsOf("SCardTransmit").size()) + 1,
                    SCARD_W_REMOVED_CARD);
    EXPECT_NO_THROW(hsm->Logout());
    EXPECT_EQ(hsm->SessionState, SessionState::SecurityOfficer);
    EXPECT_EQ(hsm->Cipher.get(), cipher);

    // A short answer or a bad MAC is swallowed the same way.
    key_->Tamper = [](Bytes& a) { a[0] ^= 0xFF; };
    EXPECT_NO_THROW(hsm->Logout());
    EXPECT_EQ(hsm->SessionState, SessionState::SecurityOfficer);
    EXPECT_EQ(hsm->Cipher.get(), cipher);
}

TEST_F(KeyObjectTest, CloseSessionWithoutASessionSendsNothing)
{
    auto hsm = OpenAs<OrvantaToken>();
    // The opening may have sent frames of its own, so the count is taken just before the call.
    const auto before = Frames();
    hsm->CloseSession();
    EXPECT_EQ(Frames(), before);
}

class CloseSessionTest : public KeyObjectTest, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(CloseSessionTest, SendsCommand36AndReturnsToTheDefaultKeyWhateverTheStatus)
{
    auto hsm = OpenAs<OrvantaToken>();
    // Two different bytes, so a swapped or truncated session number in the frame would be noticed.
    hsm->SessionId = 0x0102;
    LogIn(*hsm, LoginKey, LoginCounter);
    const auto* ctr = hsm->Ctr.get();
    const auto* defaultMac = hsm->DefaultMac.get();
    const std::uint8_t status = GetParam();
    key_->On[36] = [status](const Frame&) { return FakeKey::Result{status, {}}; };

    hsm->CloseSession();

    ASSERT_EQ(key_->Opcodes(), std::vector<std::uint8_t>{36});
    EXPECT_EQ(key_->Received[0].Session, 0x0102);
    EXPECT_EQ(key_->BadMacs, 0);
    // The reset follows any answer that arrives, 0x6A included; only a failure on the wire leaves
    // the session as it was.
    EXPECT_EQ(hsm->SessionId, 0);
    EXPECT_EQ(hsm->SessionState, SessionState::None);
    EXPECT_EQ(hsm->Ctr.get(), ctr);
    EXPECT_EQ(hsm->DefaultMac.get(), defaultMac);
    EXPECT_TRUE(NextFrameMacedUnder(*hsm, DefaultKeyBytes()));
    EXPECT_EQ(key_->Received.back().Session, 0);
}

INSTANTIATE_TEST_SUITE_P(Statuses, CloseSessionTest, ::testing::Values(0x00, 0x6A));

TEST_F(KeyObjectTest, CloseSessionThatFailsOnTheWireChangesNothing)
{
    auto hsm = OpenAs<OrvantaToken>();
    hsm->SessionId = 9;
    LogIn(*hsm, LoginKey, LoginCounter);
    const auto* cipher = hsm->Cipher.get();
    // Contrast this with a refusing status: here no answer comes back, so session 9, the role and
    // the cipher must all survive.
    Script::FailNth("SCardTransmit", static_cast<int>(Script::CallsOf("SCardTransmit").size()) + 1,
                    SCARD_E_NO_SMARTCARD);
    EXPECT_NO_THROW(hsm->CloseSession());
    EXPECT_EQ(hsm->SessionId, 9);
    EXPECT_EQ(hsm->SessionState, SessionState::User);
    EXPECT_EQ(hsm->Cipher.get(), cipher);
}

TEST_F(KeyObjectTest, DisposeClosesTheSessionReleasesTheCardOnceAndLeavesTheContext)
{
    auto hsm = OpenAs<OrvantaToken>();
    hsm->SessionId = 3;
    const SCARDHANDLE card = hsm->Reader->Handle();

    // With false, neither the session nor the card handle is touched; the later call with true
    // still finds both to close.
    hsm->Dispose(false);
    EXPECT_TRUE(key_->Received.empty());
    EXPECT_EQ(Script::OpenCards(), 1u);

    hsm->Dispose(true);
    EXPECT_EQ(key_->Opcodes(), std::vector<std::uint8_t>{36});
    const auto disconnects = Script::CallsOf("SCardDisconnect");
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_EQ(disconnects[0].Card, card);
    EXPECT_EQ(disconnects[0].Disposition, static_cast<DWORD>(SCARD_LEAVE_CARD));
    EXPECT_EQ(Script::OpenCards(), 0u);
    // The transmit of 36 came before the release.
    const auto& calls = Script::Calls();
    // The last recorded call is the disconnect, so the one before it must be the transmit. In the
    // other order, command 36 would have no card to go to.
    EXPECT_EQ(calls[calls.size() - 2].Function, "SCardTransmit");

    // Dropping the object after its disposal sends and releases nothing more.
    hsm.reset();
    EXPECT_EQ(key_->Received.size(), 1u);
    EXPECT_EQ(Script::CallsOf("SCardDisconnect").size(), 1u);
    EXPECT_TRUE(Script::CallsOf("SCardReleaseContext").empty()) << "the context is the caller's";
}

TEST_F(KeyObjectTest, DisposeWithoutASessionOnlyReleasesAndIgnoresAFailingRelease)
{
    auto hsm = OpenAs<OrvantaToken>();
    Script::FailNth("SCardDisconnect", 1, SCARD_E_NO_SERVICE);
    EXPECT_NO_THROW(hsm->Dispose(true));
    EXPECT_TRUE(key_->Received.empty());
    // The reader is let go even though its release failed, so nothing tries to release it a second
    // time.
    EXPECT_EQ(hsm->Reader, nullptr);
}

TEST_F(KeyObjectTest, DroppingAnOpenObjectClosesItsSessionAndReleasesTheCard)
{
    auto hsm = OpenAs<OrvantaToken>();
    hsm->SessionId = 5;
    // Destruction alone must do the work of Dispose(true), as the test never calls it.
    hsm.reset();
    EXPECT_EQ(key_->Opcodes(), std::vector<std::uint8_t>{36});
    EXPECT_EQ(Script::OpenCards(), 0u);
}

} // namespace
