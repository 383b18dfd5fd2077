// The reader driver inside the real pcscd, with cards of the test's own at
// the far end of each reader's socket.

#include "tests/support/PcscClient.h"
#include "tests/support/PcscdTest.h"
#include "tests/support/WirePeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testenv::Bytes;
using testenv::Card;
using testenv::Client;
using testenv::PcscdEnv;
using testenv::WirePeer;

// Fills n bytes with a repeatable sequence. The step of 7 alone would repeat after 256 bytes, so i
// >> 8 shifts each further block by one: with seed 0x40 byte 0 is 0x40, byte 1 is 0x47 and byte
// 256 is 0x41. A block lost or swapped on the way therefore fails the comparison.
Bytes Pattern(std::size_t n, std::uint8_t seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

// Two prefixed readers with cards, a prefixed reader without one, a reader
// whose name has the prefix in other letter case and an unrelated reader,
// both with cards.
class ReaderDriver : public testenv::PcscdTest {
protected:
    // Indexes shared by names_, peers_ and the environment's readers, so the order here must stay
    // that of the names in SetUp. The enum is unscoped to let its values index without a cast.
    enum : std::size_t { kFirst, kSecond, kEmpty, kOtherCase, kUnrelated };

    void SetUp() override
    {
        PcscdTest::SetUp();
        // A fatal failure in the base SetUp leaves only that function, so it is checked here
        // before the environment is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        names_ = {PcscdEnv::Prefixed("1"), PcscdEnv::Prefixed("2"), PcscdEnv::Prefixed("empty"),
                  "brellixomantics orvanta TOKEN 3", "Acme Generic Reader"};
        for (const auto& n : names_)
            Env().AddReader(n);
        // kEmpty is left out, so peers_[kEmpty] stays null. Each ATR carries its reader's digit,
        // '0' for kFirst and '1' for kSecond, which lets a test tell the cards apart.
        for (std::size_t i : {kFirst, kSecond, kOtherCase, kUnrelated})
            peers_[i] = std::make_unique<WirePeer>(Env().SocketPath(i), WirePeer::OrvantaAtr('0' + i));
        Env().Start();
    }

    // Not for kEmpty, which has no peer to refer to.
    WirePeer& Peer(std::size_t i) { return *peers_[i]; }

    std::vector<std::string> names_;
    // Declared after the fixture's environment, so they end before it.
    std::unique_ptr<WirePeer> peers_[5];
};

TEST_F(ReaderDriver, ListsEveryConfiguredReaderInOrderWithItsCardState)
{
    Client client;
    ASSERT_EQ(client.rc, SCARD_S_SUCCESS);
    auto listed = client.Readers();
    // Fatal, because the loop indexes both lists together.
    ASSERT_EQ(listed.size(), names_.size());
    for (std::size_t i = 0; i < names_.size(); ++i) {
        SCOPED_TRACE(listed[i]);
        // pcscd adds " NN 00": the reader's number and its slot.
        ASSERT_EQ(listed[i].size(), names_[i].size() + 6);
        EXPECT_EQ(listed[i].substr(0, names_[i].size()), names_[i]);
        // Skips the blank and the two digits of the number, which is not compared. "Acme Generic
        // Reader" has 19 characters, so its listed name has 25 and the slot text starts at 22.
        EXPECT_EQ(listed[i].substr(names_[i].size() + 3), " 00");
        // A set of flags: one bit is tested, since others may be set beside it.
        DWORD state = client.State(listed[i]);
        if (i == kEmpty)
            EXPECT_TRUE(state & SCARD_STATE_EMPTY) << std::hex << state;
        else
            EXPECT_TRUE(state & SCARD_STATE_PRESENT) << std::hex << state;
    }
}

TEST_F(ReaderDriver, SharedT1ConnectionsToACardAndNoSmartCardInTheEmptyReader)
{
    Client client;
    // Lives to the end of the test, so this connection is still open when the second one is made.
    Card first(client, Env().ReaderName(kFirst));
    ASSERT_EQ(first.rc, SCARD_S_SUCCESS) << pcsc_stringify_error(first.rc);
    EXPECT_EQ(first.protocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));
    // Shared: a second connection to the same card at the same time.
    Card again(client, Env().ReaderName(kFirst));
    EXPECT_EQ(again.rc, SCARD_S_SUCCESS) << pcsc_stringify_error(again.rc);

    // The reader exists but holds no card, so the code must name the missing card and not an
    // unknown reader.
    Card none(client, Env().ReaderName(kEmpty));
    EXPECT_EQ(none.rc, SCARD_E_NO_SMARTCARD) << pcsc_stringify_error(none.rc);
}

