#pragma once

// What the token tests share: hexadecimal text, the secure channel computed
// independently with OpenSSL (CBC-MAC, CTR keystream, answers), a parser of
// request frames, a fake key that answers frames on the scripted PC/SC layer,
// a test clock, and the fixture that resets the script.

#include "ScriptedPcsc.h"

#include "token/BaseHsm.h"
#include "token/HsmClock.h"
#include "token/HsmException.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tt {

using Bytes = std::vector<std::uint8_t>;

Bytes Hex(std::string_view text);
std::string ToHex(std::span<const std::uint8_t> bytes);
Bytes Concat(std::initializer_list<Bytes> parts);

// The default key as the build passes it, read here without the library's code.
Bytes DefaultKeyBytes();

Bytes AesBlock(const Bytes& key, const Bytes& block);
// CBC-MAC with a zero initial value over the zero-padded message, 6 bytes.
Bytes Mac6(const Bytes& key, std::span<const std::uint8_t> message);

// AES-128-CTR whose keystream runs on across calls.
class Keystream {
public:
    Keystream(const Bytes& key, const Bytes& counter);
    ~Keystream();
    Keystream(const Keystream&) = delete;
    Keystream& operator=(const Keystream&) = delete;
    void Apply(std::span<std::uint8_t> bytes);
    Bytes Next(std::size_t n);

private:
    EVP_CIPHER_CTX* ctx_;
};

// MAC(6) | data | trailer | status, the MAC under key over data, trailer and status.
Bytes Answer(const Bytes& key, const Bytes& data, std::uint8_t status, std::uint8_t trailer = 0x90);

// A request frame taken apart; Ok is false when the layout is broken.
struct Frame {
    bool Ok = false;
    bool Extended = false;
    std::uint8_t Opcode = 0;
    std::uint16_t Session = 0;
    std::size_t Lc = 0;
    std::size_t Le = 0;
    Bytes Data;
    Bytes Mac;
    Bytes MacInput;
};
Frame ParseFrame(const Bytes& frame);

// The call raises HsmException with that code and message.
template <class F>
void ExpectHsmError(F&& call, std::uint8_t code, const std::string& message)
{
    try {
        call();
        ADD_FAILURE() << "no error";
    } catch (const HsmException& e) {
        EXPECT_EQ(e.Code, code);
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// The 32-byte information record.
struct InfoRecord {
    std::uint32_t Serial = 1234567;
    std::uint32_t Model = 1000;
    std::uint8_t FirmwareMajor = 8;
    std::uint8_t MemorySize = 64;
    std::uint8_t MaxAuthAttempts = 10;
    std::uint8_t UsedAuthAttempts = 0;
    std::uint16_t MaxSessions = 4;
    std::uint32_t SelfTest = 0;
    Bytes Encode() const;
};

// The ATR of a key whose firmware minor version is the given digit.
Bytes KeyAtr(std::uint8_t minorDigit = '1');

// A key behind one scripted reader, its cryptography OpenSSL's. It checks the
// MAC of every frame under MacKey, decrypts while Stream is set, asks the
// handler of the opcode (On) for the status and data of the answer (status
// 0x6E and no data when there is none) and answers under AnswerKey (MacKey
// when none), encrypting while Stream is set.
class FakeKey {
public:
    struct Result {
        std::uint8_t Status = 0;
        Bytes Data;
    };
    using Handler = std::function<Result(const Frame& plain)>;

    FakeKey();

    Bytes MacKey;
    std::optional<Bytes> AnswerKey;
    std::unique_ptr<Keystream> Stream;
    std::map<std::uint8_t, Handler> On;
    // Changes the raw answer on its way back (a bad MAC, a short answer).
    std::function<void(Bytes& answer)> Tamper;
    // Runs once after the next answer is made: keys change after the answer.
    std::function<void(FakeKey&)> AfterAnswer;

    // Plaintext frames received, in order; a frame with a bad MAC counts in BadMacs.
    std::vector<Frame> Received;
    int BadMacs = 0;

    scripted::Reply Respond(const Bytes& frame);
    std::vector<std::uint8_t> Opcodes() const;
};

// The reader with the usual prefix, answered by the fake key.
scripted::Reader KeyReader(const std::shared_ptr<FakeKey>& key, const std::string& suffix = "0",
                           Bytes atr = KeyAtr());

inline constexpr const char* Prefix = "BRELLIXOMANTICS ORVANTA token";

// A clock the test sets; sleeps are recorded, not slept.
class TestClock final : public IHsmClock {
public:
    std::chrono::system_clock::time_point Now = std::chrono::sys_days(std::chrono::year(2023) / 1 / 1);
    std::vector<std::chrono::milliseconds> Sleeps;
    std::chrono::system_clock::time_point UtcNow() override { return Now; }
    void Sleep(std::chrono::milliseconds duration) override { Sleeps.push_back(duration); }
};

// Resets the scripted PC/SC layer before and after each test and holds a context.
class ScriptedTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    SCARDCONTEXT context_ = 0;
};

// A fake key behind one reader, answering the information request with Info.
class FakeKeyTest : public ScriptedTest {
protected:
    void SetUp() override;

    // Opens the key as the utility does, with the test clock.
    template <class Token>
    std::unique_ptr<Token> OpenAs(Bytes atr = KeyAtr())
    {
        scripted::Script::AddReader(KeyReader(key_, "0", std::move(atr)));
        auto token = std::make_unique<Token>(context_, Prefix, Info.Serial, clock_);
        key_->Received.clear();
        return token;
    }

    // Puts a session key in force on both sides as a login would, without one.
    void LogIn(BaseHsm& token, const Bytes& key, const Bytes& counter, SessionState role = SessionState::User);

    // Frames the key received since the last call, as plaintext.
    std::vector<Frame> TakeReceived();

    InfoRecord Info;
    std::shared_ptr<FakeKey> key_;
    std::shared_ptr<TestClock> clock_;
};

// Puts a logged-in session's keys in force on the key object, as a login
// does: the AES key with its MAC, and the CTR cipher from counter.
void PutSessionKeys(BaseHsm& token, const Bytes& key, const Bytes& counter);

} // namespace tt
