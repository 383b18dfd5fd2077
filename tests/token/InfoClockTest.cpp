// The device information record and the setting of the key's clock.
#include "TokenTestSupport.h"

#include "token/HsmException.h"
#include "token/OrvantaToken.h"

#include <stdexcept>

using namespace tt;
using namespace std::chrono;
using scripted::Script;

namespace {

// Drives the device-information request (opcode 16) and the clock setting (opcode 160) against a
// fake key whose answers are handlers stored by opcode. The fixture opens a token first, and a
// test then installs its own answers, so the opening is not affected by them. A test calls GetInfo
// or SetOpTime and compares three things: the token's public fields, the frames the fake received,
// and the sleeps the fake clock recorded. The parameterised fixtures derive from the same base, so
// their cases start from the same opened token.
class InfoTest : public FakeKeyTest {
protected:
    void SetUp() override
    {
        FakeKeyTest::SetUp();
        hsm_ = OpenAs<OrvantaToken>();
        // Drops whatever the opening slept, so that a test counts only the waits of its own calls.
        clock_->Sleeps.clear();
    }

    // The next information answers, in order; the last one repeats.
    void Answers(std::vector<FakeKey::Result> answers)
    {
        auto queue = std::make_shared<std::vector<FakeKey::Result>>(std::move(answers));
        // The position sits behind a shared pointer because the handler's call operator is const
        // and the handler may be copied. Every copy then advances the same position.
        auto next = std::make_shared<std::size_t>(0);
        key_->On[16] = [queue, next](const Frame&) {
            // The index stops at the last answer: with three answers, the fourth call and later
            // ones read index 2 again. The list must hold at least one answer, since size() - 1
            // wraps round for an empty one.
            const auto& r = (*queue)[std::min(*next, queue->size() - 1)];
            ++*next;
            return r;
        };
    }

