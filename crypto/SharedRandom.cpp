#include "crypto/SharedRandom.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <stdexcept>
#include <string>

SharedRandom& SharedRandom::Instance()
{
    static SharedRandom instance;
    return instance;
}

void SharedRandom::NextBytes(std::span<std::uint8_t> buffer)
{
    if (Override) {
        Override(buffer);
        return;
    }
    while (!buffer.empty()) {
        const std::size_t chunk = buffer.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : buffer.size();
        if (RAND_bytes(buffer.data(), static_cast<int>(chunk)) != 1) {
            char text[256] = "unknown error";
            if (const unsigned long code = ERR_get_error(); code != 0)
                ERR_error_string_n(code, text, sizeof text);
            throw std::runtime_error(std::string("random generator failed: ") + text);
        }
        buffer = buffer.subspan(chunk);
    }
}

SharedRandom::ScopedSource::ScopedSource(Source source)
    : Previous(Instance().Override)
{
    Instance().Override = std::move(source);
}

SharedRandom::ScopedSource::~ScopedSource()
{
    Instance().Override.swap(Previous);
}
