// Opening a key with the token library through the real pcscd, the reader
// driver and simulated keys (or a card of the test's own where only the ATR
// matters).

#include "tests/e2e/KeyObjectTest.h"
#include "tests/e2e/ReaderHold.h"
#include "tests/e2e/WireFrames.h"
#include "tests/support/PcscdTest.h"
#include "tests/support/WirePeer.h"

#include "token/HsmException.h"
#include "token/OrvantaToken.h"
#include "token/Pcsc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using e2e::Le32;
using e2e::WaitApdus;
using testenv::Bytes;
using testenv::PcscdEnv;
using testenv::SimKey;
using testenv::WirePeer;

const std::string kPrefix = testenv::kReaderPrefix;

// Serial numbers in the answers to the information requests of a log.
std::vector<std::uint32_t> InfoSerials(const std::vector<testenv::LoggedApdu>& logged)
{
    // Keeps the order of the log, so the result also tells in which order the keys were asked.
    std::vector<std::uint32_t> serials;
    for (const auto& x : logged) {
        if (x.command.size() < 2 || x.command[1] != 0x10)
            continue;
        // The serial number is little-endian at offset 6 of the answer. An answer under 40 bytes
        // is entered as 0, so the request still counts and a comparison of the lists shows it.
        serials.push_back(x.answer.size() >= 6 + 32 + 2 ? Le32(x.answer, 6) : 0);
    }
    return serials;
}

// The system clock, with every pause the key object asks for noted.
class RecordingClock : public IHsmClock {
public:
    std::chrono::system_clock::time_point UtcNow() override { return std::chrono::system_clock::now(); }
    void Sleep(std::chrono::milliseconds d) override
    {
        sleeps.push_back(d);
        std::this_thread::sleep_for(d);
    }

    std::vector<std::chrono::milliseconds> sleeps;
};

// Tells from outside whether a key object holds a reader: an exclusive connection is refused with
// a sharing violation while another connection to the card exists. Both checks need a card in the
// reader, as an empty one gives a different error.
class OpenKey : public e2e::KeyObjectTest {
protected:
    LONG TryExclusive(std::size_t reader) { return e2e::TryExclusive(Env().ReaderName(reader)); }

    void ExpectFree(std::size_t reader)
    {
        LONG rc = TryExclusive(reader);
        EXPECT_EQ(rc, SCARD_S_SUCCESS) << Env().ReaderName(reader) << " is still held: " << pcsc_stringify_error(rc);
    }

    void ExpectHeld(std::size_t reader)
    {
        LONG rc = TryExclusive(reader);
        EXPECT_EQ(rc, SCARD_E_SHARING_VIOLATION) << Env().ReaderName(reader) << ": " << pcsc_stringify_error(rc);
    }
};

// Only HsmException is caught. Any other exception leaves this function and fails the test through
// GoogleTest.
void ExpectNotFound(const std::function<void()>& open)
{
    try {
        open();
        ADD_FAILURE() << "a key was opened";
    } catch (const HsmException& e) {
        EXPECT_STREQ(e.what(), "Не знайдено");
        EXPECT_EQ(e.Code, 1);
    }
}

