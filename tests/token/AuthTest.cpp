// The device session and device authentication, against a device whose
// cryptography is OpenSSL's.
#include "DeviceCrypto.h"
#include "TokenTestSupport.h"

#include "crypto/SharedRandom.h"
#include "tests/support/Skip.h"
#include "token/HsmException.h"
#include "token/OrvantaToken.h"

#include <openssl/bn.h>
#include <openssl/ec.h>

using namespace tt;
using scripted::Script;

namespace {

// The field prime p of P-256, big-endian. Coordinates run from 0 to p - 1, so p itself is the
// first value out of range.
const char* P256Prime = "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF";
const char* NoIssuer = "the issuer key of this build has no private half here";

// The key's side of command 240, with switches that make it misbehave.
struct Device {
    // Stays 0 until a test or SetUp fills it in. The certificate carries this number, and one that
    // differs from Info.Serial ends the login with code 110.
    std::uint32_t Serial = 0;
    std::uint32_t Type = 1;
    std::uint32_t Issuer = 1;
    // The long-term key that the certificate vouches for. Each new Device draws its own, so
    // replacing device_ also changes the device's identity.
    EcKey Key = EcKey::Generate();
    bool BadIssuerSignature = false;
    bool BadDeviceSignature = false;
    bool PointOffCurve = false;
    bool XEqualToP = false;
    bool ShortSharedX = false; // an ephemeral key whose shared x has 31 significant bytes
    // Only the sign counts: below zero drops one byte of the answer, above zero adds one, giving
    // 267 or 269 bytes instead of 268.
    int LengthChange = 0;
    std::uint8_t Status = 0;

    // What the key derived for the host, for the checks.
    Bytes SharedX;
    // SHA-256 of the shared x in its left-aligned form. The first 16 bytes are the MAC key, the
    // last 16 the encryption key.
    Bytes Derived;
    Bytes Challenge;
    Bytes HostPoint;
    Bytes Cert;

    // Plays the device's half of the exchange. The request is a 16-byte challenge and the host's
    // 64-byte point; the answer is an ephemeral point (64), a signature (64) and the certificate
    // (140), 268 bytes in all. A nonzero Status returns at once and leaves Challenge, SharedX and
    // Derived as they were.
    FakeKey::Result Answer(const Frame& f)
    {
        if (Status != 0)
            return {Status, {}};
        Challenge.assign(f.Data.begin(), f.Data.begin() + 16);
        HostPoint.assign(f.Data.begin() + 16, f.Data.end());
        EcKey ephemeral = EcKey::Generate();
        SharedX = ephemeral.SharedX(HostPoint);
        // About one x in 256 begins with a zero byte, so this draws new ephemeral keys until one
        // does.
        while (ShortSharedX && SharedX[0] != 0) {
            ephemeral = EcKey::Generate();
            SharedX = ephemeral.SharedX(HostPoint);
        }
        Bytes point = ephemeral.PublicXY();
        // The signature covers the challenge and the unaltered point, because the point is spoiled
        // only further down. A spoiled point therefore no longer matches its signature either, and
        // the expected code 8 instead of 110 shows that the host checks the point first.
        Bytes signature = Key.SignDigest(Sha256Of(Concat({Challenge, point})));
        // Byte 40 lies in s, which fills bytes 32 to 63 after r.
        if (BadDeviceSignature)
            signature[40] ^= 0x01;
        // Byte 63 is the lowest byte of y. For a given x only y and p - y lie on the curve, so in
        // practice one changed bit takes the point off it.
        if (PointOffCurve)
            point[63] ^= 0x01;
        if (XEqualToP) {
            const Bytes p = Hex(P256Prime);
            std::copy(p.begin(), p.end(), point.begin());
        }
        // Passing no issuer key gives a signature of zeros. The same happens when TrustedIssuer()
        // is null, which is why tests that need an accepted certificate skip in that case.
        Cert = Certificate(Serial, Type, Issuer, Key.PublicXY(), BadIssuerSignature ? nullptr : TrustedIssuer());
        Bytes answer = Concat({point, signature, Cert});
        if (LengthChange < 0)
            answer.pop_back();
        if (LengthChange > 0)
            answer.push_back(0);

        // The minimal form of x at the front of 32 zero bytes.
        std::size_t lead = 0;
        while (lead < SharedX.size() && SharedX[lead] == 0)
            ++lead;
        // For x = 00 AB .. CD, lead is 1 and the buffer becomes AB .. CD 00. With no leading zero
        // the buffer equals SharedX, so only a short x tells the two forms apart.
        Bytes buffer(32, 0);
        std::copy(SharedX.begin() + static_cast<std::ptrdiff_t>(lead), SharedX.end(), buffer.begin());
        Derived = Sha256Of(buffer);
        return {0, answer};
    }
};

// Connects the library's token to the fake key and hands command 240 to device_. After a
// successful exchange both sides must move to the derived MAC key: the library by itself, the fake
// through the handler for 240. A test that reopens a session has to put the fake back on the
// default key first.
class AuthTest : public FakeKeyTest {
protected:
    void SetUp() override
    {
        FakeKeyTest::SetUp();
        Info.Serial = 7000001;
        hsm_ = OpenAs<OrvantaToken>();
        device_.Serial = Info.Serial;
        // The session number arrives little-endian: 34 12 is 0x1234.
        key_->On[32] = [](const Frame&) { return FakeKey::Result{0, Hex("3412")}; };
        key_->On[36] = [](const Frame&) { return FakeKey::Result{0, {}}; };
        key_->On[166] = [](const Frame&) { return FakeKey::Result{0, {}}; };
        // The handler reaches device_ through this on each call, so switches set later, or a whole
        // new Device, take effect at the next login.
        key_->On[240] = [this](const Frame& f) {
            auto result = device_.Answer(f);
            // The hook reads Derived when it runs and needs at least 16 bytes there. Tests in
            // which the host rejects the answer turn this off, since the host then stays on its
            // old key.
            if (SwitchKeys)
                key_->AfterAnswer = [this](FakeKey& k) { k.MacKey = Bytes(device_.Derived.begin(), device_.Derived.begin() + 16); };
            return result;
        };
    }