TEST_F(ReaderDriver, AtrAttributeGivesTheLengthWithoutABufferThenTheBytes)
{
    struct Case {
        const char* what;
        Bytes atr;
    };
    Bytes nineteen = WirePeer::OrvantaAtr('3');
    // Index 18 is the last byte before the checksum of a 20-byte ATR.
    nineteen.erase(nineteen.begin() + 18);  // one historical byte fewer
    // The low half of this byte counts the historical bytes, so 0xE announces the 14 that are
    // left.
    nineteen[1] = 0x8E;
    // Cleared first, because the loop folds the new checksum into this very byte.
    nineteen.back() = 0;
    // The ATR checksum is the XOR of everything between the first byte and itself. For 19 bytes i
    // runs from 1 to 17.
    for (std::size_t i = 1; i + 1 < nineteen.size(); ++i)
        nineteen.back() ^= nineteen[i];
    Bytes fifth = WirePeer::OrvantaAtr('3');
    fifth[4] = 0x80;
    // The checksum is flipped by the same bits, so it still fits if the fifth byte was 0 before.
    fifth.back() ^= 0x80;
    const Case cases[] = {
        {"recognised, byte 11 '3'", WirePeer::OrvantaAtr('3')},
        {"recognised, byte 11 0x2F", WirePeer::OrvantaAtr(0x2F)},
        {"19 bytes", nineteen},
        {"fifth byte differs", fifth},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The card must be seen gone before it returns with another ATR. Without the first wait,
        // the second could be satisfied by the card of the case before.
        Peer(kFirst).Stop();
        ASSERT_TRUE(Env().WaitCard(kFirst, false));
        Peer(kFirst).SetAtr(c.atr);
        Peer(kFirst).Start();
        ASSERT_TRUE(Env().WaitCard(kFirst, true));

        // A new connection for each case, since the card of the last one has gone.
        Client client;
        Card card(client, Env().ReaderName(kFirst));
        ASSERT_EQ(card.rc, SCARD_S_SUCCESS) << pcsc_stringify_error(card.rc);
        DWORD firstLength = 0;
        LONG rc = 0;
        Bytes atr = card.AtrAttrib(firstLength, rc);
        ASSERT_EQ(rc, SCARD_S_SUCCESS) << pcsc_stringify_error(rc);
        EXPECT_EQ(firstLength, c.atr.size());
        EXPECT_EQ(atr, c.atr);
        EXPECT_EQ(card.StatusAtr(), c.atr);
    }
}

TEST_F(ReaderDriver, ExtendedFrameReachesTheCardAndALongAnswerComesBack)
{
    const Bytes answer = Pattern(2056, 0x40);
    // Every request gets this same answer, whatever was sent. It is captured by reference, so
    // exchanges must end within this test's body.
    Peer(kFirst).SetHandler([&](const Bytes&) { return answer; });
    Client client;
    Card card(client, Env().ReaderName(kFirst));
    ASSERT_EQ(card.rc, SCARD_S_SUCCESS);

    Bytes frame = Pattern(2064, 0x11);
    // Bytes 0 and 4 are fixed and the rest keeps the pattern, so a cut or shifted frame differs
    // from the one the peer recorded.
    frame[0] = 0x00;
    frame[4] = 0x00;  // extended length
    // Earlier requests are dropped, so that exactly one is left to compare.
    Peer(kFirst).ClearRequests();
    LONG rc = 0;
    // The room is exactly the answer's 2056 bytes, the smallest that can succeed.
    Bytes got = card.Transmit(frame, rc, 2056);
    ASSERT_EQ(rc, SCARD_S_SUCCESS) << pcsc_stringify_error(rc);
    EXPECT_EQ(got, answer);
    auto requests = Peer(kFirst).Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, SimWire::Transmit);
    EXPECT_EQ(requests[0].payload, frame);

    // A buffer one byte short of the answer.
    got = card.Transmit(frame, rc, 2055);
    EXPECT_EQ(rc, SCARD_E_INSUFFICIENT_BUFFER) << pcsc_stringify_error(rc);

    // A frame longer than the link carries is refused without reaching the
    // card, and the card goes on answering.
    Peer(kFirst).ClearRequests();
    got = card.Transmit(Pattern(SimWire::MaxPayload + 1, 3), rc);
    EXPECT_NE(rc, SCARD_S_SUCCESS);
    // Looks from the card's side as well: the error code alone would not show that the frame
    // stayed behind.
    EXPECT_EQ(Peer(kFirst).Count(SimWire::Transmit), 0u);
    got = card.Transmit({0x00, 0x10, 0x00, 0x00}, rc);
    EXPECT_EQ(rc, SCARD_S_SUCCESS) << pcsc_stringify_error(rc);
    EXPECT_EQ(got, answer);
}