TEST_F(OpenKey, TheKeyAskedForIsKeptAndTheReadersTriedBeforeItAreReleased)
{
    const std::size_t first = Env().AddKey(PcscdEnv::Prefixed("1"), {1234567, {"--model", "2000", "--fw-minor", "3"}, {}});
    const std::size_t second = Env().AddKey(PcscdEnv::Prefixed("2"), {7654321, {"--model", "1000", "--fw-minor", "5"}, {}});
    Start();
    struct Case {
        const char* what;
        std::optional<std::uint32_t> serial;
        std::size_t kept, other;
        std::uint32_t model;
        std::uint8_t minor;
        // When the first key fits, or no serial number is given, the list ends with it: the second
        // reader must not be asked at all.
        std::vector<std::uint32_t> asked;  // keys whose information was read, in order
    } cases[] = {
        {"second", 7654321, second, first, 1000, 5, {1234567, 7654321}},
        {"first", 1234567, first, second, 2000, 3, {1234567}},
        {"any", std::nullopt, first, second, 2000, 3, {1234567}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The mark is taken before opening, so that the log read later holds only this case's
        // requests.
        const auto mark = Env().LogMark();
        auto token = Open(c.serial);
        EXPECT_EQ(token->SerialNumber, c.serial.value_or(1234567));
        EXPECT_EQ(token->Model, c.model);
        EXPECT_EQ(token->FirmwareMinor, c.minor);
        // Opening reads the information but starts no device session.
        EXPECT_EQ(token->SessionId, 0);
        EXPECT_EQ(token->SessionState, SessionState::None);
        ASSERT_NE(token->Reader, nullptr);
        EXPECT_EQ(InfoSerials(WaitApdus(Env(), mark, c.asked.size())), c.asked);
        ExpectHeld(c.kept);
        ExpectFree(c.other);

        // The connection kept is the one to the key asked for.
        const auto before = Env().LogMark();
        // A fresh request must be answered with the same serial number, which shows that Reader
        // belongs to the key whose data the object carries.
        token->GetInfo();
        EXPECT_EQ(InfoSerials(WaitApdus(Env(), before, 1)), std::vector<std::uint32_t>{token->SerialNumber});

        // Destroying the object must free the reader, and the next case relies on it: it expects
        // one of the two readers to be free again.
        token.reset();
        ExpectFree(c.kept);
    }
}

TEST_F(OpenKey, FailingReadersAreSkippedAndReleased)
{
    const std::size_t empty = Env().AddReader(PcscdEnv::Prefixed("empty"));
    // The serial number asked for, behind a name the filter must not take.
    const std::size_t otherCase = Env().AddKey("brellixomantics orvanta TOKEN 1", {1234567, {}, {}});
    // This key and the next two carry the serial number asked for, but their information answer is
    // refused, has a bad MAC or is cut short. None of these may end the search or count as a
    // match.
    const std::size_t refusing = Env().AddKey(PcscdEnv::Prefixed("2"), {1234567, {}, {"--fail", "16:7"}});
    const std::size_t badMac = Env().AddKey(PcscdEnv::Prefixed("3"), {1234567, {}, {"--bad-mac", "16"}});
    const std::size_t shortAnswer = Env().AddKey(PcscdEnv::Prefixed("4"), {1234567, {}, {"--truncate", "16:7"}});
    const std::size_t another = Env().AddKey(PcscdEnv::Prefixed("5"), {7654321, {}, {}});
    // The model sets this key apart from the others with the same serial number, so the check on
    // Model below proves which reader was opened.
    const std::size_t wanted = Env().AddKey(PcscdEnv::Prefixed("6"), {1234567, {"--model", "3000"}, {}});
    Start();

    const auto mark = Env().LogMark();
    auto token = Open(1234567);
    EXPECT_EQ(token->SerialNumber, 1234567u);
    EXPECT_EQ(token->Model, 3000u) << "opened another reader than the last";
    // One request to each prefixed key: none to the reader in other case.
    auto logged = WaitApdus(Env(), mark, 5);
    // The wait above is for five exchanges; this also fails on a sixth, such as a repeat to a
    // failing key or a request to the reader in other case.
    EXPECT_EQ(logged.size(), 5u);
    ExpectHeld(wanted);
    for (std::size_t r : {otherCase, refusing, badMac, shortAnswer, another})
        ExpectFree(r);
    // Checked apart from the others, because a reader without a card cannot give the success that
    // ExpectFree looks for.
    EXPECT_EQ(TryExclusive(empty), SCARD_E_NO_SMARTCARD);
}

TEST_F(OpenKey, BusyKeyOpensAfterAPauseBeforeEachRepeat)
{
    Env().AddKey(PcscdEnv::Prefixed("1"), {1234567, {}, {"--busy-info", "3"}});
    Start();
    // Shared with the key object, so the test can still read the noted pauses after opening.
    auto clock = std::make_shared<RecordingClock>();
    const auto mark = Env().LogMark();
    const auto t0 = std::chrono::steady_clock::now();
    auto token = Open(1234567, clock);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(token->SerialNumber, 1234567u);
    // Three busy answers mean three pauses of 100 ms and four requests: there is no pause before
    // the first request or after the answer that succeeds.
    EXPECT_EQ(clock->sleeps, std::vector<std::chrono::milliseconds>(3, 100ms));
    EXPECT_GE(took, 300ms);
    auto logged = WaitApdus(Env(), mark, 4);
    std::vector<int> statuses;
    for (const auto& x : logged)
        statuses.push_back(x.answer.empty() ? -1 : x.answer.back());
    EXPECT_EQ(statuses, (std::vector<int>{64, 64, 64, 0}));
}

TEST_F(OpenKey, DisposalReleasesTheConnection)
{
    const std::size_t key = Env().AddKey(PcscdEnv::Prefixed("1"), {1234567, {}, {}});
    Start();
    auto token = Open(1234567);
    ExpectHeld(key);
    token->Dispose(true);
    EXPECT_EQ(token->Reader, nullptr);
    ExpectFree(key);
    // Taken after the first disposal: the log checked below covers the second call and the
    // destructor, which find no connection left to release.
    const auto mark = Env().LogMark();
    token->Dispose(true);
    token.reset();
    EXPECT_TRUE(WaitApdus(Env(), mark, 0).empty()) << "disposal without a device session sends nothing";
    ExpectFree(key);
}

// Where no key fits: each case its own set of readers.
struct NotFoundCase {
    const char* name;
    // A function and not a ready list, because the cases are built when the tests are registered,
    // before there is an environment to add readers to.
    std::function<void(PcscdEnv&)> readers;
    std::optional<std::uint32_t> serial;
    std::size_t requests;  // information requests expected on the wire
};

// GoogleTest finds this by argument type, so it has to stay in the namespace of NotFoundCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const NotFoundCase& c, std::ostream* os) { *os << c.name; }

class OpenKeyNotFound : public OpenKey, public ::testing::WithParamInterface<NotFoundCase> {};

TEST_P(OpenKeyNotFound, RaisesNotFoundAndHoldsNoConnection)
{
    GetParam().readers(Env());
    Start();
    const auto mark = Env().LogMark();
    // Were a key opened, the object returned would be destroyed at once, and ExpectNotFound would
    // report the missing exception.
    ExpectNotFound([&] { Open(GetParam().serial); });
    EXPECT_EQ(WaitApdus(Env(), mark, GetParam().requests).size(), GetParam().requests);
    // Some cases have readers without cards, so that error passes here too. A sharing violation
    // would mean that the failed search left a connection behind.
    for (std::size_t r = 0; r < Env().ReaderCount(); ++r) {
        LONG rc = TryExclusive(r);
        EXPECT_TRUE(rc == SCARD_S_SUCCESS || rc == SCARD_E_NO_SMARTCARD)
            << Env().ReaderName(r) << ": " << pcsc_stringify_error(rc);
    }
}

// The name of each case becomes part of the test's name, so it must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenKeyNotFound,
    ::testing::Values(
        NotFoundCase{"NoReader", [](PcscdEnv&) {}, 1234567, 0},
        NotFoundCase{"ReadersWithoutCards",
                     [](PcscdEnv& env) {
                         env.AddReader(PcscdEnv::Prefixed("1"));
                         env.AddReader(PcscdEnv::Prefixed("2"));
                     },
                     std::nullopt, 0},
        NotFoundCase{"PrefixInOtherCaseOrUnrelated",
                     [](PcscdEnv& env) {
                         // No serial number is asked for, so any key that got past the name filter
                         // would be opened. Zero requests shows that the filter compares case and
                         // turns these readers away before anything is sent.
                         env.AddKey("brellixomantics orvanta TOKEN 1", {1234567, {}, {}});
                         env.AddKey("BRELLIXOMANTICS ORVANTA TOKEN 2", {1234567, {}, {}});
                         env.AddKey("Acme Generic Reader", {1234567, {}, {}});
                     },
                     std::nullopt, 0},
        NotFoundCase{"OtherSerialsAndFailingKeys",
                     [](PcscdEnv& env) {
                         // Three requests, one for each key: the first answers with another serial
                         // number, the other two have the right one but give no usable answer.
                         env.AddKey(PcscdEnv::Prefixed("1"), {7654321, {}, {}});
                         env.AddKey(PcscdEnv::Prefixed("2"), {1234567, {}, {"--fail", "16:7"}});
                         env.AddKey(PcscdEnv::Prefixed("3"), {1234567, {}, {"--bad-mac", "16"}});
                     },
                     1234567, 3}),
    [](const ::testing::TestParamInfo<NotFoundCase>& info) { return std::string(info.param.name); });

