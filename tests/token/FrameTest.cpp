// The command frame and its secure messaging, checked against frames and
// MACs computed with OpenSSL.
#include "TokenTestSupport.h"

#include "token/HsmException.h"
#include "token/OrvantaToken.h"

#include <stdexcept>

using namespace tt;
using scripted::Script;

namespace {

// Calls HsmTransact directly on an opened token, so each test sees one command frame without the
// logic of the file operations around it.
class FrameTest : public FakeKeyTest {
protected:
    void SetUp() override
    {
        FakeKeyTest::SetUp();
        hsm_ = OpenAs<OrvantaToken>();
    }

    std::uint8_t Send(std::uint8_t opcode, const Bytes& data, std::int32_t expected, Bytes& answer)
    {
        // The cast lets a test send any opcode byte. The result is the key's status; transport and
        // MAC failures come as exceptions.
        return hsm_->HsmTransact(static_cast<HsmCommand>(opcode), data, expected, answer);
    }

    std::unique_ptr<OrvantaToken> hsm_;
};

// Lc counts the data and the 6-byte MAC, and Le the expected data plus 6. When either passes its
// one-byte form (255 for Lc, 256 for Le), both take two bytes. For 80 and 268: Lc is 86 (00 56),
// Le is 274 (01 12), and the frame is 7 + 80 + 6 + 2 = 95 bytes.
struct Shape {
    std::size_t DataLength;
    std::int32_t Expected;
    bool Extended;
    std::size_t FrameLength;
    Bytes LcBytes;
    Bytes LeBytes;
};

class FrameShapeTest : public FrameTest, public ::testing::WithParamInterface<Shape> {};

TEST_P(FrameShapeTest, LaysOutHeaderDataMacAndLengths)
{
    const Shape& c = GetParam();
    Bytes data(c.DataLength);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    Bytes answer;
    Send(0x4A, data, c.Expected, answer);

    const auto sent = Script::Transmitted().back();
    ASSERT_EQ(sent.size(), c.FrameLength);
    const std::size_t header = c.Extended ? 7 : 5;
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 4), testenv::SpacedHex("FF 4A 00 00"));
    EXPECT_EQ(Bytes(sent.begin() + 4, sent.begin() + header), c.Extended ? Concat({Bytes{0}, c.LcBytes}) : c.LcBytes);
    EXPECT_EQ(Bytes(sent.begin() + header, sent.begin() + header + data.size()), data) << "sent in the clear";
    // The MAC covers the header and the data, not Le.
    const Bytes macInput(sent.begin(), sent.begin() + header + data.size());
    EXPECT_EQ(Bytes(sent.begin() + header + data.size(), sent.begin() + header + data.size() + 6),
              Mac6(DefaultKeyBytes(), macInput));
    EXPECT_EQ(Bytes(sent.end() - static_cast<std::ptrdiff_t>(c.LeBytes.size()), sent.end()), c.LeBytes);
    EXPECT_EQ(key_->BadMacs, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, FrameShapeTest,
    ::testing::Values(Shape{0, 0, false, 12, {0x06}, {0x06}},      // no data still carries the MAC
                      Shape{0, 32, false, 12, {0x06}, {0x26}},     // the information request
                      Shape{249, 250, false, 261, {0xFF}, {0x00}}, // Lc 255, Le 256 sent as 0
                      Shape{250, 0, true, 265, {0x01, 0x00}, {0x00, 0x06}},
                      Shape{0, 251, true, 15, {0x00, 0x06}, {0x01, 0x01}},
                      Shape{80, 268, true, 95, {0x00, 0x56}, {0x01, 0x12}},
                      Shape{2049, 0, true, 2064, {0x08, 0x07}, {0x00, 0x06}}));

TEST_F(FrameTest, DataOverLimitIsRefusedAndNothingIsSent)
{
    // Opening the token may already have sent frames, so the count is compared rather than
    // expected to be zero. 2050 is one byte over the largest shape above.
    const auto before = Script::Transmitted().size();
    Bytes answer;
    try {
        Send(0x4A, Bytes(2050), 0, answer);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Надто довгий блок даних для передачі");
    }
    EXPECT_EQ(Script::Transmitted().size(), before);
}