    // The next frame is MACed under the given key.
    bool NextFrameMacedUnder(const Bytes& key)
    {
        // The given key stays in force on the fake afterwards; nothing restores the previous one.
        // The result is whether a GetInfo exchange left the count of bad MACs unchanged.
        key_->MacKey = key;
        const int before = key_->BadMacs;
        Bytes answer;
        hsm_->HsmTransact(HsmCommand::GetInfo, {}, 32, answer);
        return key_->BadMacs == before;
    }

    bool SwitchKeys = true;
    Device device_;
    std::unique_ptr<OrvantaToken> hsm_;
};

TEST_F(AuthTest, OpensTheSessionAuthenticatesAndPutsTheDerivedKeysInForce)
{
    if (!TrustedIssuer())
        ORVANTA_SKIP(NoIssuer);
    // The first argument allows one retry after status 44; the second, when true, leaves device
    // authentication out.
    hsm_->OpenSession(true, false);

    EXPECT_EQ(key_->Opcodes(), (std::vector<std::uint8_t>{32, 240}));
    EXPECT_EQ(key_->BadMacs, 0);
    EXPECT_EQ(hsm_->SessionId, 0x1234);
    EXPECT_EQ(key_->Received[1].Session, 0x1234);
    EXPECT_EQ(key_->Received[1].Data.size(), 80u);
    // 268 bytes of answer and 6 more, the same 6 that command 166 asks for when it expects no
    // data.
    EXPECT_EQ(key_->Received[1].Le, 274u);
    EXPECT_EQ(hsm_->SessionState, SessionState::None);
    ASSERT_TRUE(hsm_->DeviceCert.has_value());
    EXPECT_EQ(hsm_->DeviceCert->Serial, 7000001u);
    EXPECT_EQ(hsm_->DeviceCert->Type, 1u);
    EXPECT_EQ(Bytes(hsm_->DeviceCert->PublicKey.begin(), hsm_->DeviceCert->PublicKey.end()), device_.Key.PublicXY());
    const Bytes raw(hsm_->DeviceCert->Raw.begin(), hsm_->DeviceCert->Raw.end());
    EXPECT_EQ(raw, device_.Cert);

    // MAC under k[0..15]; unencrypted while no role is logged in.
    const Bytes k0(device_.Derived.begin(), device_.Derived.begin() + 16);
    const Bytes k1(device_.Derived.begin() + 16, device_.Derived.end());
    EXPECT_TRUE(NextFrameMacedUnder(k0));
    key_->On[0x50] = [](const Frame&) { return FakeKey::Result{0, {}}; };
    Bytes ignored;
    hsm_->HsmTransact(static_cast<HsmCommand>(0x50), Hex("01020304"), 0, ignored);
    // This looks at the frame as transmitted, so finding the plain bytes there shows that nothing
    // was encrypted.
    EXPECT_EQ(ParseFrame(Script::Transmitted().back()).Data, Hex("01020304"));

    // The CTR cipher runs from k[16..31] once a role is in.
    hsm_->SessionState = SessionState::User;
    // The role was set by hand, without a login command. The fake needs its matching keystream
    // before the next frame, or the data it records would not come out as 01020304.
    key_->Stream = std::make_unique<Keystream>(k0, k1);
    hsm_->HsmTransact(static_cast<HsmCommand>(0x50), Hex("01020304"), 0, ignored);
    EXPECT_EQ(key_->Received.back().Data, Hex("01020304"));
    EXPECT_EQ(key_->BadMacs, 0);
}

TEST_F(AuthTest, ARequestCarriesTheChallengeAndTheHostPointPadded)
{
    if (!TrustedIssuer())
        ORVANTA_SKIP(NoIssuer);
    // Draw the host's scalars so that x, then y, of its point is below 2^248.
    for (int coordinate : {0, 1}) {
        std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                                  EC_GROUP_free);
        std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()), EC_POINT_free);
        std::unique_ptr<BIGNUM, decltype(&BN_free)> d(BN_new(), BN_free), x(BN_new(), BN_free), y(BN_new(), BN_free);
        Bytes scalar(32);
        // The scalars follow a fixed sequence, so each run finds the same one. About one point in
        // 256 has the wanted coordinate short.
        for (std::uint32_t i = 2;; ++i) {
            BN_set_word(d.get(), i * 7919u + 12345u);
            ASSERT_EQ(EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, nullptr), 1);
            ASSERT_EQ(EC_POINT_get_affine_coordinates(group.get(), point.get(), x.get(), y.get(), nullptr), 1);
            if (BN_num_bytes(coordinate == 0 ? x.get() : y.get()) <= 31)
                break;
        }
        Bytes xy(64);
        BN_bn2binpad(x.get(), xy.data(), 32);
        BN_bn2binpad(y.get(), xy.data() + 32, 32);
        // Little-endian, unlike the coordinates above, because the host reads its scalar that way.
        BN_bn2lebinpad(d.get(), scalar.data(), 32);

        // The private scalar is read little-endian from 33 bytes; then the challenge.
        const Bytes challenge = Hex("C0C1C2C3C4C5C6C7C8C9CACBCCCDCECF");
        int draw = 0;
        SharedRandom::ScopedSource source([&](std::span<std::uint8_t> out) {
            // The first draw is the scalar, the second the challenge. The extra zero is the most
            // significant of the 33 little-endian bytes, so the scalar's value does not change.
            const Bytes& bytes = draw++ == 0 ? Concat({scalar, Bytes{0}}) : challenge;
            ASSERT_EQ(out.size(), bytes.size());
            std::copy(bytes.begin(), bytes.end(), out.begin());
        });
        hsm_->OpenSession(true, false);
        EXPECT_EQ(device_.Challenge, challenge);
        EXPECT_EQ(device_.HostPoint, xy);
        // Index 0 is the top byte of x, index 32 that of y. A host that dropped the leading zero
        // would shift the bytes after it.
        EXPECT_EQ(device_.HostPoint[coordinate * 32], 0);
        EXPECT_EQ(hsm_->SessionId, 0x1234);
        hsm_->CloseSession();
        // The next round opens its session under the default key, so the fake has to return to it.
        key_->MacKey = DefaultKeyBytes();
    }
}

