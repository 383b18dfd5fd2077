// The key's frame handler driven in process by the test host: the frame
// layer, device sessions, device authentication, logins, roles, pages and
// the test switches.
#include "TestHost.h"
#include "TestKeys.h"

#include "device/sim/SimDevice.h"
#include "device/sim/SimFaults.h"
#include "device/sim/SimProtocol.h"
#include "device/sim/SimProvision.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace {

using sim::Bytes;
using sim::ByteView;
using testhost::Answer;
using testhost::Host;
namespace Status = sim::Status;

// Holds a simulated key, the memory store it saves to and a host that talks to it. SetUp builds a
// default set before each test; a test that needs other provisioning or switches calls Make again,
// which starts over with a new store, device and host.
class SimDevice : public ::testing::Test {
protected:
    void Make(const sim::ProvisionOptions& o = testkeys::Defaults(), sim::Faults f = {})
    {
        // The host works on the device and the device on the store, so they go in that order.
        // Replacing the store first would leave the old device with a reference to a destroyed
        // object.
        host.reset();
        device.reset();
        store = std::make_unique<testkeys::MemoryStore>();
        device = std::make_unique<sim::Device>(testkeys::Provision(o), *store, std::move(f), ORVANTA_SIM_ISSUER_PEM);
        // The host takes its minor version from the ATR, as the choice of key after a logout
        // depends on it.
        host = std::make_unique<Host>(*device, sim::HostMinorFromAtr(device->Atr()));
    }
    void SetUp() override { Make(); }

    // An answer of status alone, MACed under the default key.
    static void ExpectDefaultError(const Bytes& raw, std::uint8_t status)
    {
        // Bytes 0 to 5 are the MAC, computed over bytes 6 and 7, and byte 7 is the status. The
        // size is asserted first because a failed ASSERT leaves this helper before the shorter
        // answer is indexed.
        ASSERT_EQ(raw.size(), 8u);
        EXPECT_EQ(raw[7], status);
        EXPECT_EQ(testhost::Mac6(testhost::DefaultKeyBytes(), ByteView(raw.data() + 6, 2)),
                  Bytes(raw.begin(), raw.begin() + 6));
    }

    // Members are destroyed in reverse order, so the host goes first and the store last, the same
    // order that Make keeps.
    std::unique_ptr<testkeys::MemoryStore> store;
    std::unique_ptr<sim::Device> device;
    std::unique_ptr<Host> host;
};

// ---- Frame layer -------------------------------------------------------

TEST_F(SimDevice, InformationOnSessionZeroUnderTheDefaultKey)
{
    Answer a = host->Transact(16, {}, 32);
    // Five header bytes (class, opcode, two of session number, length), the six of the MAC and one
    // for the expected length. There is no request data.
    EXPECT_EQ(host->lastFrame.size(), 12u);
    EXPECT_EQ(a.status, 0);
    EXPECT_TRUE(a.macOk);
    ASSERT_EQ(a.data.size(), 32u);
    EXPECT_EQ(sim::Le32(&a.data[0]), 1234567u);
    EXPECT_EQ(sim::Le32(&a.data[4]), 2000u);
    EXPECT_EQ(a.data[8], 8);    // firmware major
    EXPECT_EQ(a.data[9], 64);   // memory size
    EXPECT_EQ(a.data[10], 10);  // login limit
    // The count of failed user logins, which WrongPasswordsCountBlockAndAreUnlocked reads as 3
    // from the same byte.
    EXPECT_EQ(a.data[11], 0);
    EXPECT_EQ(sim::Le16(&a.data[12]), 4);
    EXPECT_EQ(sim::Le32(&a.data[16]), 0u);
}

TEST_F(SimDevice, ExtendedFormAndLeOf256)
{
    Bytes key = testhost::DefaultKeyBytes();
    // A zero in byte 4 marks the extended form, with a two-byte length after it, high byte first.
    // Here that length is 6, the MAC alone, and the MAC covers these seven header bytes.
    Bytes f = {0xFF, 16, 0, 0, 0x00, 0x00, 0x06};
    Bytes mac = testhost::Mac6(key, f);
    f.insert(f.end(), mac.begin(), mac.end());
    f.push_back(0x00);
    // The expected length counts the MAC but not the two closing bytes: 0x26 is 38, which is 32 +
    // 6, and the whole answer is 40 bytes.
    f.push_back(0x26);
    Bytes raw = device->Transmit(f);
    ASSERT_EQ(raw.size(), 40u);
    EXPECT_EQ(raw.back(), 0);

    // 250 bytes expected: short frame whose Le byte is 0.
    Answer a = host->Transact(18, {}, 250);
    // 250 data bytes and 6 of MAC make 256, which one byte can only express as 0, so the frame
    // still has the short form.
    EXPECT_EQ(host->lastFrame.size(), 12u);
    EXPECT_EQ(host->lastFrame.back(), 0);
    EXPECT_EQ(a.status, 0);
    // The key sends the full map of 64 headers of 4 bytes, although 250 bytes were asked for: the
    // expected length does not cut the answer.
    EXPECT_EQ(a.data.size(), 64u * 4);
}

// Opcode 76 is not supported: a frame that passes the frame layer gets 109,
// one that does not gets 103.
TEST_F(SimDevice, FrameLengthsAtTheLimits)
{
    // The short form ends at 249 data bytes (249 + 6 = 255) or 250 expected (250 + 6 = 256). One
    // more of either needs the extended form, which costs three more bytes: 5 + 249 + 6 + 1 = 261,
    // but 7 + 250 + 6 + 2 = 265. With 2050 data bytes the frame is refused for its length before
    // the opcode is looked at.
    struct {
        std::size_t data;
        int expected;
        std::size_t frameSize;
        std::uint8_t status;
    } cases[] = {
        {0, 0, 12, Status::NotSupported},      {249, 250, 261, Status::NotSupported},
        {250, 0, 265, Status::NotSupported},   {0, 251, 15, Status::NotSupported},
        {2049, 0, 2064, Status::NotSupported}, {2050, 0, 2065, Status::BadLength},
    };
    for (const auto& c : cases) {
        Answer a = host->Transact(76, Bytes(c.data, 0x5A), c.expected);
        EXPECT_EQ(host->lastFrame.size(), c.frameSize) << c.data;
        EXPECT_EQ(a.status, c.status) << c.data;
        EXPECT_TRUE(a.macOk || a.macDefault) << c.data;
    }
}