TEST_F(FrameTest, SessionNumberIsLittleEndian)
{
    // The number fills bytes 2 and 3 of the header, which are zero in the shape tests; the MAC
    // covers them too.
    hsm_->SessionId = 0x1234;
    Bytes answer;
    Send(0x10, {}, 32, answer);
    const auto sent = Script::Transmitted().back();
    EXPECT_EQ(sent[2], 0x34);
    EXPECT_EQ(sent[3], 0x12);
    EXPECT_EQ(key_->BadMacs, 0);
}

TEST_F(FrameTest, TransmitsWithT1AndTheFullReceiveBuffer)
{
    Bytes answer;
    Send(0x10, {}, 32, answer);
    const auto call = Script::CallsOf("SCardTransmit").back();
    EXPECT_EQ(call.SendPci, SCARD_PCI_T1);
    EXPECT_FALSE(call.ReceivePciGiven);
    // Room for 2048 data bytes and the 8 that an answer without data takes, however few are
    // expected.
    EXPECT_EQ(call.ReceiveBufferSize, 2056u);
}

TEST_F(FrameTest, AnswerDataStatusAndLength)
{
    key_->On[0x50] = [](const Frame&) { return FakeKey::Result{0x00, Hex("0102030405")}; };
    // Filled beforehand so that a stale byte would show: the answer must be replaced, and emptied
    // when the key sends no data.
    Bytes answer = {0xEE};
    EXPECT_EQ(Send(0x50, {}, 5, answer), 0);
    EXPECT_EQ(answer, Hex("0102030405"));

    // Eight bytes: a status and no data.
    key_->On[0x50] = [](const Frame&) { return FakeKey::Result{0x07, {}}; };
    answer = {0xEE};
    // A nonzero status is returned, not thrown; turning it into an error is left to the caller.
    EXPECT_EQ(Send(0x50, {}, 5, answer), 0x07);
    EXPECT_TRUE(answer.empty());
}

TEST_F(FrameTest, AnswersShorterThanEightBytesRaiseCode8)
{
    // 7 is the longest length still too short. Code 8, not the 42 of a wrong MAC, shows that the
    // length is checked first.
    for (std::size_t length : {0u, 1u, 7u}) {
        key_->Tamper = [length](Bytes& a) { a.resize(length); };
        Bytes answer;
        try {
            Send(0x10, {}, 32, answer);
            ADD_FAILURE() << length << " bytes accepted";
        } catch (const HsmException& e) {
            EXPECT_EQ(e.Code, 8);
            EXPECT_STREQ(e.what(), "Помилка обміну даними");
        }
    }
}

TEST_F(FrameTest, PcscFailureOfTheTransmitIsRaisedWithItsCode)
{
    // Failures are counted over all transmits so far, those of opening included, so the next one
    // is the current count plus 1.
    Script::FailNth("SCardTransmit", static_cast<int>(Script::CallsOf("SCardTransmit").size()) + 1,
                    SCARD_W_REMOVED_CARD);
    Bytes answer;
    try {
        Send(0x10, {}, 32, answer);
        FAIL() << "no error";
    } catch (const PcscError& e) {
        EXPECT_EQ(e.Code(), SCARD_W_REMOVED_CARD);
        EXPECT_STREQ(e.what(), pcsc_stringify_error(SCARD_W_REMOVED_CARD));
    }
}

TEST_F(FrameTest, AnswerLongerThanTheReceiveBufferIsAPcscError)
{
    // 2049 data bytes and the 8 others make 2057, one more than the buffer. The 2044 given as
    // expected does not cap the answer, as the 2048 accepted below show.
    key_->On[0x32] = [](const Frame&) { return FakeKey::Result{0, Bytes(2049, 0x11)}; };
    Bytes answer;
    EXPECT_THROW(Send(0x32, Hex("07"), 2044, answer), PcscError);
    // 2048 data bytes make the longest answer that fits.
    key_->On[0x32] = [](const Frame&) { return FakeKey::Result{0, Bytes(2048, 0x11)}; };
    EXPECT_EQ(Send(0x32, Hex("07"), 2044, answer), 0);
    EXPECT_EQ(answer.size(), 2048u);
}

