#include "FakeKey.h"

#include <stdexcept>

namespace tt {

std::string ToHex(std::span<const std::uint8_t> bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (auto b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes DefaultKeyBytes()
{
    return Hex(ORVANTA_DEFAULT_KEY_HEX);
}

namespace {

struct CtxDelete {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

} // namespace

Bytes AesBlock(const Bytes& key, const Bytes& block)
{
    std::unique_ptr<EVP_CIPHER_CTX, CtxDelete> ctx(EVP_CIPHER_CTX_new());
    Bytes out(16);
    int len = 0;
    if (key.size() != 16 || block.size() != 16 ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, block.data(), 16) != 1 || len != 16)
        throw std::runtime_error("AES-128-ECB failed");
    return out;
}

Bytes Mac6(const Bytes& key, std::span<const std::uint8_t> message)
{
    Bytes chain(16, 0);
    for (std::size_t at = 0; at < message.size(); at += 16) {
        for (std::size_t i = 0; i < 16 && at + i < message.size(); ++i)
            chain[i] ^= message[at + i];
        chain = AesBlock(key, chain);
    }
    chain.resize(6);
    return chain;
}

Keystream::Keystream(const Bytes& key, const Bytes& counter) : ctx_(EVP_CIPHER_CTX_new())
{
    if (key.size() != 16 || counter.size() != 16 ||
        EVP_EncryptInit_ex(ctx_, EVP_aes_128_ctr(), nullptr, key.data(), counter.data()) != 1) {
        EVP_CIPHER_CTX_free(ctx_);
        throw std::runtime_error("AES-128-CTR failed");
    }
}

Keystream::~Keystream()
{
    EVP_CIPHER_CTX_free(ctx_);
}

void Keystream::Apply(std::span<std::uint8_t> bytes)
{
    int len = 0;
    if (!bytes.empty() &&
        (EVP_EncryptUpdate(ctx_, bytes.data(), &len, bytes.data(), static_cast<int>(bytes.size())) != 1 ||
         len != static_cast<int>(bytes.size())))
        throw std::runtime_error("AES-128-CTR failed");
}

Bytes Keystream::Next(std::size_t n)
{
    Bytes zeros(n, 0);
    Apply(zeros);
    return zeros;
}

Bytes Answer(const Bytes& key, const Bytes& data, std::uint8_t status, std::uint8_t trailer)
{
    Bytes body = data;
    body.push_back(trailer);
    body.push_back(status);
    return Concat({Mac6(key, body), body});
}

Frame ParseFrame(const Bytes& frame)
{
    Frame f;
    if (frame.size() < 12 || frame[0] != 0xFF)
        return f;
    f.Opcode = frame[1];
    f.Session = static_cast<std::uint16_t>(frame[2] | frame[3] << 8);
    std::size_t header = 5;
    std::size_t leBytes = 1;
    if (frame[4] == 0x00) {
        f.Extended = true;
        header = 7;
        leBytes = 2;
        f.Lc = static_cast<std::size_t>(frame[5] << 8 | frame[6]);
    } else {
        f.Lc = frame[4];
    }
    if (f.Lc < 6 || frame.size() != header + f.Lc + leBytes)
        return f;
    const std::size_t n = f.Lc - 6;
    f.Data.assign(frame.begin() + header, frame.begin() + header + n);
    f.Mac.assign(frame.begin() + header + n, frame.begin() + header + n + 6);
    f.MacInput.assign(frame.begin(), frame.begin() + header + n);
    if (f.Extended)
        f.Le = static_cast<std::size_t>(frame[frame.size() - 2] << 8 | frame[frame.size() - 1]);
    else
        f.Le = frame.back() == 0 ? 256 : frame.back();
    f.Ok = true;
    return f;
}

Bytes InfoRecord::Encode() const
{
    Bytes r(32, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            r[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put32(0, Serial);
    put32(4, Model);
    r[8] = FirmwareMajor;
    r[9] = MemorySize;
    r[10] = MaxAuthAttempts;
    r[11] = UsedAuthAttempts;
    r[12] = static_cast<std::uint8_t>(MaxSessions);
    r[13] = static_cast<std::uint8_t>(MaxSessions >> 8);
    put32(16, SelfTest);
    return r;
}

Bytes KeyAtr(std::uint8_t minorDigit)
{
    Bytes atr = {0x3B, 0x8F, 0x11, 0x81, 0x00, 'Z', 'U', 'T', 'A', '-', '8', minorDigit,
                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    return atr;
}

FakeKey::FakeKey() : MacKey(DefaultKeyBytes()) {}

scripted::Reply FakeKey::Respond(const Bytes& frame)
{
    Frame f = ParseFrame(frame);
    if (!f.Ok) {
        scripted::Script::Fault("malformed frame " + ToHex(frame));
        return {Answer(MacKey, {}, 0x67)};
    }
    if (Stream)
        Stream->Apply(f.Data);
    // The MAC covers the header and the plaintext data.
    Bytes plainInput = f.MacInput;
    std::copy(f.Data.begin(), f.Data.end(), plainInput.end() - static_cast<std::ptrdiff_t>(f.Data.size()));
    if (Mac6(MacKey, plainInput) != f.Mac)
        ++BadMacs;
    f.MacInput = plainInput;
    Received.push_back(f);
    auto handler = On.find(f.Opcode);
    Result result = handler != On.end() ? handler->second(f) : Result{0x6E, {}};
    Bytes data = result.Data;
    Bytes body = data;
    body.push_back(0x90);
    body.push_back(result.Status);
    const Bytes mac = Mac6(AnswerKey.value_or(MacKey), body);
    if (Stream)
        Stream->Apply(data);
    Bytes answer = Concat({mac, data, Bytes{0x90, result.Status}});
    if (Tamper)
        Tamper(answer);
    if (AfterAnswer) {
        auto after = std::move(AfterAnswer);
        AfterAnswer = nullptr;
        after(*this);
    }
    return {answer};
}

std::vector<std::uint8_t> FakeKey::Opcodes() const
{
    std::vector<std::uint8_t> out;
    for (const auto& f : Received)
        out.push_back(f.Opcode);
    return out;
}

scripted::Reader KeyReader(const std::shared_ptr<FakeKey>& key, const std::string& suffix, Bytes atr)
{
    scripted::Reader r;
    r.Name = std::string(Prefix) + " " + suffix;
    r.Atr = std::move(atr);
    r.Respond = [key](const Bytes& frame) { return key->Respond(frame); };
    return r;
}

void PutSessionKeys(BaseHsm& token, const Bytes& key, const Bytes& counter)
{
    token.Cipher = BaseHsm::NewCipher(key);
    token.Mac = std::make_unique<CbcMac>(token.Cipher, 48);
    token.Ctr = std::make_unique<CtrBlockCipher>(token.Cipher, counter, 0);
}

} // namespace tt