TEST_F(SimDevice, MalformedFramesGetAStatusUnderTheDefaultKey)
{
    // A valid frame of 12 bytes, from which several of the bad ones are made by a single change.
    Bytes good = testhost::BuildFrame(16, 0, {}, 32, testhost::DefaultKeyBytes(), nullptr);
    Bytes badClass = good;
    badClass[0] = 0x00;
    Bytes lcTooLong = good;
    // The true length is 6. With 7 the body would take in the last byte, and nothing would be left
    // for the expected length.
    lcTooLong[4] = 7;
    // Five body bytes cannot hold a six-byte MAC, though the length field agrees with what was
    // sent.
    Bytes lcBelowMac = {0xFF, 16, 0, 0, 5, 1, 2, 3, 4, 5, 0x26};
    // The expected length may not be left out, even where the rest of the frame is complete.
    Bytes noLe(good.begin(), good.end() - 1);
    // This one stops after the first of the two extended length bytes.
    Bytes extendedShort = {0xFF, 16, 0, 0, 0, 0};
    // The length says 7, but six bytes stand between it and the two bytes of expected length.
    Bytes extendedLcWrong = {0xFF, 16, 0, 0, 0, 0, 7, 1, 2, 3, 4, 5, 6, 0, 0x26};
    for (const Bytes& f : {Bytes{}, Bytes{0xFF, 16, 0, 0}, badClass, lcTooLong, lcBelowMac, noLe, extendedShort,
                           extendedLcWrong})
        ExpectDefaultError(device->Transmit(f), Status::BadLength);
}

TEST_F(SimDevice, RandomFramesNeverPassAndNeverCrash)
{
    std::mt19937 rng(5);
    // The seed is fixed, so the same 3000 frames are sent on each run.
    for (int i = 0; i < 3000; ++i) {
        Bytes f(rng() % 300);
        for (auto& b : f)
            b = static_cast<std::uint8_t>(rng());
        // Often enough a frame that parses, so the MAC check is reached.
        if (f.size() >= 12 && i % 2 == 0) {
            f[0] = 0xFF;
            f[2] = f[3] = 0;
            // The size less 5 header bytes and 1 of expected length: a 12-byte frame gets 6, the
            // MAC alone. This fits the short form up to 261 bytes; at 262 the value wraps to 0,
            // the extended mark, so longer frames test the length checks instead.
            f[4] = static_cast<std::uint8_t>(f.size() - 6);
        }
        Bytes raw = device->Transmit(f);
        // A refusal has a fixed shape, MAC and two closing bytes, whatever was wrong with the
        // frame.
        ASSERT_EQ(raw.size(), 8u);
        ASSERT_NE(raw[7], 0);
    }
}

TEST_F(SimDevice, BadRequestMacIsRefused)
{
    Bytes f = testhost::BuildFrame(16, 0, {}, 32, testhost::DefaultKeyBytes(), nullptr);
    // Without request data the MAC starts right behind the five header bytes, so this changes its
    // first byte and leaves the frame well formed.
    f[5] ^= 0x80;
    ExpectDefaultError(device->Transmit(f), Status::BadMac);
    // Under another key altogether.
    Bytes other = testhost::BuildFrame(16, 0, {}, 32, Bytes(16, 1), nullptr);
    ExpectDefaultError(device->Transmit(other), Status::BadMac);
}

TEST_F(SimDevice, OpcodesNotSupported)
{
    // The frames are well formed and correctly MACed, so it is the opcode that is refused. The
    // answer still carries a MAC the host can check.
    for (std::uint8_t op : {0, 1, 66, 76, 161, 242, 255}) {
        Answer a = host->Transact(op, {}, 0);
        EXPECT_EQ(a.status, Status::NotSupported) << int(op);
        EXPECT_TRUE(a.macOk);
    }
}

// ---- Device sessions ---------------------------------------------------

TEST_F(SimDevice, SessionNumbersAreLittleEndianAndChecked)
{
    sim::Faults f;
    // The two bytes differ, so a host or key that swapped them would be noticed.
    f.firstSession = 0x1234;
    Make(testkeys::Defaults(), f);
    Answer a = host->OpenSession();
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.data, (Bytes{0x34, 0x12}));
    Answer clock = host->Transact(160, Bytes{1, 2, 3, 4});
    EXPECT_EQ(host->lastFrame[2], 0x34);
    EXPECT_EQ(host->lastFrame[3], 0x12);
    EXPECT_EQ(clock.status, 0);
    // The clock value is little-endian as well: bytes 01 02 03 04 are read as 0x04030201.
    EXPECT_EQ(device->Clock(), 0x04030201u);
    // The same number with its bytes swapped belongs to no open session. The error comes under the
    // default key, since there is no session to take a key from.
    Bytes raw = device->Transmit(testhost::BuildFrame(16, 0x3412, {}, 32, testhost::DefaultKeyBytes(), nullptr));
    ExpectDefaultError(raw, Status::NoSession);
}

TEST_F(SimDevice, RandomSessionNumbersHaveTwoDifferentBytes)
{
    for (int i = 0; i < 20; ++i) {
        Answer a = host->Transact(32, {}, 2);
        ASSERT_EQ(a.status, 0);
        ASSERT_EQ(a.data.size(), 2u);
        // With unequal bytes a number cannot read the same when swapped, and it cannot be 0, the
        // number used outside a session.
        EXPECT_NE(a.data[0], a.data[1]);
        // Opcode 166 closes the session again, so twenty rounds do not run into the session limit.
        host->Transact(166);
    }
}

TEST_F(SimDevice, SessionLimitResetAndClose)
{
    sim::ProvisionOptions o = testkeys::Defaults();
    o.sessions = 2;
    Make(o);
    EXPECT_EQ(host->Transact(32, {}, 2).status, 0);
    EXPECT_EQ(host->Transact(32, {}, 2).status, 0);
    // Both places are taken, so the third request is refused. Opcode 166 below then ends both
    // sessions at once, where 36 ends the one named in the frame.
    EXPECT_EQ(host->Transact(32, {}, 2).status, Status::SessionsBusy);
    EXPECT_EQ(host->Transact(166).status, 0);
    EXPECT_EQ(device->OpenSessions(), 0u);

    ASSERT_EQ(host->OpenSession().status, 0);
    Answer close = host->Transact(36);
    EXPECT_EQ(close.status, 0);
    EXPECT_TRUE(close.macOk);
    EXPECT_EQ(device->OpenSessions(), 0u);
    // The closed number is sent again by hand; closing took it out of use at once.
    ExpectDefaultError(device->Transmit(testhost::BuildFrame(16, host->session, {}, 32, host->Key(), nullptr)),
                       Status::NoSession);
    // Closing session 0 is refused; the host never sends it.
    host->session = 0;
    EXPECT_EQ(host->Transact(36).status, Status::NoSession);
}