    std::unique_ptr<OrvantaToken> hsm_;
};

Bytes Record(std::uint32_t serial)
{
    // Only the serial is set. The other fields keep InfoRecord's defaults, so the serial alone
    // shows which answer was stored.
    InfoRecord r;
    r.Serial = serial;
    return r.Encode();
}

TEST_F(InfoTest, Status64IsAskedAgainAfter100Milliseconds)
{
    Answers({{64, {}}, {64, {}}, {0, Record(7654321)}});
    hsm_->GetInfo();
    EXPECT_EQ(key_->Opcodes(), (std::vector<std::uint8_t>{16, 16, 16}));
    EXPECT_EQ(clock_->Sleeps, (std::vector<milliseconds>{100ms, 100ms}));
    EXPECT_EQ(hsm_->SerialNumber, 7654321u);
    // Each repetition is a new exchange with its own MAC.
    EXPECT_EQ(key_->BadMacs, 0);
}

TEST_F(InfoTest, Status64IsRepeatedABoundedNumberOfTimes)
{
    // The single answer repeats for ever, so only GetInfo's own bound can end the loop.
    Answers({{64, {}}});
    try {
        hsm_->GetInfo();
        FAIL() << "no error";
    } catch (const HsmException& e) {
        EXPECT_EQ(e.Code, 64);
        EXPECT_STREQ(e.what(), "Помилка отримання інформації про пристрій");
    }
    // One first request plus MaxInfoRepeats repetitions. There is a sleep for each repetition and
    // none after the last refusal, so requests exceed sleeps by one.
    EXPECT_EQ(key_->Received.size(), static_cast<std::size_t>(BaseHsm::MaxInfoRepeats) + 1);
    EXPECT_EQ(clock_->Sleeps.size(), static_cast<std::size_t>(BaseHsm::MaxInfoRepeats));
}

TEST_F(InfoTest, RecordFieldsAreLittleEndianAtTheirOffsets)
{
    // Each byte holds its offset plus one, so a field read from the wrong place or in the wrong
    // order gives a different number. Offsets 4 to 7 hold 05 06 07 08, which is 0x08070605.
    Bytes record(32);
    for (std::size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<std::uint8_t>(i + 1);
    // All sixteen bits are set here, so the expected 0x3FFF shows that the two highest are masked
    // off.
    record[30] = 0xFF;
    record[31] = 0xFF;
    Answers({{0, record}});
    hsm_->GetInfo();
    EXPECT_EQ(hsm_->SerialNumber, 67305985u); // 01 02 03 04
    EXPECT_EQ(hsm_->Model, 0x08070605u);
    EXPECT_EQ(hsm_->FirmwareMajor, 0x09);
    EXPECT_EQ(hsm_->MemorySize, 0x0A);
    EXPECT_EQ(hsm_->MaxAuthAttempts, 0x0B);
    EXPECT_EQ(hsm_->UsedAuthAttempts, 0x0C);
    EXPECT_EQ(hsm_->MaxSessions, 0x0E0D);
    EXPECT_EQ(hsm_->InfoHalf14, 0x100F);
    EXPECT_EQ(hsm_->SelfTestResult, 0x14131211u);
    EXPECT_EQ(hsm_->InfoWord20, 0x18171615u);
    EXPECT_EQ(hsm_->InfoHalf24, 0x1A19);
    EXPECT_EQ(hsm_->InfoHalf26, 0x1C1B);
    EXPECT_EQ(hsm_->InfoHalf28, 0x1E1D);
    EXPECT_EQ(hsm_->InfoBits30, 0x3FFF);
    // The request: opcode 16, no data, 32 bytes expected.
    EXPECT_EQ(key_->Received.back().Le, 38u);
    EXPECT_TRUE(key_->Received.back().Data.empty());
}

TEST_F(InfoTest, AnswerOf40BytesIsAcceptedAndItsTailIgnored)
{
    Bytes record = Record(1111111);
    record.resize(40, 0xEE);
    Answers({{0, record}});
    hsm_->GetInfo();
    EXPECT_EQ(hsm_->SerialNumber, 1111111u);
    // Bytes 30 and 31 of the record are zero; a value taken from the EE tail would not be.
    EXPECT_EQ(hsm_->InfoBits30, 0);
}

// Status and Length shape the key's answer, Code and Message the expected error. A refusing status
// becomes the error's code, while a short record under status 0 gives code 8.
struct FailingInfo {
    const char* Name;
    std::uint8_t Status;
    std::size_t Length;
    std::uint8_t Code;
    const char* Message;
};

class FailingInfoTest : public InfoTest, public ::testing::WithParamInterface<FailingInfo> {};

TEST_P(FailingInfoTest, RaisesAndLeavesEveryFieldAsItWas)
{
    const FailingInfo& c = GetParam();
    const auto serial = hsm_->SerialNumber;
    const auto model = hsm_->Model;
    const auto sessions = hsm_->MaxSessions;
    // If any of this filler were stored before the checks, the serial would turn into 0x5A5A5A5A.
    Bytes record(c.Length, 0x5A);
    Answers({{c.Status, record}});
    try {
        hsm_->GetInfo();
        FAIL() << "no error";
    } catch (const HsmException& e) {
        EXPECT_EQ(e.Code, c.Code);
        EXPECT_STREQ(e.what(), c.Message);
    }
    EXPECT_EQ(hsm_->SerialNumber, serial);
    EXPECT_EQ(hsm_->Model, model);
    EXPECT_EQ(hsm_->MaxSessions, sessions);
    // Only status 64 leads to a wait; these failures are raised at once.
    EXPECT_TRUE(clock_->Sleeps.empty());
}

// Status7 comes with a full 32 bytes, so the status alone fails it. 31 bytes is the longest answer
// that is still too short.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailingInfoTest,
    ::testing::Values(FailingInfo{"Status7", 7, 32, 7, "Помилка отримання інформації про пристрій"},
                      FailingInfo{"ThirtyOneBytes", 0, 31, 8, "Помилка: невірний формат інформації про пристрій"},
                      FailingInfo{"NoData", 0, 0, 8, "Помилка: невірний формат інформації про пристрій"}),
    [](const auto& info) { return std::string(info.param.Name); });

// The clock.

struct ClockCase {
    const char* Name;
    system_clock::time_point Time;
    const char* Bytes; // none: the overflow error
};

sys_days Day(int y, unsigned m, unsigned d)
{
    return year(y) / month(m) / day(d);
}

class ClockTest : public InfoTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(ClockTest, SendsSecondsSince2020RoundedHalfToEven)
{
    const ClockCase& c = GetParam();
    key_->On[160] = [](const Frame&) { return FakeKey::Result{0, {}}; };
    // SetOpTime takes the time from the fake clock, so this must come before the call.
    clock_->Now = c.Time;
    // The handler for 160 is already in place, so an empty Received means the conversion failed
    // before any sending.
    if (c.Bytes == nullptr) {
        try {
            hsm_->SetOpTime();
            FAIL() << "no error";
        } catch (const std::overflow_error& e) {
            EXPECT_STREQ(e.what(), "Value was either too large or too small for a UInt32.");
        }
        EXPECT_TRUE(key_->Received.empty()) << "nothing is sent";
        return;
    }
    hsm_->SetOpTime();
    ASSERT_EQ(key_->Opcodes(), std::vector<std::uint8_t>{160});
    // The seconds travel as four bytes, lowest first. 1 January 2023 is 1096 days after the epoch,
    // 94694400 seconds or 0x05A4EC00, hence 00ECA405.
    EXPECT_EQ(ToHex(key_->Received[0].Data), c.Bytes);
    // No data is expected back, only the 6 bytes of the MAC.
    EXPECT_EQ(key_->Received[0].Le, 6u);
}

INSTANTIATE_TEST_SUITE_P(
    Times, ClockTest,
    ::testing::Values(ClockCase{"NewYear2023", Day(2023, 1, 1), "00ECA405"},
                      ClockCase{"March2023", Day(2023, 3, 4) + 5h + 6min + 7s, "BFF0F605"},
                      ClockCase{"TwoAndAHalfGoesDown", Day(2020, 1, 1) + 2500ms, "02000000"},
                      ClockCase{"ThreeAndAHalfGoesUp", Day(2020, 1, 1) + 3500ms, "04000000"},
                      ClockCase{"JustBelowAHalf", Day(2020, 1, 1) + 2499ms, "02000000"},
                      ClockCase{"HalfASecondEarly", Day(2020, 1, 1) - 500ms, "00000000"},
                      ClockCase{"Epoch", Day(2020, 1, 1), "00000000"},
                      ClockCase{"Last", Day(2156, 2, 7) + 6h + 28min + 15s, "FFFFFFFF"},
                      ClockCase{"JustBefore2020", Day(2020, 1, 1) - 600ms, nullptr},
                      // Finer than 100 ns: the count of 100-ns units is taken downwards.
                      ClockCase{"FiftyNanosecondsBeforeTheHalf", Day(2020, 1, 1) - 500ms - 50ns, nullptr},
                      ClockCase{"FiftyNanosecondsAfterTheHalf", Day(2020, 1, 1) - 500ms + 50ns, "00000000"},
                      ClockCase{"June2019", Day(2019, 6, 1), nullptr},
                      ClockCase{"PastTheLast", Day(2156, 2, 7) + 6h + 28min + 15s + 500ms, nullptr}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(InfoTest, ClockRefusedByTheKeyRaisesNothing)
{
    // The refusal even carries data, yet the status is not turned into an error and the request is
    // not repeated.
    key_->On[160] = [](const Frame&) { return FakeKey::Result{0x6A, Hex("0102")}; };
    EXPECT_NO_THROW(hsm_->SetOpTime());
    EXPECT_EQ(key_->Opcodes(), std::vector<std::uint8_t>{160});
}

TEST_F(InfoTest, ClockAnswerWithABadMacRaises42)
{
    key_->On[160] = [](const Frame&) { return FakeKey::Result{0, {}}; };
    // One flipped bit in the answer is enough. Unlike a refusing status, a failed MAC check does
    // reach the caller of SetOpTime.
    key_->Tamper = [](Bytes& a) { a[0] ^= 1; };
    try {
        hsm_->SetOpTime();
        FAIL() << "no error";
    } catch (const HsmException& e) {
        EXPECT_EQ(e.Code, 42);
    }
}

TEST_F(InfoTest, ClockIsEncryptedWhileARoleIsLoggedIn)
{
    const Bytes k = Hex("0F0E0D0C0B0A09080706050403020100");
    const Bytes ctr = Hex("00000000000000000000000000000000");
    LogIn(*hsm_, k, ctr);
    key_->On[160] = [](const Frame&) { return FakeKey::Result{0, {}}; };
    clock_->Now = Day(2023, 1, 1);
    hsm_->SetOpTime();
    // The transmitted bytes are still encrypted, whereas Received holds what the fake made of them
    // after decryption. The test checks both sides.
    const Frame wire = ParseFrame(Script::Transmitted().back());
    // A fresh keystream from the login counter matches because this is the first request after the
    // login.
    const Bytes ks = Keystream(k, ctr).Next(4);
    Bytes expected = Hex("00ECA405");
    for (int i = 0; i < 4; ++i)
        expected[i] ^= ks[i];
    EXPECT_EQ(wire.Data, expected);
    EXPECT_EQ(key_->Received.back().Data, Hex("00ECA405"));
    EXPECT_EQ(key_->BadMacs, 0);
}

// The least that makes the base layer usable: it names a type and inherits everything else,
// SetOpTime included.
class CryptoModuleKey : public HsmCcid {
public:
    using HsmCcid::HsmCcid;
    HsmType GetHsmType() const override { return HsmType::CryptoModule; }
};

TEST_F(FakeKeyTest, BaseClassClockDoesNothing)
{
    // The base layer has no clock to set; the device class adds it.
    auto other = OpenAs<CryptoModuleKey>();
    // In the device class a date before 2020 raises the overflow error, so silence here shows that
    // the base does not even convert the time.
    clock_->Now = Day(2019, 6, 1);
    EXPECT_NO_THROW(other->SetOpTime());
    EXPECT_TRUE(key_->Received.empty());
}

} // namespace
