// A small host for the simulated key's tests, written apart from the key's
// own code: frames as the host builds them, its MAC computed with OpenSSL's
// CBC mode and its keystream made block by block from ECB with its own
// counter, so that a fault on either side shows as a MAC that does not
// verify.
#pragma once

#include "device/sim/SimBytes.h"
#include "device/sim/SimCrypto.h"
#include "device/sim/SimDevice.h"
#include "tests/support/Hex.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace testhost {

using sim::ByteView;
using sim::Bytes;

inline Bytes DefaultKeyBytes()
{
    return testenv::Hex(ORVANTA_DEFAULT_KEY_HEX);
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};

inline void AesEcb(ByteView key, const std::uint8_t* in, std::uint8_t* out, bool encrypt = true)
{
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 || EVP_CipherUpdate(ctx.get(), out, &len, in, 16) != 1)
        throw std::runtime_error("AES");
}

// CBC-MAC: the last block of AES-CBC with a zero IV over the message padded
// with zeros, its first 6 bytes; the empty message gives zeros.
inline Bytes Mac6(ByteView key, ByteView msg)
{
    if (msg.empty())
        return Bytes(6, 0);
    Bytes padded(msg.begin(), msg.end());
    padded.resize((msg.size() + 15) / 16 * 16, 0);
    Bytes out(padded.size() + 16);
    std::uint8_t iv[16] = {};
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, padded.data(), static_cast<int>(padded.size())) != 1)
        throw std::runtime_error("AES-CBC");
    return Bytes(out.begin() + len - 16, out.begin() + len - 10);
}

// Counter mode over a 128-bit big-endian counter, one byte at a time.
class Keystream {
public:
    Keystream(ByteView key, ByteView counter) : key_(key.begin(), key.end())
    {
        std::memcpy(counter_.data(), counter.data(), 16);
    }
    void Apply(std::uint8_t* p, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            if (pos_ == 0) {
                AesEcb(key_, counter_.data(), block_.data());
                for (int b = 15; b >= 0 && ++counter_[b] == 0; --b) {
                }
            }
            p[i] ^= block_[pos_];
            pos_ = (pos_ + 1) % 16;
        }
    }

private:
    Bytes key_;
    std::array<std::uint8_t, 16> counter_{};
    std::array<std::uint8_t, 16> block_{};
    std::size_t pos_ = 0;
};

// The host's import request: page, the header of the key as the host sends
// it (no identifier), the blob.
inline Bytes ImportRequest(std::uint8_t page, ByteView record, std::uint8_t flags, const std::string& label,
                           const std::string& application, ByteView blob)
{
    Bytes r(105, 0);
    r[0] = page;
    r[1] = record[0];
    r[2] = flags;
    r[3] = record[2];
    r[4] = record[3];
    r[6] = static_cast<std::uint8_t>(label.size());
    r[7] = static_cast<std::uint8_t>(application.size());
    r[8] = record[7];
    std::fill_n(r.begin() + 9, 32, 0xFF);
    std::copy(label.begin(), label.end(), r.begin() + 41);
    std::copy(application.begin(), application.end(), r.begin() + 73);
    r.insert(r.end(), blob.begin(), blob.end());
    return r;
}

// The frame the host sends: short when Lc <= 255 and Le <= 256, else
// extended; the session number little-endian, the lengths big-endian.
inline Bytes BuildFrame(std::uint8_t op, std::uint16_t session, ByteView plain, int expected, ByteView macKey,
                        Keystream* encrypt)
{
    std::size_t n = plain.size();
    std::size_t lc = n + 6;
    std::size_t le = static_cast<std::size_t>(expected) + 6;
    bool extended = lc > 255 || le > 256;
    Bytes f = {0xFF, op, static_cast<std::uint8_t>(session), static_cast<std::uint8_t>(session >> 8)};
    if (extended) {
        f.push_back(0);
        f.push_back(static_cast<std::uint8_t>(lc >> 8));
        f.push_back(static_cast<std::uint8_t>(lc));
    } else {
        f.push_back(static_cast<std::uint8_t>(lc));
    }
    std::size_t header = f.size();
    f.insert(f.end(), plain.begin(), plain.end());
    Bytes mac = Mac6(macKey, f);
    if (encrypt && n > 0)
        encrypt->Apply(f.data() + header, n);
    f.insert(f.end(), mac.begin(), mac.end());
    if (extended) {
        f.push_back(static_cast<std::uint8_t>(le >> 8));
        f.push_back(static_cast<std::uint8_t>(le));
    } else {
        f.push_back(static_cast<std::uint8_t>(le));
    }
    return f;
}

struct Answer {
    std::uint8_t status = 0;
    Bytes data;
    bool macOk = false;         // under the key in force
    bool macDefault = false;    // under the default key (non-zero status only)
    std::size_t size = 0;
    Bytes wireData;             // the data as it came, before decryption
};

// The host's half of one key: key in force, keystream, login state, session.
class Host {
public:
    // A frame out, its answer back: the key in process, or through a socket.
    using Transmit = std::function<Bytes(ByteView)>;

    explicit Host(sim::Device& d, std::uint8_t minor = 3)
        : Host([&d](ByteView frame) { return d.Transmit(frame); }, minor)
    {
    }
    explicit Host(Transmit transmit, std::uint8_t minor = 3)
        : transmit_(std::move(transmit)), minor_(minor), key_(DefaultKeyBytes())
    {
    }