TEST_F(AuthTest, ASharedXOf31BytesIsHashedAsThoseBytesAndOneZero)
{
    if (!TrustedIssuer())
        ORVANTA_SKIP(NoIssuer);
    device_.ShortSharedX = true;
    hsm_->OpenSession(true, false);
    // Confirms that the short case really occurred; otherwise both forms would hash alike and the
    // test would prove nothing.
    ASSERT_EQ(device_.SharedX[0], 0);
    // Not the digest of the 32-byte big-endian form.
    ASSERT_NE(Sha256Of(device_.SharedX), device_.Derived);
    EXPECT_TRUE(NextFrameMacedUnder(Bytes(device_.Derived.begin(), device_.Derived.begin() + 16)));
}

TEST_F(AuthTest, ACertificateThatFailsToParseLeavesTheStoredOne)
{
    if (!TrustedIssuer())
        ORVANTA_SKIP(NoIssuer);
    hsm_->OpenSession(true, false);
    // A copy, so later changes to DeviceCert cannot alter what is compared.
    const auto first = hsm_->DeviceCert->Raw;
    hsm_->CloseSession();
    key_->MacKey = DefaultKeyBytes();
    device_.Issuer = 2;
    SwitchKeys = false;
    ExpectHsmError([&] { hsm_->OpenSession(true, false); }, 0, "Непідтримуваний видавець сертифікату пристрою");
    ASSERT_TRUE(hsm_->DeviceCert.has_value());
    EXPECT_EQ(hsm_->DeviceCert->Raw, first);

    // One of another serial number is stored all the same.
    device_.Issuer = 1;
    device_.Serial += 1;
    ExpectHsmError([&] { hsm_->OpenSession(true, false); }, 110, "Пристрій не автентичний");
    // The certificate is stored once it has parsed and verified, before its serial number is
    // compared. A filled DeviceCert is thus no proof that authentication succeeded.
    EXPECT_EQ(hsm_->DeviceCert->Serial, device_.Serial);
}

