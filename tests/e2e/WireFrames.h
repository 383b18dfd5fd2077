// Reading the key's frames back as a third party would: the secure
// messaging redone with OpenSSL (AES-128, CBC-MAC, CTR, SHA-512), never with
// the project's own primitives, so that a fault shared by the host and its
// own crypto cannot hide; and pcscd's log of them, read once it has settled.
#pragma once

#include "tests/support/Hex.h"
#include "tests/support/PcscdEnv.h"

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace e2e {

using testenv::Bytes;

inline Bytes DefaultKey() { return testenv::Hex(ORVANTA_DEFAULT_KEY_HEX); }

inline std::uint32_t Le32(const Bytes& b, std::size_t at)
{
    return std::uint32_t{b.at(at)} | (std::uint32_t{b.at(at + 1)} << 8) | (std::uint32_t{b.at(at + 2)} << 16) |
           (std::uint32_t{b.at(at + 3)} << 24);
}

inline void PutLe32(Bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

namespace detail {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One pass of AES-128 in ECB or CBC over whole blocks, no padding.
inline Bytes Aes(const EVP_CIPHER* mode, const Bytes& key, const Bytes& in)
{
    if (key.size() != 16 || in.size() % 16 != 0)
        throw std::invalid_argument("AES-128 over whole blocks only");
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    const std::uint8_t iv[16] = {};
    Bytes out(in.size() + 16);
    int len = 0, tail = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), mode, nullptr, key.data(), iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1)
        throw std::runtime_error("OpenSSL AES failed");
    out.resize(static_cast<std::size_t>(len + tail));
    return out;
}

}  // namespace detail

// Each 16-byte block on its own.
inline Bytes AesEcb(const Bytes& key, const Bytes& in) { return detail::Aes(EVP_aes_128_ecb(), key, in); }

// The 6-byte CBC-MAC: zero IV, the message zero-padded to whole blocks (no
// block added to a whole one), the first six bytes of the last block. The
// empty message is six zero bytes.
inline Bytes Mac6(const Bytes& key, const Bytes& message)
{
    if (message.empty())
        return Bytes(6, 0);
    Bytes padded = message;
    padded.resize((message.size() + 15) / 16 * 16, 0);
    Bytes chain = detail::Aes(EVP_aes_128_cbc(), key, padded);
    return Bytes(chain.end() - 16, chain.end() - 10);
}

// SP 800-38A counter mode over the whole 128-bit block, one keystream that
// runs on from call to call.
class KeyStream {
public:
    KeyStream(Bytes key, Bytes counter) : key_(std::move(key)), counter_(std::move(counter))
    {
        if (counter_.size() != 16)
            throw std::invalid_argument("counter block of 16 bytes");
    }

    void Apply(std::uint8_t* data, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            if (used_ == 16) {
                block_ = AesEcb(key_, counter_);
                for (int j = 15; j >= 0 && ++counter_[j] == 0; --j) {
                }
                used_ = 0;
            }
            data[i] ^= block_[used_++];
        }
    }

private:
    Bytes key_;
    Bytes counter_;
    Bytes block_;
    std::size_t used_ = 16;
};

// K1 and K2 of a password: bytes 0-15 and 32-47 of the last of 10,000
// chained SHA-512 digests.
inline std::pair<Bytes, Bytes> PasswordKeys(std::string_view password)
{
    Bytes d(password.begin(), password.end());
    for (int i = 0; i < 10000; ++i) {
        std::array<std::uint8_t, 64> out{};
        unsigned len = 0;
        if (EVP_Digest(d.data(), d.size(), out.data(), &len, EVP_sha512(), nullptr) != 1 || len != 64)
            throw std::runtime_error("OpenSSL SHA-512 failed");
        d.assign(out.begin(), out.end());
    }
    return {Bytes(d.begin(), d.begin() + 16), Bytes(d.begin() + 32, d.begin() + 48)};
}

// One logged exchange as the wire check reads it back.
struct Exchange {
    std::uint8_t opcode = 0;
    std::uint16_t session = 0;
    bool extended = false;
    std::uint32_t le = 0;        // as framed: answer MAC plus expected data
    Bytes wireData;              // request data as sent
    Bytes data;                  // request data, decrypted when the channel encrypts
    Bytes answerWireData;        // answer data as received
    Bytes answerData;            // answer data, decrypted likewise
    std::uint8_t status = 0;
    bool requestMac = false;     // verifies under the channel's key
    bool requestMacDefault = false;  // under the default key
    bool answerMac = false;      // under the channel's key
    bool answerMacDefault = false;  // under the default key
    std::string problem;         // the frame itself is malformed
};

