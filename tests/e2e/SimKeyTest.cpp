// Simulated keys (orvanta-sim) behind the reader driver in the real pcscd.

#include "tests/e2e/WireFrames.h"
#include "tests/support/Hex.h"
#include "tests/support/PcscClient.h"
#include "tests/support/PcscdTest.h"

#include "device/SimWire.h"
#include "device/sim/SimFd.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace {

using namespace std::chrono_literals;
using e2e::InfoRequestFrame;
using e2e::Le32;
using testenv::Bytes;
using testenv::Card;
using testenv::Client;
using testenv::HexText;
using testenv::PcscdEnv;

// Asks a simulator for its ATR directly over its socket (no pcscd between).
Bytes DirectAtr(const std::string& socketPath)
{
    const sim::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
    Bytes atr;
    timeval tv{5, 0};
    ::setsockopt(s.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (::connect(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        std::uint8_t req[5] = {SimWire::PowerUp, 0, 0, 0, 0};
        std::uint8_t head[4];
        if (::send(s.Get(), req, sizeof(req), MSG_NOSIGNAL) == 5 && ::recv(s.Get(), head, 4, MSG_WAITALL) == 4) {
            std::size_t n = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) | (std::size_t{head[2]} << 8) | head[3];
            // The length is checked before it sizes anything.
            if (n <= 64) {
                atr.resize(n);
                if (::recv(s.Get(), atr.data(), n, MSG_WAITALL) != static_cast<ssize_t>(n))
                    atr.clear();
            }
        }
    }
    return atr;
}

class SimKeys : public testenv::PcscdTest {
protected:
    void SetUp() override
    {
        PcscdTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        first_ = Env().AddKey(PcscdEnv::Prefixed("1"), {1234567, {"--model", "2000", "--fw-minor", "3"}, {}});
        second_ = Env().AddKey(PcscdEnv::Prefixed("2"), {7654321, {"--model", "1000"}, {}});
        empty_ = Env().AddReader(PcscdEnv::Prefixed("empty"));
        otherCase_ = Env().AddKey("brellixomantics orvanta TOKEN 3", {1111111, {}, {}});
        Env().Start();
    }

    // Sends the information request; checks the frame of the answer and
    // returns its data.
    Bytes Info(const Card& card)
    {
        LONG rc = 0;
        Bytes answer = card.Transmit(InfoRequestFrame(), rc, 2056);
        EXPECT_EQ(rc, SCARD_S_SUCCESS) << pcsc_stringify_error(rc);
        if (answer.size() < 40) {
            ADD_FAILURE() << "short answer: " << HexText(answer);
            return {};
        }
        EXPECT_EQ(answer.back(), 0) << HexText(answer);
        const Bytes macked(answer.begin() + 6, answer.end());
        EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 6), e2e::Mac6(e2e::DefaultKey(), macked))
            << "answer MAC under the default key: " << HexText(answer);
        return Bytes(answer.begin() + 6, answer.end() - 2);
    }

    std::size_t first_ = 0, second_ = 0, empty_ = 0, otherCase_ = 0;
};

TEST_F(SimKeys, EveryKeyAnswersTheInformationRequestWithItsSerialNumberAndModel)
{
    struct Expect {
        std::size_t reader;
        std::uint32_t serial;
        std::uint32_t model;
    };
    Client client;
    for (const Expect& e : {Expect{first_, 1234567, 2000}, Expect{second_, 7654321, 1000}}) {
        SCOPED_TRACE(Env().ReaderName(e.reader));
        Card card(client, Env().ReaderName(e.reader));
        ASSERT_EQ(card.rc, SCARD_S_SUCCESS) << pcsc_stringify_error(card.rc);
        EXPECT_EQ(card.protocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));
        Bytes info = Info(card);
        ASSERT_GE(info.size(), 32u);
        EXPECT_EQ(Le32(info, 0), e.serial);
        EXPECT_EQ(Le32(info, 4), e.model);
    }
    // The reader itself is known to pcscd, so the connection fails for want of a card and not for
    // an unknown reader name.
    Card none(client, Env().ReaderName(empty_));
    EXPECT_EQ(none.rc, SCARD_E_NO_SMARTCARD) << pcsc_stringify_error(none.rc);
}

