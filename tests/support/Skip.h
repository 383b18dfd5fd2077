// A test that cannot run on this machine says why with ORVANTA_SKIP. A
// developer's ctest skips it; where every test must run (ORVANTA_NO_SKIP=1,
// set by scripts/test and so in CI) it fails with the same reason, so that a
// green run means that the tests ran.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace testenv {

inline bool SkipsFail()
{
    const char* value = std::getenv("ORVANTA_NO_SKIP");
    return value != nullptr && std::string_view(value) == "1";
}

}  // namespace testenv

// Returns from the calling function, as GTEST_SKIP and GTEST_FAIL do.
#define ORVANTA_SKIP(reason)                                                                  \
    do {                                                                                      \
        if (::testenv::SkipsFail())                                                           \
            GTEST_FAIL() << (reason) << " (ORVANTA_NO_SKIP=1: every test must run here)";     \
        GTEST_SKIP() << (reason);                                                             \
    } while (false)
