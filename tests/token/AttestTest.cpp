// Key attestations: made by a device whose cryptography is OpenSSL's, checked
// without a key object.
#include "DeviceCrypto.h"
#include "TokenTestSupport.h"

#include "tests/support/Skip.h"
#include "token/IndexError.h"
#include "token/OrvantaToken.h"

#include <functional>
#include <stdexcept>

using namespace tt;

namespace {

// The two identifier lengths that an attestation can carry, 20 and 32 bytes.
const Bytes Id20 = Hex("00112233445566778899AABBCCDDEEFF01020304");
const Bytes Id32 = Hex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF");

// A device key with its certificate under the build's issuer; the signature
// over an identifier is OpenSSL's over the identifier bytes as they stand.
struct AttestingDevice {
    // Each object generates a key of its own, so two devices share the serial number but not the
    // key.
    explicit AttestingDevice(std::uint32_t type = 1)
        : Cert(Certificate(Serial, type, 1, Key.PublicXY(), TrustedIssuer()))
    {
    }

    Bytes Attestation(const Bytes& id) const { return Attestation(id, Key.SignDigest(id)); }
    // Takes the signature as given, so that a test can attach one that does not match id.
    Bytes Attestation(const Bytes& id, const Bytes& signature) const
    {
        // Version 1, the identifier's length L, the identifier, 64 bytes of signature and 140
        // bytes of certificate: L + 206 bytes, so 226 or 238 in all.
        return Concat({Bytes{1, static_cast<std::uint8_t>(id.size())}, id, signature, Cert});
    }