// The firmware's minor version from the ATR, with a card of the test's own
// that answers the information request.
class OpenKeyAtr : public testenv::PcscdTest {
protected:
    static constexpr std::uint32_t kSerial = 2468024;

    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the environment is used.
    void SetUp() override
    {
        PcscdTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        Env().AddReader(PcscdEnv::Prefixed("1"));
        peer_ = std::make_unique<WirePeer>(Env().SocketPath(0), WirePeer::OrvantaAtr('0'), [](const Bytes& apdu) {
            if (apdu != e2e::InfoRequestFrame())
                return e2e::AnswerUnderDefaultKey({}, 0x6D);
            // The 32 bytes of information carry the serial number at offset 0 and the model at 4,
            // both little-endian. The rest stays zero.
            Bytes info(32, 0);
            e2e::PutLe32(info, 0, kSerial);
            e2e::PutLe32(info, 4, 2000);
            return e2e::AnswerUnderDefaultKey(info, 0);
        });
        Env().Start();
        context_ = std::make_unique<PcscContext>();
    }

    void TearDown() override
    {
        // The context goes first, while the card and pcscd are still there; the base class comes
        // last.
        context_.reset();
        peer_.reset();
        PcscdTest::TearDown();
    }

    void InsertCard(const Bytes& atr)
    {
        // The ATR belongs to an insertion, so the card is taken out and its absence awaited before
        // the ATR changes. Without that wait the second one could be met by the old card, and the
        // test would run on the previous ATR.
        peer_->Stop();
        ASSERT_TRUE(Env().WaitCard(0, false));
        peer_->SetAtr(atr);
        peer_->Start();
        ASSERT_TRUE(Env().WaitCard(0, true));
    }