TEST_F(SimDevice, PowerUpEndsEverySession)
{
    ASSERT_EQ(host->OpenSession().status, 0);
    // Powering up returns the ATR, here for firmware 8.3 and this serial number, and leaves no
    // session open behind it.
    EXPECT_EQ(device->PowerUp(), sim::MakeAtr(8, 3, 1234567));
    EXPECT_EQ(device->OpenSessions(), 0u);
}

// ---- Device authentication ---------------------------------------------

TEST_F(SimDevice, AuthenticationAsTheHostChecksIt)
{
    ASSERT_EQ(host->OpenSession().status, 0);
    Host::Auth auth = host->Authenticate();
    ASSERT_EQ(auth.answer.status, 0);
    EXPECT_TRUE(auth.answer.macOk);  // under the default key, in force when it was sent
    // The point takes the first 64 bytes, x then y, and the certificate starts at byte 128, which
    // leaves it 140 of the 268.
    EXPECT_EQ(auth.answer.data.size(), 268u);
    EXPECT_TRUE(auth.pointOnCurve);
    EXPECT_TRUE(auth.certSignatureOk);
    EXPECT_TRUE(auth.deviceSignatureOk);
    EXPECT_EQ(auth.serial, 1234567u);
    EXPECT_EQ(auth.type, 1u);
    EXPECT_EQ(auth.issuer, 1u);
    EXPECT_EQ(Bytes(auth.answer.data.begin() + 128, auth.answer.data.end()), device->State().certificate);

    // The next frames go under k, in the clear.
    Bytes clock = {9, 9, 9, 9};
    Answer a = host->Transact(160, clock);
    // The request data follows the five header bytes. Authentication changes the MAC key, but
    // encryption waits for a login.
    EXPECT_EQ(Bytes(host->lastFrame.begin() + 5, host->lastFrame.begin() + 9), clock);
    EXPECT_EQ(a.status, 0);
    EXPECT_TRUE(a.macOk);
    Answer info = host->Transact(16, {}, 32);
    EXPECT_TRUE(info.macOk);
    // wireData is the answer data as it travelled. The serial number can be read straight from it,
    // so answers are in the clear too.
    EXPECT_EQ(sim::Le32(&info.wireData[0]), 1234567u);
}

TEST_F(SimDevice, AuthenticationNeedsASessionAndAPointOnTheCurve)
{
    // 80 is the right length, so on session 0 the missing session is what gets refused, and in a
    // session it is the zero point. With 79 bytes the length is refused instead.
    Bytes req(80, 0);
    EXPECT_EQ(host->Transact(240, req, 268).status, Status::NoSession);
    ASSERT_EQ(host->OpenSession().status, 0);
    EXPECT_EQ(host->Transact(240, req, 268).status, Status::BadParameter);
    EXPECT_EQ(host->Transact(240, Bytes(79, 0), 268).status, Status::BadLength);
}

// The key writes the shared x as the host does: minimal form at the front
// of 32 zero bytes, not with the zero in front.
TEST_F(SimDevice, ShortSharedXIsHashedWithTheZeroAtTheEnd)
{
    sim::Faults f;
    // The switch makes the shared x start with a zero byte, which by chance would happen about
    // once in 256 runs.
    f.shortSharedX = true;
    Make(testkeys::Defaults(), f);
    ASSERT_EQ(host->OpenSession().status, 0);
    Host::Auth auth = host->Authenticate();
    ASSERT_EQ(auth.answer.status, 0);
    ASSERT_EQ(auth.sharedX.size(), 32u);
    EXPECT_EQ(auth.sharedX[0], 0);
    // An x of 00 A1 B2 ... becomes A1 B2 ... 00: the 31 bytes after the zero move to the front,
    // and the last byte of the buffer stays 0.
    Bytes buf = Host::HostBuffer(auth.sharedX);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 31), Bytes(auth.sharedX.begin() + 1, auth.sharedX.end()));
    EXPECT_EQ(buf[31], 0);
    Answer a = host->Transact(16, {}, 32);
    // The MAC fits only if both sides derived the same key, so this shows that the key hashed the
    // shifted form.
    EXPECT_TRUE(a.macOk);
    // Hashing x with its zero in front gives another key. Without this check the test could pass
    // while the two forms made no difference.
    auto padded = sim::Sha256(auth.sharedX);
    EXPECT_NE(host->Key(), Bytes(padded.begin(), padded.begin() + 16));
}

// The name ends up in the test's name, set turns one switch on, and check looks at what the host
// found in the answer.
struct AuthCase {
    const char* name;
    std::function<void(sim::Faults&)> set;
    std::function<void(const Host::Auth&)> check;
};

// SetUp has already built a key without switches by the time the test body runs; the body replaces
// it with the spoilt one.
class SimAuthSwitch : public SimDevice, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(SimAuthSwitch, GivesTheAnswerTheHostMustRefuse)
{
    sim::Faults f;
    GetParam().set(f);
    Make(testkeys::Defaults(), f);
    ASSERT_EQ(host->OpenSession().status, 0);
    Host::Auth auth = host->Authenticate();
    // The status is 0 and the MAC fits in each case, so the host can notice the fault only by
    // checking the length or content of the answer.
    EXPECT_EQ(auth.answer.status, 0);
    EXPECT_TRUE(auth.answer.macOk);
    GetParam().check(auth);
}

const Bytes kP = sim::CurvePrime();