Bytes Xor(const Bytes& a, const Bytes& b, std::size_t from)
{
    // The result is as long as a; b must reach at least from + a.size() bytes.
    Bytes out(a);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] ^= b[from + i];
    return out;
}

// Data bytes of a request frame as sent.
Bytes WireData(const Bytes& frame)
{
    // Lc includes the 6-byte MAC, so 5 data bytes give Lc 11 and the data ends 6 before that.
    const Frame f = ParseFrame(frame);
    const std::size_t header = f.Extended ? 7 : 5;
    return Bytes(frame.begin() + static_cast<std::ptrdiff_t>(header),
                 frame.begin() + static_cast<std::ptrdiff_t>(header + f.Lc - 6));
}

const Bytes SessionKey = Hex("2B7E151628AED2A6ABF7158809CF4F3C");
const Bytes Counter = Hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF");

// Both directions draw on one counter: the first request takes keystream bytes 0 to 4, its answer
// 5 to 11, the single byte 12, and the last request 13 to 15. The MACs take none, or these
// positions would move. If either side skips a byte, everything after it decrypts wrongly.
TEST_F(FrameTest, WhileLoggedInOneKeystreamRunsAcrossRequestAnswerAndNextCommand)
{
    LogIn(*hsm_, SessionKey, Counter);
    // One opcode serves both requests: five bytes of data get a seven-byte answer, and the later
    // three get none.
    key_->On[0x40] = [](const Frame& f) {
        return FakeKey::Result{0, f.Data.size() == 5 ? Hex("11223344556677") : Bytes{}};
    };
    key_->On[0x2A] = [](const Frame&) { return FakeKey::Result{0, {}}; };
    key_->On[0x10] = [](const Frame&) { return FakeKey::Result{0, Hex("5A")}; };
    const Bytes ks = Keystream(SessionKey, Counter).Next(32);

    Bytes answer;
    const Bytes first = Hex("0102030405");
    EXPECT_EQ(Send(0x40, first, 7, answer), 0);
    EXPECT_EQ(answer, Hex("11223344556677")) << "answer decrypted with keystream bytes 5 to 11";
    EXPECT_EQ(WireData(Script::Transmitted().back()), Xor(first, ks, 0));

    // An answer without data moves nothing on; one of a single byte takes byte 12.
    EXPECT_EQ(Send(0x2A, {}, 0, answer), 0);
    EXPECT_TRUE(answer.empty());
    EXPECT_EQ(Send(0x10, {}, 1, answer), 0);
    EXPECT_EQ(answer, Hex("5A"));

    const Bytes fourth = Hex("A0B0C0");
    EXPECT_EQ(Send(0x40, fourth, 0, answer), 0);
    EXPECT_EQ(WireData(Script::Transmitted().back()), Xor(fourth, ks, 13));

    // Each MAC is over the plaintext, under the session key.
    EXPECT_EQ(key_->BadMacs, 0);
    // The fake key's view after decryption, which must equal what was passed in.
    const auto received = TakeReceived();
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[0].Data, first);
    EXPECT_EQ(received[3].Data, fourth);
}

TEST_F(FrameTest, WithoutARoleFramesTravelInTheClearEvenWithACtrCipher)
{
    LogIn(*hsm_, SessionKey, Counter, SessionState::None);
    // The fake key must not decrypt either, so both sides stay in the clear although the token
    // holds a session cipher.
    key_->Stream.reset();
    key_->On[0x40] = [](const Frame&) { return FakeKey::Result{0, Hex("99887766")}; };
    Bytes answer;
    const Bytes data = Hex("0A0B0C0D");
    EXPECT_EQ(Send(0x40, data, 4, answer), 0);
    EXPECT_EQ(WireData(Script::Transmitted().back()), data);
    EXPECT_EQ(answer, Hex("99887766"));
    EXPECT_EQ(key_->BadMacs, 0);

    // The keystream was not touched: the first encrypted command starts it.
    hsm_->SessionState = SessionState::SecurityOfficer;
    key_->Stream = std::make_unique<Keystream>(SessionKey, Counter);
    EXPECT_EQ(Send(0x40, data, 4, answer), 0);
    EXPECT_EQ(WireData(Script::Transmitted().back()), Xor(data, Keystream(SessionKey, Counter).Next(4), 0));
    EXPECT_EQ(answer, Hex("99887766"));
}