    std::unique_ptr<WirePeer> peer_;
    std::unique_ptr<PcscContext> context_;
};

// T0 up to the end exclusive-or to zero.
Bytes WithTck(Bytes atr)
{
    // The last byte is taken to be the check byte and is overwritten, so the ATR must have one and
    // must not be empty. The loop starts at 1 because the first byte, TS, is not part of the sum.
    atr.back() = 0;
    for (std::size_t i = 1; i + 1 < atr.size(); ++i)
        atr.back() ^= atr[i];
    return atr;
}

TEST_F(OpenKeyAtr, MinorVersionFromByte11OfARecognisedAtrOnly)
{
    Bytes nineteen = WirePeer::OrvantaAtr('3');
    // Index 18 is the last historical byte of the 20-byte ATR, just before the check byte. The
    // count of historical bytes is the low half of T0, so it has to drop to 14 as well.
    nineteen.erase(nineteen.begin() + 18);
    nineteen[1] = 0x8E;  // one historical byte fewer
    // The recognised head and byte 11 as they are, the check byte left off.
    Bytes noTck = WirePeer::OrvantaAtr('3');
    // Not passed through WithTck, which would overwrite the last historical byte. With the head
    // and byte 11 intact, the length alone is what makes this ATR unrecognised.
    noTck.pop_back();
    // This ATR and the next differ from a recognised one in a single byte of the head. Both still
    // carry the digit 3, so a result of 0 shows that the digit was not read.
    Bytes fifth = WirePeer::OrvantaAtr('3');
    fifth[4] = 0x80;
    Bytes letters = WirePeer::OrvantaAtr('3');
    letters[8] = 'B';
    struct Case {
        const char* what;
        Bytes atr;
        std::uint8_t minor;
    } cases[] = {
        {"digit 3", WirePeer::OrvantaAtr('3'), 3},
        {"0x2F, taken modulo 256", WirePeer::OrvantaAtr(0x2F), 255},
        {"19 bytes", WithTck(nineteen), 0},
        {"19 bytes with the recognised head", noTck, 0},
        {"fifth byte differs", WithTck(fifth), 0},
        {"ninth byte differs", WithTck(letters), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InsertCard(c.atr);
        // Cleared after the insertion, so that only requests made while opening are compared
        // below.
        peer_->ClearRequests();
        std::unique_ptr<OrvantaToken> token;
        ASSERT_NO_THROW(token = std::make_unique<OrvantaToken>(context_->Handle(), kPrefix, kSerial)) << testenv::HexText(c.atr);
        // An ATR that is not recognised does not stop the key from opening; it only leaves the
        // minor version at 0.
        EXPECT_EQ(token->SerialNumber, kSerial);
        EXPECT_EQ(token->FirmwareMinor, c.minor) << testenv::HexText(c.atr);
        // Opening sends the information request and nothing else.
        auto requests = peer_->Requests();
        std::vector<Bytes> frames;
        // Only frames sent to the card are compared; other kinds of request on the same connection
        // are left out.
        for (const auto& r : requests)
            if (r.kind == SimWire::Transmit)
                frames.push_back(r.payload);
        EXPECT_EQ(frames, std::vector<Bytes>{e2e::InfoRequestFrame()});
    }
}

}  // namespace