// The length switches give one byte less and one more than the proper 268. The others keep the
// length and change one thing, so that each check in the host is tried by itself.
INSTANTIATE_TEST_SUITE_P(
    Switches, SimAuthSwitch,
    ::testing::Values(
        AuthCase{"Answer267",
                 [](sim::Faults& f) { f.dataLength.push_back(sim::ParseLengthFault("240:267")); },
                 [](const Host::Auth& a) { EXPECT_EQ(a.answer.data.size(), 267u); }},
        AuthCase{"Answer269",
                 [](sim::Faults& f) { f.dataLength.push_back(sim::ParseLengthFault("240:269")); },
                 [](const Host::Auth& a) { EXPECT_EQ(a.answer.data.size(), 269u); }},
        AuthCase{"PointOffCurve", [](sim::Faults& f) { f.point = sim::PointFault::OffCurve; },
                 [](const Host::Auth& a) {
                     EXPECT_FALSE(a.pointOnCurve);
                     // Both coordinates stay below p, so the point fails the curve equation and
                     // not the range check. Bytes compares from the first byte on, which orders
                     // the numbers as they stand in the answer.
                     EXPECT_LT(Bytes(a.answer.data.begin(), a.answer.data.begin() + 32), kP);
                     EXPECT_LT(Bytes(a.answer.data.begin() + 32, a.answer.data.begin() + 64), kP);
                 }},
        AuthCase{"XIsP", [](sim::Faults& f) { f.point = sim::PointFault::XIsP; },
                 [](const Host::Auth& a) {
                     EXPECT_FALSE(a.pointOnCurve);
                     // Here x is out of range, which the host has to refuse whatever y is.
                     EXPECT_EQ(Bytes(a.answer.data.begin(), a.answer.data.begin() + 32), kP);
                 }},
        AuthCase{"YIsP", [](sim::Faults& f) { f.point = sim::PointFault::YIsP; },
                 [](const Host::Auth& a) {
                     EXPECT_EQ(Bytes(a.answer.data.begin() + 32, a.answer.data.begin() + 64), kP);
                 }},
        AuthCase{"Issuer2", [](sim::Faults& f) { f.certIssuer = 2; },
                 [](const Host::Auth& a) {
                     // The certificate is properly signed for another issuer number, so the number
                     // itself has to be compared.
                     EXPECT_EQ(a.issuer, 2u);
                     EXPECT_TRUE(a.certSignatureOk);
                 }},
        AuthCase{"OtherSerial", [](sim::Faults& f) { f.certSerial = 7654321; },
                 [](const Host::Auth& a) {
                     // Both signatures hold, so a foreign certificate shows only when its serial
                     // number is compared with the key's own.
                     EXPECT_EQ(a.serial, 7654321u);
                     EXPECT_TRUE(a.certSignatureOk);
                     EXPECT_TRUE(a.deviceSignatureOk);
                 }},
        AuthCase{"OtherType", [](sim::Faults& f) { f.certType = 2; },
                 [](const Host::Auth& a) {
                     // The serial number and the signature are right; the type alone gives this
                     // certificate away.
                     EXPECT_EQ(a.type, 2u);
                     EXPECT_EQ(a.serial, 1234567u);
                     EXPECT_TRUE(a.certSignatureOk);
                 }},
        AuthCase{"BadIssuerSignature", [](sim::Faults& f) { f.certBadSignature = true; },
                 [](const Host::Auth& a) {
                     // The device's signature still verifies, which shows that the two checks are
                     // independent. The next case spoils the other one.
                     EXPECT_FALSE(a.certSignatureOk);
                     EXPECT_TRUE(a.deviceSignatureOk);
                 }},
        AuthCase{"BadDeviceSignature", [](sim::Faults& f) { f.authBadSignature = true; },
                 [](const Host::Auth& a) {
                     EXPECT_TRUE(a.certSignatureOk);
                     EXPECT_FALSE(a.deviceSignatureOk);
                     EXPECT_TRUE(a.pointOnCurve);
                 }}),
    [](const ::testing::TestParamInfo<AuthCase>& i) { return i.param.name; });

TEST_F(SimDevice, BusySessionTwiceThenFree)
{
    sim::Faults f;
    // The fields are opcode, status and count: the first two open requests get 44, which is
    // SessionsBusy.
    f.fail.push_back(sim::ParseStatusFault("32:44:2"));
    Make(testkeys::Defaults(), f);
    EXPECT_EQ(host->Transact(32, {}, 2).status, Status::SessionsBusy);
    // Ending the sessions between the tries does not start the count again, so the third request
    // is let through.
    EXPECT_EQ(host->Transact(166).status, 0);
    EXPECT_EQ(host->Transact(32, {}, 2).status, Status::SessionsBusy);
    EXPECT_EQ(host->OpenSession().status, 0);
}

// ---- Logins and secure messaging ---------------------------------------

TEST_F(SimDevice, LoggedInDataTravelsEncryptedInOneKeystream)
{
    // LogIn opens a session, authenticates and logs in. It asserts inside a helper, and such a
    // failure leaves just the helper, so the macro is needed to stop the test here as well.
    ASSERT_NO_FATAL_FAILURE(host->LogIn("12345678"));
    EXPECT_EQ(host->State(), 1);
    Bytes time = {0x00, 0xEC, 0xA4, 0x05};
    Answer clock = host->Transact(160, time);
    // After the login the four data bytes on the wire no longer match the ones given to the host.
    EXPECT_NE(Bytes(host->lastFrame.begin() + 5, host->lastFrame.begin() + 9), time);
    EXPECT_EQ(clock.status, 0);
    EXPECT_TRUE(clock.macOk);
    // The bytes 00 EC A4 05 are 0x05A4EC00, or 94694400, so the key decrypted them correctly.
    EXPECT_EQ(device->Clock(), 94694400u);
    // The answer data follows on from the request's keystream, and the next
    // command from the answer's.
    for (int i = 0; i < 3; ++i) {
        // Host and key have to count keystream bytes alike. If either slipped, the next serial
        // number would decrypt to noise, so answers of two sizes are read in turn over three
        // rounds.
        Answer info = host->Transact(16, {}, 32);
        ASSERT_TRUE(info.macOk) << i;
        EXPECT_EQ(sim::Le32(&info.data[0]), 1234567u);
        EXPECT_NE(info.wireData, info.data);
        Answer map = host->Transact(18, {}, 256);
        ASSERT_TRUE(map.macOk) << i;
        EXPECT_EQ(map.data.size(), 256u);
    }
}

TEST_F(SimDevice, WrongPasswordsCountBlockAndAreUnlocked)
{
    sim::ProvisionOptions o = testkeys::Defaults();
    o.loginLimit = 3;
    Make(o);
    ASSERT_EQ(host->OpenSession().status, 0);
    ASSERT_EQ(host->Authenticate().answer.status, 0);
    for (int i = 1; i <= 3; ++i) {
        Answer a = host->Login("wrong");
        EXPECT_EQ(a.status, Status::WrongPassword);
        EXPECT_TRUE(a.macOk);
        // store->last is the state as last saved, so the count is written out with each failure
        // and does not live in memory alone.
        EXPECT_EQ(store->last.usedLogins, i);
    }
    EXPECT_EQ(host->Transact(16, {}, 32).data[11], 3);
    // The count has reached the limit, so even the right password is refused.
    EXPECT_EQ(host->Login("12345678").status, Status::UserBlocked);
    // The officer's wrong password counts nothing.
    EXPECT_EQ(host->Login("wrong", false).status, Status::WrongPassword);
    EXPECT_EQ(device->State().usedLogins, 3);
    ASSERT_EQ(host->Login("87654321", false).status, 0);
    // Opcode 104, sent by the officer, sets the count back to 0 and saves it, after which the user
    // can log in again.
    EXPECT_EQ(host->Transact(104).status, 0);
    EXPECT_EQ(store->last.usedLogins, 0);
    ASSERT_EQ(host->Logout().status, 0);
    EXPECT_EQ(host->Login("12345678").status, 0);
}