    // Cert is computed from Serial and Key. Members are initialised in the order of their
    // declaration, so it must stay below both.
    std::uint32_t Serial = 7000123;
    EcKey Key = EcKey::Generate();
    Bytes Cert;
};

// Tests that need certificates the library trusts.
class AttestationTest : public FakeKeyTest {
protected:
    void SetUp() override
    {
        FakeKeyTest::SetUp();
        // The macro returns from SetUp, and GoogleTest does not run the test body after a skip or
        // a fatal failure there.
        if (!TrustedIssuer())
            ORVANTA_SKIP("the issuer key of this build has no private half here");
    }
};

// The messages pin the order of the checks: the shortest possible length, the version, the length
// that L calls for, the certificate, and last the signature over the identifier. The altered
// public key shows the last two: it spoils both, and the certificate's message is expected. The
// identifier output tells how far the call got: it keeps its old value after a format or version
// error and holds the identifier read from the input after the later ones.
TEST_F(AttestationTest, VerifyKeyAttestateChecksInOrder)
{
    const AttestingDevice device;
    const AttestingDevice otherType(4);
    const Bytes valid20 = device.Attestation(Id20);
    const Bytes valid32 = device.Attestation(Id32);
    // Offsets inside the certificate of a 20-byte attestation.
    constexpr std::size_t Cert20 = 86;
    // Preset in the output before each call; it differs from every identifier used, so a write to
    // the output shows.
    const Bytes untouched = Hex("EE");

    using Change = std::function<Bytes()>;
    // Works on a copy, so the valid attestations stay intact for the other cases. The mask is
    // exclusive-ored: 0x03 turns version 1 into 2, 0x01 turns it into 0, and 20 ^ 32 swaps one
    // length for the other.
    auto changed = [](Bytes b, std::size_t at, std::uint8_t mask) {
        b[at] ^= mask;
        return b;
    };
    struct Case {
        const char* Name;
        // Run inside the loop, under the case's own trace. Offsets count from the start of the
        // attestation: the signature of a 20-byte identifier begins at 22. With a 32-byte
        // identifier the certificate begins 12 bytes later, at 98, so the public key case adds 12
        // for that and another 12 for the key's place in the certificate.
        Change Input;
        std::string Message;  // empty: verifies
        Bytes WantId;         // what the identifier output holds afterwards
        std::uint32_t WantType = 1;
    } cases[] = {
        {"20-byte identifier", [&] { return valid20; }, "", Id20},
        {"32-byte identifier", [&] { return valid32; }, "", Id32},
        {"device type 4 verifies alike", [&] { return otherType.Attestation(Id20); }, "", Id20, 4},
        {"empty", [] { return Bytes{}; }, "Неправильний формат атестату ключа", untouched},
        {"225 bytes", [&] { return Bytes(valid20.begin(), valid20.end() - 1); }, "Неправильний формат атестату ключа",
         untouched},
        {"225 bytes beginning with 02",
         [&] {
             Bytes b(valid20.begin(), valid20.end() - 1);
             // Too short and of a wrong version at once: the format message shows that the minimum
             // of 226 bytes comes before the version.
             b[0] = 2;
             return b;
         },
         "Неправильний формат атестату ключа", untouched},
        {"version 2", [&] { return changed(valid20, 0, 0x03); }, "Непідтримувана версія атестату ключа", untouched},
        // The version comes before the length: 226 bytes that say L = 32.
        {"version 2 and L = 32 in 226 bytes", [&] { return changed(changed(valid20, 0, 0x03), 1, 20 ^ 32); },
         "Непідтримувана версія атестату ключа", untouched},
        {"version 0", [&] { return changed(valid20, 0, 0x01); }, "Непідтримувана версія атестату ключа", untouched},
        {"L = 32 in 226 bytes", [&] { return changed(valid20, 1, 20 ^ 32); }, "Неправильний формат атестату ключа",
         untouched},
        {"L = 20 in 238 bytes", [&] { return changed(valid32, 1, 20 ^ 32); }, "Неправильний формат атестату ключа",
         untouched},
        {"L = 21 in 227 bytes",
         [&] {
             Bytes b = changed(valid20, 1, 20 ^ 21);
             // 21 + 206 = 227, so the total agrees with L and only the value 21 itself can be
             // refused.
             b.push_back(0);
             return b;
         },
         "Неправильний формат атестату ключа", untouched},
        {"a byte beyond L + 206",
         [&] {
             Bytes b = valid20;
             // L still says 20, so 227 bytes are one too many: the length must match exactly, not
             // just suffice.
             b.push_back(0);
             return b;
         },
         "Неправильний формат атестату ключа", untouched},
        {"first identifier byte", [&] { return changed(valid20, 2, 0x01); }, "Невалідний атестат ключа",
         changed(Id20, 0, 0x01)},
        {"last identifier byte", [&] { return changed(valid32, 33, 0x80); }, "Невалідний атестат ключа",
         changed(Id32, 31, 0x80)},
        {"signature byte", [&] { return changed(valid20, 22 + 40, 0x01); }, "Невалідний атестат ключа", Id20},
        {"signed over SHA-256 of the identifier",
         [&] { return device.Attestation(Id20, device.Key.SignDigest(Sha256Of(Id20))); }, "Невалідний атестат ключа",
         Id20},
        {"signed over the identifier padded to 32 bytes",
         [&] { return device.Attestation(Id20, device.Key.SignDigest(Concat({Id20, Bytes(12, 0)}))); },
         "Невалідний атестат ключа", Id20},
        {"signed by another device key",
         [&] { return device.Attestation(Id20, EcKey::Generate().SignDigest(Id20)); }, "Невалідний атестат ключа",
         Id20},
        {"certificate serial number", [&] { return changed(valid20, Cert20 + 0, 0x01); },
         "Сертифікат пристрою пошкоджений", Id20},
        {"certificate device type", [&] { return changed(valid20, Cert20 + 4, 0x02); },
         "Сертифікат пристрою пошкоджений", Id20},
        {"certificate public key", [&] { return changed(valid32, Cert20 + 12 + 12 + 40, 0x10); },
         "Сертифікат пристрою пошкоджений", Id32},
        {"certificate issuer 2", [&] { return changed(valid20, Cert20 + 8, 0x03); },
         "Непідтримуваний видавець сертифікату пристрою", Id20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const Bytes input = c.Input();
        Bytes id = untouched;
        if (c.Message.empty()) {
            const HsmCert cert = BaseHsm::VerifyKeyAttestate(input, id);
            // The certificate is the last 140 bytes, whatever the identifier's length; its bytes
            // 12 to 75 are the public key.
            const Bytes certBytes(input.end() - 140, input.end());
            EXPECT_EQ(Bytes(cert.Raw.begin(), cert.Raw.end()), certBytes);
            EXPECT_EQ(Bytes(cert.PublicKey.begin(), cert.PublicKey.end()),
                      Bytes(certBytes.begin() + 12, certBytes.begin() + 76));
            EXPECT_EQ(cert.Serial, device.Serial);
            EXPECT_EQ(cert.Type, c.WantType);
            EXPECT_EQ(input.size(), 206 + c.WantId.size());
        } else {
            ExpectHsmError([&] { BaseHsm::VerifyKeyAttestate(input, id); }, 0, c.Message);
        }
        // Checked after failures too, where it shows whether the output was written before the
        // error.
        EXPECT_EQ(ToHex(id), ToHex(c.WantId));
    }
}

// The key's side of command 241: a device key that signs what it is told to.
class KeyAttestateTest : public AttestationTest {
protected:
    void SetUp() override
    {
        AttestationTest::SetUp();
        // A skip in the base class returns only from that SetUp, so it has to be asked for here.
        // ORVANTA_SKIP may also fail instead of skipping, hence the second condition.
        if (IsSkipped() || HasFatalFailure())
            return;
        hsm_ = OpenAs<OrvantaToken>();
        // Put in place directly, so that no command for reading the certificate is needed before
        // KeyAttestate.
        hsm_->DeviceCert = HsmCert(device_.Cert, 0);
        // Status and Answer are read when the command arrives, so a test can change them between
        // calls without setting the reply again.
        key_->On[241] = [this](const Frame&) { return FakeKey::Result{Status, Answer}; };
    }

    // The key's answer signs these bytes.
    void SignOver(const Bytes& bytes) { Answer = device_.Key.SignDigest(bytes); }

    // Id is hexadecimal text, as KeyAttestate expects it, not raw bytes.
    static HsmFileInfo Record(const Bytes& id, std::vector<std::uint8_t> pages = {9})
    {
        HsmFileInfo info;
        info.Id = ToHex(id);
        info.Type = HsmFileType::Key;
        info.Mechanism = HsmMechanism::Ecdsa;
        info.Pages = std::move(pages);
        return info;
    }

    AttestingDevice device_;
    std::uint8_t Status = 0;
    Bytes Answer;
    std::unique_ptr<OrvantaToken> hsm_;
};

// Compares the assembled attestation byte by byte, checks the single command behind it, and then
// passes the result to VerifyKeyAttestate, so that the making and the checking side are held to
// the same layout.
TEST_F(KeyAttestateTest, AssemblesTheAttestationOfBothIdentifierLengths)
{
    // Logged in: the page byte and the answer travel encrypted.
    LogIn(*hsm_, Hex("00112233445566778899AABBCCDDEEFF"), Hex("0000000000000000000000000000ABCD"));
    for (const Bytes& id : {Id20, Id32}) {
        SCOPED_TRACE(id.size());
        SignOver(id);
        // Two pages, of which only the first, 9, may reach the key.
        const Bytes attestation = hsm_->KeyAttestate(Record(id, {9, 8}));
        EXPECT_EQ(attestation.size(), id.size() + 206);
        EXPECT_EQ(attestation, Concat({Bytes{1, static_cast<std::uint8_t>(id.size())}, id, Answer, device_.Cert}));

        const std::vector<Frame> sent = TakeReceived();
        // An assertion that stops the test, because sent[0] is read below.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].Opcode, 241);
        EXPECT_EQ(sent[0].Data, Bytes{9});
        EXPECT_EQ(sent[0].Le, 70u);  // 64 bytes of answer data and the MAC
        EXPECT_EQ(key_->BadMacs, 0);

        Bytes verifiedId;
        EXPECT_EQ(BaseHsm::VerifyKeyAttestate(attestation, verifiedId).Serial, device_.Serial);
        EXPECT_EQ(verifiedId, id);
    }
}

// Each fault is paired, where possible, with a missing page, so that the error raised shows which
// check comes first: the identifier's text, its length, then the page. The empty list of frames at
// the end covers all these calls together.
TEST_F(KeyAttestateTest, RefusesBeforeSendingAnything)
{
    struct Case {
        const char* Name;
        std::string Id;
        std::vector<std::uint8_t> Pages;
        std::uint8_t Code;
        std::string Message;
    } cases[] = {
        {"empty identifier", "", {9}, 53, "Непідтримуваний тип ключа"},
        {"16-byte identifier", ToHex(Bytes(16, 0xAB)), {9}, 53, "Непідтримуваний тип ключа"},
        {"21-byte identifier", ToHex(Bytes(21, 0xAB)), {9}, 53, "Непідтримуваний тип ключа"},
        // The identifier's length comes before the page.
        {"16-byte identifier and no page", ToHex(Bytes(16, 0xAB)), {}, 53, "Непідтримуваний тип ключа"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The identifier is replaced as text afterwards, because Record would turn bytes into
        // hexadecimal.
        HsmFileInfo record = Record({}, c.Pages);
        record.Id = c.Id;
        ExpectHsmError([&] { hsm_->KeyAttestate(record); }, c.Code, c.Message);
    }
    // The identifier text comes first, the page after it.
    HsmFileInfo badText = Record(Id20, {});
    // The text keeps its 40 characters, so only the digit is wrong. There is no page either, so an
    // IndexError shows that the text is converted before the page is looked up.
    badText.Id[5] = 'G';
    EXPECT_THROW(hsm_->KeyAttestate(badText), IndexError);
    // No page: the list's own out-of-range error, not the conversion's.
    try {
        // The identifier is good here, so the missing page is the only fault left.
        hsm_->KeyAttestate(Record(Id20, {}));
        ADD_FAILURE() << "no error";
    } catch (const IndexError&) {
        // Handlers are tried in order: this one stands first so that an IndexError cannot be taken
        // for the list's own error.
        ADD_FAILURE() << "the hexadecimal conversion's index error";
    } catch (const std::out_of_range& e) {
        EXPECT_STRNE(e.what(), "Index was outside the bounds of the array.");
    }
    EXPECT_TRUE(TakeReceived().empty());
}

// Here the command does reach the key and the answer is at fault. A bad status or length gives the
// error with the key's status as its code; a well-formed signature that does not fit the
// identifier is caught by verifying it before the attestation is returned.
TEST_F(KeyAttestateTest, RefusesBadAnswers)
{
    struct Case {
        const char* Name;
        std::uint8_t Status;
        std::size_t Length;  // of a good signature cut or padded
        bool OverOtherBytes;
        std::uint8_t Code;
        std::string Message;
    } cases[] = {
        {"63 bytes", 0, 63, false, 0, "Помилка формування атестата ключа"},
        {"65 bytes", 0, 65, false, 0, "Помилка формування атестата ключа"},
        {"no data", 0, 0, false, 0, "Помилка формування атестата ключа"},
        {"status 9", 9, 0, false, 9, "Помилка формування атестата ключа"},
        {"status 9 with a signature", 9, 64, false, 9, "Помилка формування атестата ключа"},
        {"a signature over other bytes", 0, 64, true, 0, "Невалідний атестат ключа"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The signature over Id32 is genuine and has the right length, but the record names Id20,
        // so only verification can refuse it.
        SignOver(c.OverOtherBytes ? Id32 : Id20);
        // Cuts the signature or pads it with zeros: 63 drops the last byte, 65 adds one, 0 leaves
        // no data.
        Answer.resize(c.Length);
        Status = c.Status;
        ExpectHsmError([&] { hsm_->KeyAttestate(Record(Id20)); }, c.Code, c.Message);
        // One frame for each case: a bad answer does not make the command be sent again.
        EXPECT_EQ(TakeReceived().size(), 1u);
    }
}

// Built on FakeKeyTest, so it needs no trusted issuer and runs where the attestation tests are
// skipped. The 16-byte and the empty identifier would give code 53 with a certificate present;
// code 54 for all three shows that the certificate is asked for first.
TEST_F(FakeKeyTest, KeyAttestateWithoutDeviceCertificateSendsNothing)
{
    auto hsm = OpenAs<OrvantaToken>();
    for (const std::string& id : {ToHex(Id20), ToHex(Bytes(16, 1)), std::string()}) {
        SCOPED_TRACE(id);
        HsmFileInfo record;
        record.Id = id;
        record.Pages = {3};
        ExpectHsmError([&] { hsm->KeyAttestate(record); }, 54, "Відсутній сетрифікат пристрою");
    }
    EXPECT_TRUE(TakeReceived().empty());
}

} // namespace