TEST_F(FrameTest, AFailedTransmitStillSpendsTheRequestsKeystream)
{
    LogIn(*hsm_, SessionKey, Counter);
    key_->Stream.reset(); // the key never sees the lost frame
    Script::FailNth("SCardTransmit", static_cast<int>(Script::CallsOf("SCardTransmit").size()) + 1,
                    SCARD_W_REMOVED_CARD);
    Bytes answer;
    EXPECT_THROW(Send(0x40, Hex("01020304"), 0, answer), PcscError);

    key_->On[0x40] = [](const Frame&) { return FakeKey::Result{0, {}}; };
    key_->Stream = std::make_unique<Keystream>(SessionKey, Counter);
    // Catches the key's side up by the four bytes of the lost request. The next request must then
    // use bytes 4 to 7; going back to 0 would encrypt two different commands with the same
    // keystream.
    key_->Stream->Next(4);
    const Bytes data = Hex("05060708");
    EXPECT_EQ(Send(0x40, data, 0, answer), 0);
    EXPECT_EQ(WireData(Script::Transmitted().back()), Xor(data, Keystream(SessionKey, Counter).Next(8), 4));
    EXPECT_EQ(key_->BadMacs, 0);
}

struct MacCase {
    // Also serves as the generated test's name, so it must be unique and made of letters and
    // digits.
    const char* Name;
    bool UnderDefaultKey; // otherwise under the session key
    std::uint8_t Status;
    bool Corrupt;
    bool Accepted;
};

class AnswerMacTest : public FrameTest, public ::testing::WithParamInterface<MacCase> {};

// Status 0 counts only under the session key. An error may come under the session key or the
// default key, but a changed byte is refused under either.
TEST_P(AnswerMacTest, IsCheckedUnderTheKeyInForceOrForErrorsTheDefaultKey)
{
    const MacCase& c = GetParam();
    const Bytes session = Hex("000102030405060708090A0B0C0D0E0F");
    hsm_->Cipher = BaseHsm::NewCipher(session);
    // 48 bits are the 6 MAC bytes of a frame. Cipher and MAC are set by hand, without a login, and
    // key_ gets the same key so that it can check the request.
    hsm_->Mac = std::make_unique<CbcMac>(hsm_->Cipher, 48);
    key_->MacKey = session;
    // Changes only the key for answers; requests are still checked with MacKey.
    key_->AnswerKey = c.UnderDefaultKey ? DefaultKeyBytes() : session;
    key_->On[0x50] = [&](const Frame&) { return FakeKey::Result{c.Status, Hex("A1A2A3")}; };
    if (c.Corrupt)
        key_->Tamper = [](Bytes& a) { a[3] ^= 0x01; };

    Bytes answer;
    if (c.Accepted) {
        EXPECT_EQ(Send(0x50, {}, 3, answer), c.Status);
        EXPECT_EQ(answer, Hex("A1A2A3"));
    } else {
        try {
            Send(0x50, {}, 3, answer);
            ADD_FAILURE() << "answer accepted";
        } catch (const HsmException& e) {
            EXPECT_EQ(e.Code, 42);
            EXPECT_STREQ(e.what(), "Помилка обміну даними (неправильна контрольна сума)");
        }
    }
    // Holds for the refused rows too, so their failure comes from the answer and not from the
    // request.
    EXPECT_EQ(key_->BadMacs, 0) << "request MACed under the session key";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerMacTest,
    ::testing::Values(MacCase{"SuccessUnderSessionKey", false, 0x00, false, true},
                      MacCase{"ErrorUnderSessionKey", false, 0x33, false, true},
                      MacCase{"ErrorUnderDefaultKey", true, 0x33, false, true},
                      MacCase{"ErrorUnderDefaultKeyOneByteChanged", true, 0x33, true, false},
                      MacCase{"SuccessUnderDefaultKey", true, 0x00, false, false},
                      MacCase{"SuccessBadMac", false, 0x00, true, false}),
    [](const auto& info) { return std::string(info.param.Name); });

} // namespace