TEST_F(SimDevice, LimitZeroBlocksAndGoodLoginClearsTheCount)
{
    sim::ProvisionOptions o = testkeys::Defaults();
    o.loginLimit = 0;
    Make(o);
    ASSERT_EQ(host->OpenSession().status, 0);
    ASSERT_EQ(host->Authenticate().answer.status, 0);
    // The count of 0 has already reached a limit of 0, so the user is blocked before the first
    // attempt.
    EXPECT_EQ(host->Login("12345678").status, Status::UserBlocked);

    // 200 failures are still below 255, so the right password is accepted and clears them.
    o.loginLimit = 255;
    o.usedLogins = 200;
    Make(o);
    ASSERT_NO_FATAL_FAILURE(host->LogIn("12345678"));
    EXPECT_EQ(device->State().usedLogins, 0);
}

TEST_F(SimDevice, LoginNeedsAnAuthenticatedSession)
{
    // The refusals come in order: first the missing session, then the missing authentication.
    EXPECT_EQ(host->Login("12345678").status, Status::NoSession);
    ASSERT_EQ(host->OpenSession().status, 0);
    EXPECT_EQ(host->Login("12345678").status, Status::AccessDenied);
    // A login request of 15 bytes is refused for its length, although this session is not
    // authenticated either: the length is checked first.
    EXPECT_EQ(host->Transact(38, Bytes(15, 0), 32).status, Status::BadLength);
}

TEST_F(SimDevice, LoginBlockIsTheSameForBothRoles)
{
    sim::ProvisionOptions o = testkeys::Defaults();
    // With equal passwords only the role asked for can tell the logins apart; State gives 0 for
    // the officer and 1 for the user.
    o.userPassword = o.soPassword = "same for both";
    Make(o);
    ASSERT_NO_FATAL_FAILURE(host->LogIn("same for both", false));
    EXPECT_EQ(host->State(), 0);
    ASSERT_EQ(host->Logout().status, 0);
    EXPECT_EQ(host->Login("same for both", true).status, 0);
    EXPECT_EQ(host->State(), 1);
}

// minor goes into the provisioning. An atr, where given, replaces the one the key would report, so
// the two can disagree.
struct LogoutCase {
    const char* name;
    std::uint8_t minor;
    std::optional<Bytes> atr;
    bool keepsLoginKey;
};

class SimLogout : public SimDevice, public ::testing::WithParamInterface<LogoutCase> {};

// What the host puts in force after a logout follows the minor version it
// read from the ATR; the key does the same.
TEST_P(SimLogout, KeyAfterLogoutFollowsTheAtr)
{
    sim::ProvisionOptions o = testkeys::Defaults();
    o.firmwareMinor = GetParam().minor;
    sim::Faults f;
    f.atr = GetParam().atr;
    Make(o, f);
    ASSERT_NO_FATAL_FAILURE(host->LogIn("12345678"));
    Bytes loginKey = host->Key();
    ASSERT_EQ(host->Logout().status, 0);
    // The key in force after the logout is either still the login key or another one; the checks
    // below show that the key made the same choice as the host.
    EXPECT_EQ(host->Key() == loginKey, GetParam().keepsLoginKey);
    Bytes time = {1, 2, 3, 4};
    Answer a = host->Transact(160, time);
    EXPECT_EQ(a.status, 0);
    EXPECT_TRUE(a.macOk);
    // Whichever key stays in force, the data is in the clear again once the role is gone.
    EXPECT_EQ(Bytes(host->lastFrame.begin() + 5, host->lastFrame.begin() + 9), time);
    // A new login in the same session, without authenticating again.
    EXPECT_EQ(host->Login("12345678").status, 0);
    EXPECT_TRUE(host->Transact(16, {}, 32).macOk);
}

// The last two cases tell the ATR from the firmware: an unreadable ATR drops the login key though
// the minor version is 3, and an ATR saying 2 keeps it though the firmware says 0.
INSTANTIATE_TEST_SUITE_P(Atrs, SimLogout,
                         ::testing::Values(LogoutCase{"Minor3", 3, std::nullopt, true},
                                           LogoutCase{"Minor0", 0, std::nullopt, false},
                                           LogoutCase{"UnknownAtr", 3, Bytes{0x3B, 0x00}, false},
                                           LogoutCase{"AtrSaysMinor2", 0, sim::MakeAtr(8, 2, 1), true}),
                         [](const ::testing::TestParamInfo<LogoutCase>& i) { return i.param.name; });

struct RoleCase {
    std::uint8_t op;
    std::size_t dataSize;
    int role;  // -1 none, 0 officer, 1 user
    std::uint8_t status;
};

// GoogleTest wants unique names of letters and digits, so opcode, size and role are joined without
// signs, as in Op2Data32User.
std::string RoleCaseName(const ::testing::TestParamInfo<RoleCase>& i)
{
    const char* role = i.param.role == 0 ? "Officer" : i.param.role == 1 ? "User" : "NoRole";
    return "Op" + std::to_string(i.param.op) + "Data" + std::to_string(i.param.dataSize) + role;
}

class SimRoles : public SimDevice, public ::testing::WithParamInterface<RoleCase> {};

TEST_P(SimRoles, TheKeyDecidesWhoMayRunWhat)
{
    const RoleCase& c = GetParam();
    if (c.role >= 0) {
        ASSERT_NO_FATAL_FAILURE(host->LogIn(c.role == 1 ? "12345678" : "87654321", c.role == 1));
    } else {
        // A case without a role still gets an authenticated session, so a refusal is about the
        // role and not the session.
        ASSERT_EQ(host->OpenSession().status, 0);
        ASSERT_EQ(host->Authenticate().answer.status, 0);
    }
    // Taken after the login, so that a save made by the login itself is not counted.
    int saves = store->saves;
    Answer a = host->Transact(c.op, Bytes(c.dataSize, 7), 0);
    EXPECT_TRUE(a.macOk);
    EXPECT_EQ(a.status, c.status);
    // A command that succeeds saves exactly once, and a refused one does not touch the store.
    EXPECT_EQ(store->saves, saves + (c.status == 0 ? 1 : 0));
}

