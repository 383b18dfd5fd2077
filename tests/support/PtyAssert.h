// A wait on a PTY (Pty.h) as a GoogleTest assertion, so that a failed one
// shows what the program wrote instead:
//
//   ASSERT_TRUE(Shown(p.WaitFor("> ", mark, 5s)));
#pragma once

#include "tests/support/Pty.h"

#include <gtest/gtest.h>

namespace testenv {

inline ::testing::AssertionResult Shown(const Waited& waited)
{
    if (waited.shown)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << waited.message;
}

}  // namespace testenv