TEST_F(ReaderDriver, StoppedCardIsRemovedAndComesBackWhenStartedAgain)
{
    Peer(kFirst).SetHandler([](const Bytes&) { return Bytes{0x90, 0x00}; });
    Client client;
    // On the heap, so that the old connection can be ended before new ones are opened.
    auto card = std::make_unique<Card>(client, Env().ReaderName(kFirst));
    ASSERT_EQ(card->rc, SCARD_S_SUCCESS);
    LONG rc = 0;
    // One good exchange first, so that the later failure is not that of a connection that never
    // worked.
    card->Transmit({0x00, 0x10, 0x00, 0x00}, rc);
    ASSERT_EQ(rc, SCARD_S_SUCCESS);

    auto t0 = std::chrono::steady_clock::now();
    Peer(kFirst).Stop();
    ASSERT_TRUE(Env().WaitCard(kFirst, false, 5s));
    auto seen = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // Goes into the test report for information; the bound on the time is WaitCard's 5 seconds.
    RecordProperty("removal_seen_ms", static_cast<int>(seen.count()));

    // The old handle reports the removal, while a new connection below finds an empty reader.
    card->Transmit({0x00, 0x10, 0x00, 0x00}, rc);
    EXPECT_EQ(rc, SCARD_W_REMOVED_CARD) << pcsc_stringify_error(rc);
    card.reset();
    Card none(client, Env().ReaderName(kFirst));
    EXPECT_EQ(none.rc, SCARD_E_NO_SMARTCARD) << pcsc_stringify_error(none.rc);

    // Taken while the card is stopped; the count after reconnecting must exceed it.
    std::size_t powerUps = Peer(kFirst).Count(SimWire::PowerUp);
    Peer(kFirst).Start();
    ASSERT_TRUE(Env().WaitCard(kFirst, true, 5s));
    Card back(client, Env().ReaderName(kFirst));
    ASSERT_EQ(back.rc, SCARD_S_SUCCESS) << pcsc_stringify_error(back.rc);
    back.Transmit({0x00, 0x10, 0x00, 0x00}, rc);
    EXPECT_EQ(rc, SCARD_S_SUCCESS) << pcsc_stringify_error(rc);
    // The new card was powered up before it was used.
    EXPECT_GT(Peer(kFirst).Count(SimWire::PowerUp), powerUps);
}

