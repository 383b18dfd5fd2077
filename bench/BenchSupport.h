// What the benchmarks share: their byte strings, OpenSSL's results checked,
// random bytes.
#pragma once

#include "tests/support/Bytes.h"

#include <openssl/rand.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

using testenv::Bytes;

// Throws std::runtime_error naming the call when ok is false.
inline void Check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("OpenSSL call failed: ") + what);
}

inline Bytes RandomBytes(std::size_t n)
{
    Bytes b(n);
    Check(RAND_bytes(b.data(), static_cast<int>(n)) == 1, "RAND_bytes");
    return b;
}

} // namespace bench
