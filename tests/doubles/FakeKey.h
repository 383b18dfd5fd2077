#pragma once

// The key's side of the secure channel, computed independently with OpenSSL
// (CBC-MAC, CTR keystream, answers), hexadecimal text, a parser of request
// frames, and a fake key that answers frames on the scripted PC/SC layer.
// The token tests and the host-side benchmarks share it.

#include "ScriptedPcsc.h"

#include "tests/support/Bytes.h"
#include "tests/support/Hex.h"

#include "token/BaseHsm.h"

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tt {

using testenv::Bytes;
using testenv::Hex;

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

// Puts a logged-in session's keys in force on the key object, as a login
// does: the AES key with its MAC, and the CTR cipher from counter.
void PutSessionKeys(BaseHsm& token, const Bytes& key, const Bytes& counter);

} // namespace tt