TEST_F(AuthTest, AnOpenSessionIsKeptAndNothingIsSent)
{
    // Any nonzero number would do here: OpenSession takes it as a sign that a session is open.
    hsm_->SessionId = 5;
    hsm_->OpenSession(true, false);
    EXPECT_TRUE(key_->Received.empty());
    EXPECT_EQ(hsm_->SessionId, 5);
}

TEST_F(AuthTest, WithoutAuthenticationOnlyTheSessionIsOpened)
{
    // The address is compared, so even a new cipher object with the same key would be noticed.
    const auto* cipher = hsm_->Cipher.get();
    hsm_->OpenSession(true, true);
    EXPECT_EQ(key_->Opcodes(), std::vector<std::uint8_t>{32});
    EXPECT_EQ(hsm_->SessionId, 0x1234);
    EXPECT_EQ(hsm_->Cipher.get(), cipher);
}

TEST_F(AuthTest, Status44IsAnsweredWithCommand166AndOneMoreTry)
{
    if (!TrustedIssuer())
        ORVANTA_SKIP(NoIssuer);
    // The counter is shared because the handler cannot change its own captured copy. The first
    // call sees 1 and answers 44, the second sees 0 and opens session 1.
    auto busy = std::make_shared<int>(1);
    key_->On[32] = [busy](const Frame&) {
        return (*busy)-- > 0 ? FakeKey::Result{44, {}} : FakeKey::Result{0, Hex("0100")};
    };
    hsm_->OpenSession(true, false);
    EXPECT_EQ(key_->Opcodes(), (std::vector<std::uint8_t>{32, 166, 32, 240}));
    EXPECT_TRUE(key_->Received[1].Data.empty());
    EXPECT_EQ(key_->Received[1].Le, 6u);
    EXPECT_EQ(hsm_->SessionId, 1);
}