// The secure-messaging state of one side of a session, kept as the host is
// meant to keep it: the key that MACs both directions and, while a role is
// logged in, one CTR keystream for request data and then answer data.
class WireChannel {
public:
    WireChannel() : key_(DefaultKey()) {}

    // The default key, data in the clear.
    void PutDefaultKey()
    {
        key_ = DefaultKey();
        stream_.reset();
    }
    // A login's keys: every later frame MACed under key, its data encrypted
    // from the counter on.
    void PutLoginKeys(const Bytes& key, const Bytes& counter)
    {
        key_ = key;
        stream_.emplace(key, counter);
    }
    // After a logout: the stream stops being used; keepKey false puts the
    // default key back.
    void EndLogin(bool keepKey)
    {
        stream_.reset();
        if (!keepKey)
            key_ = DefaultKey();
    }
    const Bytes& Key() const { return key_; }
    bool Encrypting() const { return stream_.has_value(); }

    Exchange Read(const testenv::LoggedApdu& apdu)
    {
        Exchange x;
        const Bytes& f = apdu.command;
        if (f.size() < 12 || f[0] != 0xFF) {
            x.problem = "not a command frame: " + testenv::HexText(f);
            return x;
        }
        x.opcode = f[1];
        x.session = static_cast<std::uint16_t>(f[2] | (f[3] << 8));
        std::size_t header = 5, lc = f[4], trailer = 1;
        x.extended = f[4] == 0;
        if (x.extended) {
            header = 7;
            trailer = 2;
            lc = (std::size_t{f[5]} << 8) | f[6];
        }
        if (lc < 6 || f.size() != header + lc + trailer) {
            x.problem = "lengths do not add up: " + testenv::HexText(f);
            return x;
        }
        const std::size_t n = lc - 6;
        x.le = x.extended ? (std::uint32_t{f[f.size() - 2]} << 8) | f[f.size() - 1] : (f.back() == 0 ? 256 : f.back());
        x.wireData.assign(f.begin() + header, f.begin() + header + n);
        x.data = x.wireData;
        if (stream_)
            stream_->Apply(x.data.data(), x.data.size());
        Bytes macked(f.begin(), f.begin() + header);
        macked.insert(macked.end(), x.data.begin(), x.data.end());
        const Bytes requestMac(f.begin() + header + n, f.begin() + header + n + 6);
        x.requestMac = Mac6(key_, macked) == requestMac;
        x.requestMacDefault = Mac6(DefaultKey(), macked) == requestMac;

        if (!apdu.answered || apdu.answer.size() < 8) {
            x.problem = "no answer of 8 bytes or more: " + testenv::HexText(apdu.answer);
            return x;
        }
        const Bytes& a = apdu.answer;
        x.status = a.back();
        x.answerWireData.assign(a.begin() + 6, a.end() - 2);
        x.answerData = x.answerWireData;
        if (stream_)
            stream_->Apply(x.answerData.data(), x.answerData.size());
        Bytes answerMacked = x.answerData;
        answerMacked.insert(answerMacked.end(), a.end() - 2, a.end());
        const Bytes mac(a.begin(), a.begin() + 6);
        x.answerMac = Mac6(key_, answerMacked) == mac;
        x.answerMacDefault = Mac6(DefaultKey(), answerMacked) == mac;
        return x;
    }

private:
    Bytes key_;
    std::optional<KeyStream> stream_;
};

// Waits until the log holds at least n answered exchanges after the mark:
// pcscd writes it as it goes.
inline std::vector<testenv::LoggedApdu> WaitApdus(const testenv::PcscdEnv& env, std::size_t mark, std::size_t n)
{
    std::vector<testenv::LoggedApdu> logged;
    for (int i = 0; i < 200; ++i) {
        logged = env.Apdus(mark);
        if (logged.size() >= n && (logged.empty() || logged.back().answered))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Anything beyond n would be a fault too: give it time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return env.Apdus(mark);
}

// The information request on session 0 as it must appear on the wire:
// FF 10 00 00 06, MAC under the default key, 26.
inline Bytes InfoRequestFrame()
{
    Bytes frame = {0xFF, 0x10, 0x00, 0x00, 0x06};
    Bytes mac = Mac6(DefaultKey(), frame);
    frame.insert(frame.end(), mac.begin(), mac.end());
    frame.push_back(0x26);
    return frame;
}

// An answer as a key makes it under the default key: MAC, data, trailer.
inline Bytes AnswerUnderDefaultKey(const Bytes& data, std::uint8_t status)
{
    Bytes body = data;
    body.push_back(status == 0 ? 0x90 : 0x6F);
    body.push_back(status);
    Bytes out = Mac6(DefaultKey(), body);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace e2e