TEST_F(ReaderDriver, LostConnectionIsARemovalEvenWhenTheCardListensAgainAtOnce)
{
    Client client;
    Card card(client, Env().ReaderName(kFirst));
    ASSERT_EQ(card.rc, SCARD_S_SUCCESS);
    Peer(kFirst).DropConnection();
    // The card is back on the next poll; a handle to the old one must not
    // carry on as if nothing happened.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // The first connection dates from the start of the environment, the second shows that the
    // reader has come back. Polled every 10 ms, for about 5 seconds at most.
    while (Peer(kFirst).Connections() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(Peer(kFirst).Connections(), 2u);
    // The peer counts connections at its own end, so the card state is waited for separately.
    ASSERT_TRUE(Env().WaitCard(kFirst, true));
    LONG rc = 0;
    // The reader holds a working card again, yet the handle from before the loss must fail; a new
    // connection gets through.
    card.Transmit({0x00, 0x10, 0x00, 0x00}, rc);
    EXPECT_EQ(rc, SCARD_W_REMOVED_CARD) << pcsc_stringify_error(rc);
    Card fresh(client, Env().ReaderName(kFirst));
    ASSERT_EQ(fresh.rc, SCARD_S_SUCCESS) << pcsc_stringify_error(fresh.rc);
    fresh.Transmit({0x00, 0x10, 0x00, 0x00}, rc);
    EXPECT_EQ(rc, SCARD_S_SUCCESS) << pcsc_stringify_error(rc);
}

TEST_F(ReaderDriver, PcscdStopsAndStartsAgainWithTheSameReaders)
{
    // The peers are not stopped with pcscd, so the restarted one has to find the cards again by
    // itself.
    Env().StopPcscd();
    {
        Client client;
        EXPECT_EQ(client.rc, SCARD_E_NO_SERVICE) << pcsc_stringify_error(client.rc);
    }
    Env().StartPcscd();
    Client client;
    ASSERT_EQ(client.rc, SCARD_S_SUCCESS);
    EXPECT_EQ(client.Readers().size(), names_.size());
    Card card(client, Env().ReaderName(kSecond));
    ASSERT_EQ(card.rc, SCARD_S_SUCCESS) << pcsc_stringify_error(card.rc);
    // The digit '1' in this ATR shows that readers and cards still match by position.
    EXPECT_EQ(card.StatusAtr(), WirePeer::OrvantaAtr('0' + kSecond));
}

TEST_F(ReaderDriver, ApduLogShowsEveryExchange)
{
    // Echoes the command with 90 00 behind it, so each expected answer follows from its command:
    // the 11-byte frame comes back as 13 bytes.
    Peer(kFirst).SetHandler([](const Bytes& apdu) {
        Bytes a = apdu;
        a.push_back(0x90);
        a.push_back(0x00);
        return a;
    });
    Client client;
    Card card(client, Env().ReaderName(kFirst));
    ASSERT_EQ(card.rc, SCARD_S_SUCCESS);
    // Set after connecting, so that the two exchanges below are what is read back.
    std::size_t mark = Env().LogMark();
    const Bytes shortFrame = {0x00, 0x10, 0x00, 0x00, 0x06, 1, 2, 3, 4, 5, 6};
    const Bytes longFrame = Pattern(2064, 5);
    LONG rc = 0;
    card.Transmit(shortFrame, rc);
    ASSERT_EQ(rc, SCARD_S_SUCCESS);
    card.Transmit(longFrame, rc);
    ASSERT_EQ(rc, SCARD_S_SUCCESS);

    // pcscd writes its log as it goes; give it a moment to reach the file.
    std::vector<testenv::LoggedApdu> logged;
    // Up to 100 rounds with pauses of 10 ms, about a second in all, instead of one fixed wait.
    for (int i = 0; i < 100 && logged.size() < 2; ++i) {
        logged = Env().Apdus(mark);
        if (logged.size() < 2 || !logged.back().answered)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(logged.size(), 2u) << LogTail();
    Bytes shortAnswer = shortFrame;
    shortAnswer.insert(shortAnswer.end(), {0x90, 0x00});
    Bytes longAnswer = longFrame;
    longAnswer.insert(longAnswer.end(), {0x90, 0x00});
    EXPECT_EQ(logged[0].command, shortFrame);
    EXPECT_EQ(logged[0].answer, shortAnswer);
    // Extended frames are logged whole, not cut.
    EXPECT_EQ(logged[1].command, longFrame);
    EXPECT_EQ(logged[1].answer, longAnswer);
}

TEST_F(ReaderDriver, ReadersShareTheDriverWithoutMixingTheirExchanges)
{
    // Each handler keeps i by value, as the loop variable is gone when it runs. Its answers end in
    // the reader's index: 00 00 from kFirst, 01 00 from kSecond.
    for (std::size_t i : {kFirst, kSecond})
        Peer(i).SetHandler([i](const Bytes& apdu) {
            Bytes a = apdu;
            a.push_back(static_cast<std::uint8_t>(i));
            a.push_back(0x00);
            return a;
        });
    // Atomic because both threads count here.
    std::atomic<int> wrong{0}, failed{0};
    auto work = [&](std::size_t reader) {
        Client client;
        Card card(client, Env().ReaderName(reader));
        if (card.rc != SCARD_S_SUCCESS) {
            ++failed;
            return;
        }
        for (int n = 0; n < 100; ++n) {
            // Both threads send the same frame in round n, from 5 bytes up to 1688 in the last.
            // The tail gives away an answer from the other reader, the pattern one from another
            // round.
            Bytes apdu = Pattern(5 + n * 17, static_cast<std::uint8_t>(n));
            LONG rc = 0;
            Bytes got = card.Transmit(apdu, rc);
            // From here apdu is the expected answer.
            apdu.push_back(static_cast<std::uint8_t>(reader));
            apdu.push_back(0x00);
            if (rc != SCARD_S_SUCCESS)
                ++failed;
            else if (got != apdu)
                ++wrong;
        }
    };
    std::thread a(work, kFirst), b(work, kSecond);
    a.join();
    b.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ReaderDriver, PcscScanSeesTheReadersAndTheirAtr)
{
    ASSERT_FALSE(testenv::PcscScanBinary().empty()) << "pcsc_scan (Debian's pcsc-tools) is not installed";
    // pcsc_scan watches until stopped; -t ends it.
    auto res = testenv::Run({testenv::PcscScanBinary(), "-n", "-t", "2"}, 20s);
    // The program is told to end after 2 seconds, so reaching the limit of 20 means that it hung.
    ASSERT_FALSE(res.timedOut) << res.out;
    for (std::size_t i = 0; i < names_.size(); ++i)
        EXPECT_NE(res.out.find(Env().ReaderName(i)), std::string::npos) << Env().ReaderName(i) << "\n" << res.out;
    // As pcsc_scan prints it: upper-case pairs with blanks.
    std::string atr;
    for (auto b : WirePeer::OrvantaAtr('0' + kSecond)) {
        char pair[4];
        std::snprintf(pair, sizeof(pair), "%02X", b);
        atr += (atr.empty() ? "" : " ") + std::string(pair);
    }
    // Searched with its label, so that the bytes are matched from the first pair of the ATR on.
    EXPECT_NE(res.out.find("ATR: " + atr), std::string::npos) << atr << "\n" << res.out;
}

}  // namespace
