#include "device/sim/SimBytes.h"

#include <openssl/crypto.h>

#include <stdexcept>

namespace sim {

void Wipe(void* p, std::size_t n) noexcept
{
    if (p != nullptr && n > 0)
        OPENSSL_cleanse(p, n);
}

std::string ToHex(ByteView b)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(b.size() * 2);
    for (std::uint8_t v : b) {
        s.push_back(digits[v >> 4]);
        s.push_back(digits[v & 15]);
    }
    return s;
}

namespace {

int Nibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

template <class Out>
Out Decode(std::string_view hex)
{
    if (hex.size() % 2 != 0)
        throw std::invalid_argument("hexadecimal text of odd length");
    Out out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = Nibble(hex[i]);
        int lo = Nibble(hex[i + 1]);
        if (hi < 0 || lo < 0)
            throw std::invalid_argument("not hexadecimal text");
        out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
    }
    return out;
}

}  // namespace

Bytes FromHex(std::string_view hex)
{
    return Decode<Bytes>(hex);
}

Secret SecretFromHex(std::string_view hex)
{
    return Decode<Secret>(hex);
}

}  // namespace sim