TEST_F(AuthTest, Status44TwiceOrWithoutTheFlagIsRaised)
{
    key_->On[32] = [](const Frame&) { return FakeKey::Result{44, {}}; };
    ExpectHsmError([&] { hsm_->OpenSession(true, false); }, 44, "Помилка відкриття сесії");
    EXPECT_EQ(key_->Opcodes(), (std::vector<std::uint8_t>{32, 166, 32}));
    // Empties the log so that the next check sees only the second attempt.
    TakeReceived();
    ExpectHsmError([&] { hsm_->OpenSession(false, false); }, 44, "Помилка відкриття сесії");
    EXPECT_EQ(key_->Opcodes(), std::vector<std::uint8_t>{32});
    EXPECT_EQ(hsm_->SessionId, 0);
}

TEST_F(AuthTest, SessionAnswerWithoutTwoBytesRaisesCode8)
{
    // A good status with too little data gives code 8, while a bad status, as below, is passed on
    // as the code itself.
    for (const Bytes& data : {Bytes{}, Hex("01")}) {
        key_->On[32] = [data](const Frame&) { return FakeKey::Result{0, data}; };
        ExpectHsmError([&] { hsm_->OpenSession(true, false); }, 8, "Помилка обміну даними");
        EXPECT_EQ(hsm_->SessionId, 0);
    }
    key_->On[32] = [](const Frame&) { return FakeKey::Result{0x6A, {}}; };
    ExpectHsmError([&] { hsm_->OpenSession(true, false); }, 0x6A, "Помилка відкриття сесії");
}

struct AuthFailure {
    const char* Name;
    std::function<void(Device&)> Spoil;
    std::uint8_t Code;
    const char* Message;
    // True where the certificate itself is accepted and the login fails only afterwards.
    bool CertKept;
    // True for failures that lie behind the issuer's signature. Without the issuer key, such a
    // case would stop earlier, with code 0 for a damaged certificate.
    bool NeedsIssuer;
};

class AuthFailureTest : public AuthTest, public ::testing::WithParamInterface<AuthFailure> {};

TEST_P(AuthFailureTest, ClosesTheSessionAgainAndTheNextLoginStartsAnew)
{
    const AuthFailure& c = GetParam();
    if (c.NeedsIssuer && !TrustedIssuer())
        ORVANTA_SKIP(NoIssuer);
    GetParam().Spoil(device_);
    SwitchKeys = false;
    // Whatever was in force before, the default key is after.
    LogIn(*hsm_, Hex("101112131415161718191A1B1C1D1E1F"), Hex("00000000000000000000000000000001"));
    ExpectHsmError([&] { hsm_->OpenSession(true, false); }, c.Code, c.Message);
    // The failed login leaves no role in force, so the frames that follow are unencrypted again.
    key_->Stream.reset();

    EXPECT_EQ(key_->Opcodes(), (std::vector<std::uint8_t>{32, 240, 36}));
    // The close must still name the session being given up; the host clears its own number as
    // well.
    EXPECT_EQ(key_->Received[2].Session, 0x1234);
    EXPECT_EQ(key_->BadMacs, 0) << "the close goes out under the key in force before";
    EXPECT_EQ(hsm_->SessionId, 0);
    EXPECT_EQ(hsm_->SessionState, SessionState::None);
    EXPECT_EQ(hsm_->DeviceCert.has_value(), c.CertKept);
    EXPECT_TRUE(NextFrameMacedUnder(DefaultKeyBytes()));

    // The next login opens a new session and authenticates again.
    if (!TrustedIssuer())
        ORVANTA_SKIP(NoIssuer);
    // A fresh device has every fault switched off, but its serial number is 0 and must be set
    // again.
    device_ = Device{};
    device_.Serial = Info.Serial;
    SwitchKeys = true;
    TakeReceived();
    hsm_->OpenSession(true, false);
    EXPECT_EQ(key_->Opcodes(), (std::vector<std::uint8_t>{32, 240}));
    EXPECT_TRUE(NextFrameMacedUnder(Bytes(device_.Derived.begin(), device_.Derived.begin() + 16)));
}