// Wrong sizes are sent by a role that may run the command, so that BadLength and AccessDenied
// cannot be confused.
INSTANTIATE_TEST_SUITE_P(
    Commands, SimRoles,
    ::testing::Values(RoleCase{2, 32, -1, Status::AccessDenied}, RoleCase{2, 32, 1, Status::AccessDenied},
                      RoleCase{2, 32, 0, 0}, RoleCase{2, 31, 0, Status::BadLength},
                      RoleCase{102, 1, -1, Status::AccessDenied}, RoleCase{102, 1, 1, Status::AccessDenied},
                      RoleCase{102, 1, 0, 0}, RoleCase{102, 2, 0, Status::BadLength},
                      RoleCase{104, 0, -1, Status::AccessDenied}, RoleCase{104, 0, 1, Status::AccessDenied},
                      RoleCase{104, 0, 0, 0}, RoleCase{64, 32, -1, Status::AccessDenied},
                      RoleCase{64, 32, 1, 0}, RoleCase{64, 32, 0, 0}, RoleCase{64, 16, 1, Status::BadLength}),
    RoleCaseName);

TEST_F(SimDevice, PasswordChangesAreTheLoggedInRolesOwn)
{
    ASSERT_NO_FATAL_FAILURE(host->LogIn("12345678"));
    sim::PasswordKeys k = sim::HashPassword("new user");
    // The request is k1 followed by k2, 32 bytes in all. The password itself is not sent, and the
    // role it applies to follows from the login.
    Bytes data(k.k1.begin(), k.k1.end());
    data.insert(data.end(), k.k2.begin(), k.k2.end());
    ASSERT_EQ(host->Transact(64, data).status, 0);
    ASSERT_EQ(host->Logout().status, 0);
    EXPECT_EQ(host->Login("12345678").status, Status::WrongPassword);
    // The officer's password still works, so the change touched the user's alone.
    EXPECT_EQ(host->Login("87654321", false).status, 0);
    ASSERT_EQ(host->Logout().status, 0);
    EXPECT_EQ(host->Login("new user").status, 0);
    EXPECT_EQ(store->last.user.k1, k.k1);
}

TEST_F(SimDevice, FormatSetsTheUserPasswordAndFreesEveryPage)
{
    sim::ProvisionOptions o = testkeys::Defaults();
    o.pages = 4;
    o.usedLogins = 2;
    // Pages 1 and 3 are in use and two failures are on record, so there is something for the
    // format to clear.
    o.layout = {sim::ParsePageLayout("1:private:8:1:10"), sim::ParsePageLayout("3:public:12:3:5")};
    Make(o);
    ASSERT_NO_FATAL_FAILURE(host->LogIn("87654321", false));
    sim::PasswordKeys k = sim::HashPassword("formatted");
    Bytes data(k.k1.begin(), k.k1.end());
    data.insert(data.end(), k.k2.begin(), k.k2.end());
    ASSERT_EQ(host->Transact(2, data).status, 0);
    Answer map = host->Transact(18, {}, 256);
    // FFFF0000 is the header of a free page, here once for each of the four.
    EXPECT_EQ(sim::ToHex(map.data), "FFFF0000FFFF0000FFFF0000FFFF0000");
    EXPECT_EQ(store->last.usedLogins, 0);
    ASSERT_EQ(host->Logout().status, 0);
    // Formatting replaces the user's password, so the old one fails and the one sent with the
    // command works.
    EXPECT_EQ(host->Login("12345678").status, Status::WrongPassword);
    EXPECT_EQ(host->Login("formatted").status, 0);
}

// ---- Memory pages ------------------------------------------------------

class SimPages : public SimDevice {
protected:
    void SetUp() override
    {
        // This replaces the base class's SetUp, so Make runs once, with six pages: public,
        // private, one with access code F, two free, and a private one of type 3.
        sim::ProvisionOptions o = testkeys::Defaults();
        o.pages = 6;
        o.layout = {sim::ParsePageLayout("0:public:8:0:3:010203"), sim::ParsePageLayout("1:private:12:1:4:0A0B0C0D"),
                    sim::ParsePageLayout("2:0xF:2"), sim::ParsePageLayout("5:private:3:5:2")};
        Make(o);
    }
    // Builds a write request: page, first header byte, link and the data size, low byte first,
    // then the data. 2040 bytes give F8 07.
    static Bytes Write(std::uint8_t page, std::uint8_t header0, std::uint8_t link, const Bytes& data)
    {
        Bytes w = {page, header0, link, static_cast<std::uint8_t>(data.size()),
                   static_cast<std::uint8_t>(data.size() >> 8)};
        w.insert(w.end(), data.begin(), data.end());
        return w;
    }
};

TEST_F(SimPages, MapListsEveryPageHeader)
{
    Answer a = host->Transact(18, {}, 256);
    EXPECT_EQ(a.status, 0);
    // In 8C000300 the high digit of the first byte is the type, 8, and the low digit the access
    // code: C is public and 3 private. Then come the link, 00, and the size, 3, low byte first.
    EXPECT_EQ(sim::ToHex(a.data), "8C000300" "C3010400" "2FFF0000" "FFFF0000" "FFFF0000" "33050200");
}

TEST_F(SimPages, ReadingFollowsTheLoginState)
{
    // 2044 is the longest page answer, 4 header bytes and 2040 of data. A public page can be read
    // on session 0 without a login, and so can a free one, which gives its header alone.
    Answer pub = host->Transact(50, Bytes{0}, 2044);
    EXPECT_EQ(pub.status, 0);
    EXPECT_EQ(sim::ToHex(pub.data), "8C000300010203");
    EXPECT_EQ(sim::ToHex(host->Transact(50, Bytes{3}, 2044).data), "FFFF0000");
    EXPECT_EQ(host->Transact(50, Bytes{1}, 2044).status, Status::AccessDenied);
    // The pages are numbered 0 to 5, so 6 is the first number out of range.
    EXPECT_EQ(host->Transact(50, Bytes{6}, 2044).status, Status::BadParameter);
    EXPECT_EQ(host->Transact(50, Bytes{}, 2044).status, Status::BadLength);

    ASSERT_NO_FATAL_FAILURE(host->LogIn("87654321", false));
    // The officer may not read a private page either; it takes the user's login.
    EXPECT_EQ(host->Transact(50, Bytes{1}, 2044).status, Status::AccessDenied);
    ASSERT_EQ(host->Logout().status, 0);
    ASSERT_EQ(host->Login("12345678").status, 0);
    Answer priv = host->Transact(50, Bytes{1}, 2044);
    EXPECT_EQ(priv.status, 0);
    EXPECT_TRUE(priv.macOk);
    EXPECT_EQ(sim::ToHex(priv.data), "C30104000A0B0C0D");
}