    Answer Transact(std::uint8_t op, ByteView data = {}, int expected = 0)
    {
        Keystream* ks = state_ != -1 ? ctr_.get() : nullptr;
        lastFrame = BuildFrame(op, session, data, expected, key_, ks);
        Bytes raw = transmit_(lastFrame);
        Answer a;
        a.size = raw.size();
        if (raw.size() < 8)
            return a;
        a.status = raw.back();
        Bytes body(raw.begin() + 6, raw.end());
        a.wireData.assign(body.begin(), body.end() - 2);
        if (ks && raw.size() > 8)
            ks->Apply(body.data(), body.size() - 2);
        Bytes mac(raw.begin(), raw.begin() + 6);
        a.macOk = Mac6(key_, body) == mac;
        a.macDefault = a.status != 0 && Mac6(DefaultKeyBytes(), body) == mac;
        a.data.assign(body.begin(), body.end() - 2);
        return a;
    }

    // Command 32; the new number is taken on status 0.
    Answer OpenSession()
    {
        Answer a = Transact(32, {}, 2);
        if (a.status == 0 && a.macOk && a.data.size() >= 2)
            session = static_cast<std::uint16_t>(a.data[0] | (a.data[1] << 8));
        return a;
    }

    // Command 240 and the checks of the host; the new keys go into force
    // when every check passes. Returns the raw answer.
    struct Auth {
        Answer answer;
        bool pointOnCurve = false;
        bool certSignatureOk = false;
        bool deviceSignatureOk = false;
        std::uint32_t serial = 0, type = 0, issuer = 0;
        sim::Secret sharedX;  // as the host computes it, 32 bytes
    };
    Auth Authenticate()
    {
        Auth r;
        sim::EcKey eph = sim::EcKey::Generate();
        Bytes req(16);
        sim::RandomBytes(req.data(), 16);
        Bytes q = eph.PublicXY();
        req.insert(req.end(), q.begin(), q.end());
        r.answer = Transact(240, req, 268);
        const Bytes& a = r.answer.data;
        if (r.answer.status != 0 || !r.answer.macOk || a.size() != 268)
            return r;
        ByteView point(a.data(), 64);
        r.pointOnCurve = sim::OnCurve(point);
        r.serial = sim::Le32(&a[128]);
        r.type = sim::Le32(&a[132]);
        r.issuer = sim::Le32(&a[136]);
        auto certDigest = sim::Sha256(ByteView(a.data() + 128, 76));
        r.certSignatureOk =
            sim::VerifyDigest(testenv::Hex(ORVANTA_ISSUER_KEY_HEX), certDigest, ByteView(a.data() + 204, 64));
        Bytes signedPart(req.begin(), req.begin() + 16);
        signedPart.insert(signedPart.end(), a.begin(), a.begin() + 64);
        r.deviceSignatureOk =
            sim::VerifyDigest(ByteView(a.data() + 140, 64), sim::Sha256(signedPart), ByteView(a.data() + 64, 64));
        if (!r.pointOnCurve)
            return r;
        auto x = eph.SharedX(point);
        if (!x)
            return r;
        r.sharedX = *x;
        if (r.certSignatureOk && r.deviceSignatureOk && r.issuer == 1) {
            auto k = sim::Sha256(HostBuffer(*x));
            Put(ByteView(k.data(), 16), ByteView(k.data() + 16, 16));
        }
        return r;
    }

    // x in its minimal big-endian form at the front of 32 zero bytes.
    static Bytes HostBuffer(ByteView x)
    {
        std::size_t lead = 0;
        while (lead < x.size() && x[lead] == 0)
            ++lead;
        Bytes buf(32, 0);
        std::copy(x.begin() + static_cast<std::ptrdiff_t>(lead), x.end(), buf.begin());
        return buf;
    }

    static Bytes LoginBlock(const std::string& password)
    {
        sim::PasswordKeys k = sim::HashPassword(password);
        Bytes block(16);
        AesEcb(k.k2, k.k1.data(), block.data());
        return block;
    }

    // Command 38 (user) or 40 (security officer).
    Answer Login(const std::string& password, bool user = true)
    {
        Answer a = Transact(user ? 38 : 40, LoginBlock(password), 32);
        if (a.status == 0 && a.macOk && a.data.size() == 32) {
            sim::PasswordKeys k = sim::HashPassword(password);
            Bytes m(32);
            AesEcb(k.k1, a.data.data(), m.data());
            AesEcb(k.k1, a.data.data() + 16, m.data() + 16);
            Put(ByteView(m.data(), 16), ByteView(m.data() + 16, 16));
            state_ = user ? 1 : 0;
        }
        return a;
    }

    Answer Logout()
    {
        Answer a = Transact(42);
        if (a.status == 0 && a.macOk) {
            state_ = -1;
            if (minor_ == 0)
                key_ = DefaultKeyBytes();
        }
        return a;
    }

    // Opens a device session, authenticates the device and logs in.
    void LogIn(const std::string& password, bool user = true)
    {
        ASSERT_EQ(OpenSession().status, 0);
        Auth auth = Authenticate();
        ASSERT_EQ(auth.answer.status, 0);
        ASSERT_TRUE(auth.certSignatureOk && auth.deviceSignatureOk);
        Answer a = Login(password, user);
        ASSERT_EQ(a.status, 0);
        ASSERT_TRUE(a.macOk);
    }

    void Put(ByteView key, ByteView counter)
    {
        key_.assign(key.begin(), key.end());
        ctr_ = std::make_unique<Keystream>(key, counter);
    }
    const Bytes& Key() const { return key_; }
    int State() const { return state_; }

    std::uint16_t session = 0;
    Bytes lastFrame;

private:
    Transmit transmit_;
    std::uint8_t minor_;
    Bytes key_;
    std::unique_ptr<Keystream> ctr_;
    int state_ = -1;
};

}  // namespace testhost