// The expected codes show the order of the host's checks: status, length and point come before the
// certificate, the issuer number before its signature, and serial, type and device signature last,
// with code 110. A reordering in the library would change the code of some case.
INSTANTIATE_TEST_SUITE_P(
    Cases, AuthFailureTest,
    ::testing::Values(
        AuthFailure{"Refused", [](Device& d) { d.Status = 0x6A; }, 0x6A, "Помилка автентифікації пристрою", false, false},
        AuthFailure{"Answer267", [](Device& d) { d.LengthChange = -1; }, 8, "Пристрій не автентичний", false, false},
        AuthFailure{"Answer269", [](Device& d) { d.LengthChange = 1; }, 8, "Пристрій не автентичний", false, false},
        AuthFailure{"PointOffCurve", [](Device& d) { d.PointOffCurve = true; }, 8, "Пристрій не автентичний", false, false},
        AuthFailure{"CoordinateEqualToP", [](Device& d) { d.XEqualToP = true; }, 8, "Пристрій не автентичний", false, false},
        AuthFailure{"Issuer2", [](Device& d) { d.Issuer = 2; }, 0, "Непідтримуваний видавець сертифікату пристрою", false, false},
        AuthFailure{"BadIssuerSignature", [](Device& d) { d.BadIssuerSignature = true; }, 0, "Сертифікат пристрою пошкоджений", false, false},
        AuthFailure{"OtherSerial", [](Device& d) { d.Serial += 1; }, 110, "Пристрій не автентичний", true, true},
        AuthFailure{"OtherType", [](Device& d) { d.Type = 2; }, 110, "Пристрій не автентичний", true, true},
        AuthFailure{"BadDeviceSignature", [](Device& d) { d.BadDeviceSignature = true; }, 110, "Пристрій не автентичний", true, true}),
    [](const auto& info) { return std::string(info.param.Name); });

// The certificate parser on its own.

TEST(HsmCertTest, ParsesAndVerifiesACertificateAtAnOffset)
{
    const EcKey* issuer = TrustedIssuer();
    if (!issuer)
        ORVANTA_SKIP(NoIssuer);
    const EcKey device = EcKey::Generate();
    const Bytes cert = Certificate(0x01020304, 3, 1, device.PublicXY(), issuer);
    // Bytes on both sides show that the parser starts at the offset and takes exactly 140 bytes,
    // not the rest of the buffer.
    const Bytes buffer = Concat({Hex("AABBCC"), cert, Hex("DD")});
    const HsmCert parsed(buffer, 3);
    EXPECT_EQ(parsed.Serial, 0x01020304u);
    EXPECT_EQ(parsed.Type, 3u);
    EXPECT_EQ(Bytes(parsed.PublicKey.begin(), parsed.PublicKey.end()), device.PublicXY());
    EXPECT_EQ(Bytes(parsed.Raw.begin(), parsed.Raw.end()), cert);
}

TEST(HsmCertTest, RaisesItsThreeErrorsWithCode0)
{
    const EcKey device = EcKey::Generate();
    // Without the issuer key this already has a signature of zeros. The cases below expect the
    // same errors either way, so no skip is needed.
    const Bytes good = Certificate(1, 1, 1, device.PublicXY(), TrustedIssuer());
    Bytes badSignature = good;
    badSignature[100] ^= 0x01;
    struct Case {
        Bytes Buffer;
        std::int32_t Offset;
        const char* Message;
    };
    // Both format cases leave 139 bytes, one too few: the first buffer is that long, and the
    // second has 141 bytes read from offset 2.
    for (const Case& c : {Case{Bytes(139), 0, "Неправильний формат сертифікату пристрою"},
                          Case{Concat({Hex("00"), good}), 2, "Неправильний формат сертифікату пристрою"},
                          Case{Certificate(1, 1, 2, device.PublicXY(), TrustedIssuer()), 0,
                               "Непідтримуваний видавець сертифікату пристрою"},
                          Case{badSignature, 0, "Сертифікат пристрою пошкоджений"},
                          Case{Certificate(1, 1, 1, device.PublicXY(), nullptr), 0, "Сертифікат пристрою пошкоджений"}}) {
        try {
            HsmCert cert(c.Buffer, c.Offset);
            ADD_FAILURE() << "accepted: " << c.Message;
        } catch (const HsmException& e) {
            EXPECT_EQ(e.Code, 0);
            EXPECT_STREQ(e.what(), c.Message);
        }
    }
}

} // namespace