TEST_F(SimPages, WriteAndEraseByTheUser)
{
    ASSERT_NO_FATAL_FAILURE(host->LogIn("12345678"));
    // 2040 bytes fill a page, and 2041 are refused further down. Multiplying by 7 gives a pattern
    // that repeats after 256 bytes, so shifted data would show.
    Bytes full(2040);
    for (std::size_t i = 0; i < full.size(); ++i)
        full[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_EQ(host->Transact(74, Write(3, 0x83, 4, full)).status, 0);
    // A page may be written without data. It is still in use, as its header reads CC040000 and not
    // FFFF0000.
    EXPECT_EQ(host->Transact(74, Write(4, 0xCC, 4, {})).status, 0);
    Answer a = host->Transact(50, Bytes{3}, 2044);
    ASSERT_EQ(a.data.size(), 2044u);
    EXPECT_EQ(sim::ToHex(Bytes(a.data.begin(), a.data.begin() + 4)), "8304F807");
    EXPECT_EQ(Bytes(a.data.begin() + 4, a.data.end()), full);
    EXPECT_EQ(store->last.pages[3].data, full);
    EXPECT_EQ(sim::ToHex(host->Transact(50, Bytes{4}, 2044).data), "CC040000");

    EXPECT_EQ(host->Transact(72, Bytes{3}).status, 0);
    // Erasing a page that is already free succeeds again.
    EXPECT_EQ(host->Transact(72, Bytes{3}).status, 0);
    EXPECT_TRUE(store->last.pages[3].IsFree());
    Answer map = host->Transact(18, {}, 256);
    // Bytes 12 to 19 of the map are the headers of pages 3 and 4: the first is free now and the
    // second is untouched.
    EXPECT_EQ(sim::ToHex(Bytes(map.data.begin() + 12, map.data.begin() + 20)), "FFFF0000CC040000");
}

TEST_F(SimPages, WritesThatAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(host->LogIn("12345678"));
    const int saves = store->saves;
    // The user is logged in and page 3 is free, so the refusals come from the content of the
    // request. The last one ends before its five-byte header is complete.
    struct {
        Bytes request;
        std::uint8_t status;
    } cases[] = {
        {Write(3, 0x33, 3, {1}), Status::BadParameter},  // a key
        {Write(3, 0xF3, 3, {1}), Status::BadParameter},  // type of a free page
        {Write(3, 0x8F, 3, {1}), Status::BadParameter},  // access code of a free page
        {Write(3, 0x85, 3, {1}), Status::BadParameter},  // unknown access code
        {Write(6, 0x83, 6, {1}), Status::BadParameter},  // no such page
        {Write(3, 0x83, 3, Bytes(2041, 0)), Status::BadLength},
        {Bytes{3, 0x83, 3, 2, 0, 1}, Status::BadLength},  // length field says 2, one byte sent
        {Bytes{3, 0x83, 3, 0}, Status::BadLength},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host->Transact(74, c.request).status, c.status);
    // None of the refused writes reached the store or changed the page in memory.
    EXPECT_EQ(store->saves, saves);
    EXPECT_TRUE(device->State().pages[3].IsFree());
    EXPECT_EQ(host->Transact(72, Bytes{6}).status, Status::BadParameter);
}

TEST_F(SimPages, WritesNeedTheRightRole)
{
    // No role: nothing is written, on session 0 or in a session.
    EXPECT_EQ(host->Transact(74, Write(3, 0x8C, 3, {1})).status, Status::AccessDenied);
    EXPECT_EQ(host->Transact(72, Bytes{0}).status, Status::AccessDenied);
    ASSERT_NO_FATAL_FAILURE(host->LogIn("87654321", false));
    // The officer writes and erases public pages only.
    EXPECT_EQ(host->Transact(74, Write(3, 0x8C, 3, {1})).status, 0);
    EXPECT_EQ(host->Transact(74, Write(4, 0x83, 4, {1})).status, Status::AccessDenied);
    // The new header is public, but the page there now is private, so the officer is judged by the
    // present access code as well as the new one.
    EXPECT_EQ(host->Transact(74, Write(1, 0x8C, 1, {1})).status, Status::AccessDenied);
    EXPECT_EQ(host->Transact(72, Bytes{1}).status, Status::AccessDenied);
    EXPECT_EQ(host->Transact(72, Bytes{0}).status, 0);
}

TEST_F(SimPages, ChangesSurviveARestart)
{
    testkeys::TempDir dir;
    std::string path = dir / "key.json";
    ASSERT_EQ(sim::SaveState(path, device->State()), "");
    {
        sim::FileStateStore file(path);
        sim::Device d(sim::LoadState(path), file);
        Host h(d);
        ASSERT_NO_FATAL_FAILURE(h.LogIn("12345678"));
        ASSERT_EQ(h.Transact(74, Write(4, 0x83, 4, {9, 8, 7})).status, 0);
        ASSERT_EQ(h.Logout().status, 0);
        ASSERT_EQ(h.Login("wrong").status, Status::WrongPassword);
    }
    sim::KeyState s = sim::LoadState(path);
    EXPECT_EQ(s.pages[4].data, (Bytes{9, 8, 7}));
    EXPECT_EQ(s.usedLogins, 1);
}

TEST_F(SimPages, AFailedSaveChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE(host->LogIn("12345678"));
    // Saving is made to fail after the login, so the login itself goes through.
    store->fail = true;
    EXPECT_EQ(host->Transact(74, Write(4, 0x83, 4, {1})).status, Status::StorageFailed);
    // The state in memory is still the old one, so memory and store do not drift apart.
    EXPECT_TRUE(device->State().pages[4].IsFree());
    ASSERT_EQ(host->Logout().status, 0);
    // A wrong password whose count cannot be saved gets the storage error instead of
    // WrongPassword, and the count in memory stays 0.
    EXPECT_EQ(host->Login("wrong").status, Status::StorageFailed);
    EXPECT_EQ(device->State().usedLogins, 0);
}

// ---- Test switches -----------------------------------------------------

TEST_F(SimDevice, StatusSwitchesCountAndSkip)
{
    sim::Faults f;
    f.fail.push_back(sim::ParseStatusFault("16:64:2"));
    // The opcode may be written in hex, and 0x12 is 18. The last field is how many matches to let
    // pass first: here the first answer is normal, the second gets status 7 and the third is
    // normal again.
    f.fail.push_back(sim::ParseStatusFault("0x12:7:1:1"));
    Make(testkeys::Defaults(), f);
    EXPECT_EQ(host->Transact(16, {}, 32).status, 64);
    EXPECT_EQ(host->Transact(16, {}, 32).status, 64);
    Answer third = host->Transact(16, {}, 32);
    EXPECT_EQ(third.status, 0);
    EXPECT_EQ(third.data.size(), 32u);
    EXPECT_EQ(host->Transact(18, {}, 256).status, 0);
    Answer refused = host->Transact(18, {}, 256);
    EXPECT_EQ(refused.status, 7);
    EXPECT_TRUE(refused.macOk);
    EXPECT_TRUE(refused.data.empty());
    EXPECT_EQ(host->Transact(18, {}, 256).status, 0);
}

TEST_F(SimDevice, AnswerShapeSwitches)
{
    sim::Faults f;
    f.dataLength.push_back(sim::ParseLengthFault("16:31:1"));
    // This switch also counts the answer that the one above shortens. That answer is the one it
    // skips, so it acts on the second and the third is left alone.
    f.dataLength.push_back(sim::ParseLengthFault("16:40:1:1"));
    f.dataLength.push_back(sim::ParseLengthFault("50:2100"));
    f.truncate.push_back(sim::ParseLengthFault("18:7"));
    f.badMac.push_back(sim::ParseMatch("160"));
    Make(testkeys::Defaults(), f);
    Answer a = host->Transact(16, {}, 32);
    EXPECT_EQ(a.data.size(), 31u);
    EXPECT_TRUE(a.macOk);
    Answer b = host->Transact(16, {}, 32);
    EXPECT_EQ(b.data.size(), 40u);
    // An answer made longer is filled up with zeros, 32 + 8 = 40, and the MAC is made after the
    // change, so it still fits.
    EXPECT_EQ(Bytes(b.data.begin() + 32, b.data.end()), Bytes(8, 0));
    EXPECT_TRUE(b.macOk);
    EXPECT_EQ(host->Transact(16, {}, 32).data.size(), 32u);
    // This switch cuts the whole answer and not its data: 7 bytes are fewer than the 8 of a bare
    // status.
    EXPECT_EQ(host->Transact(18, {}, 256).size, 7u);
    Answer c = host->Transact(160, Bytes{0, 0, 0, 0});
    EXPECT_EQ(c.status, 0);
    EXPECT_FALSE(c.macOk);
    // 2100 data bytes, 6 of MAC and 2 closing bytes.
    EXPECT_EQ(host->Transact(50, Bytes{0}, 2044).size, 2108u);
}

TEST_F(SimDevice, ErrorAnswersUnderTheDefaultKeyWhileAnotherIsInForce)
{
    sim::Faults f;
    f.errorMacDefault = true;
    f.fail.push_back(sim::ParseStatusFault("16:7"));
    // The first answer is let pass and the second is spoilt, so both kinds of refusal appear in
    // one session.
    f.badMac.push_back(sim::ParseMatch("16:1:1"));
    Make(testkeys::Defaults(), f);
    // The login puts another key in force. On session 0 the two MAC checks would use the same key
    // and could not be told apart.
    ASSERT_NO_FATAL_FAILURE(host->LogIn("12345678"));
    Answer a = host->Transact(16, {}, 32);
    EXPECT_EQ(a.status, 7);
    EXPECT_FALSE(a.macOk);
    EXPECT_TRUE(a.macDefault);
    Answer b = host->Transact(16, {}, 32);
    // A spoilt MAC fits neither key, which sets it apart from an error under the default key.
    EXPECT_FALSE(b.macOk);
    EXPECT_FALSE(b.macDefault);
    // A success answer is still MACed under the key in force.
    EXPECT_TRUE(host->Transact(18, {}, 256).macOk);
}

TEST_F(SimDevice, VanishAfterFrames)
{
    sim::Faults f;
    // The key is still there after the first frame and counts as gone once the second has been
    // handled.
    f.vanishAfter = 2;
    Make(testkeys::Defaults(), f);
    EXPECT_FALSE(device->Vanished());
    host->Transact(16, {}, 32);
    EXPECT_FALSE(device->Vanished());
    host->Transact(16, {}, 32);
    EXPECT_TRUE(device->Vanished());
}

// The key does the work of the spoilt frame and goes on in step: only that
// one answer is lost to the host.
TEST_F(SimDevice, GarbageAfterFrames)
{
    sim::Faults f;
    // LogIn takes three frames (open, authenticate, log in), so the write after it is the one
    // whose answer is spoilt.
    f.garbageAfter = 3;
    Make(testkeys::Defaults(), f);
    ASSERT_NO_FATAL_FAILURE(host->LogIn("12345678"));
    const Bytes data = {1, 2, 3, 4, 5};
    Bytes write = {3, 0x83, 3, static_cast<std::uint8_t>(data.size()), 0};
    write.insert(write.end(), data.begin(), data.end());
    Answer spoilt = host->Transact(74, write);
    // The answer keeps the size and status of a success, so the MAC is what tells the host that it
    // cannot be relied on.
    EXPECT_EQ(spoilt.size, 8u);
    EXPECT_EQ(spoilt.status, 0);
    EXPECT_FALSE(spoilt.macOk);
    EXPECT_EQ(store->last.pages[3].data, data);
    Answer next = host->Transact(50, Bytes{3}, 2044);
    // Session, key and keystream position moved on with the spoilt frame, so the next answer
    // decrypts and its MAC fits.
    EXPECT_TRUE(next.macOk);
    EXPECT_EQ(sim::ToHex(next.data), "8303050001020304" "05");
}

TEST(SimFaults, SwitchTextIsChecked)
{
    // A switch needs an opcode and a status, each a number from 0 to 255, and takes at most two
    // further fields. Anything else throws, so a mistyped switch cannot pass unnoticed.
    for (const char* bad : {"", "16", "x:1", "256:1", "16:256", "16:1:2:3:4", "16:-1"})
        EXPECT_THROW(sim::ParseStatusFault(bad), std::invalid_argument) << bad;
    sim::StatusFault any = sim::ParseStatusFault("*:9");
    // A star is kept as opcode -1, which matches 1 and 200 alike; without a count the first match
    // does not use the switch up.
    EXPECT_EQ(any.match.opcode, -1);
    EXPECT_TRUE(any.match.Take(1));
    EXPECT_TRUE(any.match.Take(200));
}

}  // namespace