TEST_F(SimKeys, AtrThroughTheLengthQueryIsTheSimulatorsOwn)
{
    // With pcscd stopped the driver holds no connection, and the simulator
    // answers a PowerUp of the test's own.
    Env().StopPcscd();
    Bytes direct = DirectAtr(Env().SocketPath(first_));
    ASSERT_EQ(direct.size(), 20u) << HexText(direct);
    const Bytes head = {0x3B, 0x8F, 0x11, 0x81, 0x00, 'Z', 'U', 'T', 'A'};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), direct.begin())) << HexText(direct);
    EXPECT_EQ(direct[11], '3') << "firmware minor version 3";

    Env().StartPcscd();
    Client client;
    Card card(client, Env().ReaderName(first_));
    ASSERT_EQ(card.rc, SCARD_S_SUCCESS) << pcsc_stringify_error(card.rc);
    DWORD firstLength = 0;
    LONG rc = 0;
    Bytes atr = card.AtrAttrib(firstLength, rc);
    ASSERT_EQ(rc, SCARD_S_SUCCESS) << pcsc_stringify_error(rc);
    EXPECT_EQ(firstLength, direct.size());
    EXPECT_EQ(atr, direct);
}

TEST_F(SimKeys, StoppedSimulatorIsARemovedCardAndTheKeyComesBackWithItsState)
{
    Client client;
    auto card = std::make_unique<Card>(client, Env().ReaderName(second_));
    ASSERT_EQ(card->rc, SCARD_S_SUCCESS);
    ASSERT_GE(Info(*card).size(), 32u);

    auto t0 = std::chrono::steady_clock::now();
    Env().StopSim(second_, false);
    ASSERT_TRUE(Env().WaitCard(second_, false, 5s));
    auto seen = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    RecordProperty("removal_seen_ms", static_cast<int>(seen.count()));
    LONG rc = 0;
    card->Transmit(InfoRequestFrame(), rc);
    EXPECT_EQ(rc, SCARD_W_REMOVED_CARD) << pcsc_stringify_error(rc);
    card.reset();
    {
        Card none(client, Env().ReaderName(second_));
        EXPECT_EQ(none.rc, SCARD_E_NO_SMARTCARD) << pcsc_stringify_error(none.rc);
    }

    Env().StartSim(second_);
    Card back(client, Env().ReaderName(second_));
    ASSERT_EQ(back.rc, SCARD_S_SUCCESS) << pcsc_stringify_error(back.rc);
    Bytes info = Info(back);
    ASSERT_GE(info.size(), 32u);
    EXPECT_EQ(Le32(info, 0), 7654321u);
}

TEST_F(SimKeys, PcscScanSeesTheSimulatedReadersAndTheirAtr)
{
    ASSERT_FALSE(testenv::PcscScanBinary().empty()) << "pcsc_scan (Debian's pcsc-tools) is not installed";
    Client client;
    Card card(client, Env().ReaderName(first_));
    ASSERT_EQ(card.rc, SCARD_S_SUCCESS);
    // Builds the ATR in the form looked for in the tool's output: two upper-case hex digits per
    // byte with single spaces between, such as "3B 8F 11".
    std::string atr;
    for (auto b : card.StatusAtr()) {
        char pair[4];
        std::snprintf(pair, sizeof(pair), "%02X", b);
        atr += (atr.empty() ? "" : " ") + std::string(pair);
    }
    ASSERT_FALSE(atr.empty());
    // The tool gets its own limit of 2 seconds so that it ends by itself; the 20 seconds are a
    // guard against a hang.
    auto res = testenv::Run({testenv::PcscScanBinary(), "-n", "-t", "2"}, 20s);
    ASSERT_FALSE(res.timedOut) << res.out;
    for (std::size_t i : {first_, second_, empty_, otherCase_})
        EXPECT_NE(res.out.find(Env().ReaderName(i)), std::string::npos) << Env().ReaderName(i) << "\n" << res.out;
    EXPECT_NE(res.out.find("ATR: " + atr), std::string::npos) << atr << "\n" << res.out;
}

}  // namespace
