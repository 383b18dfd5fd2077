// GoogleTest fixture owning a PcscdEnv per test: skipped (see Skip.h) with a
// clear message where the machine gives no private namespace, and torn down
// (processes stopped, mounts undone, files removed) whatever the outcome.
// A fixture built on it returns from its own SetUp when this one ended the
// test: if (IsSkipped() || HasFatalFailure()) return;
#pragma once

#include "tests/support/PcscdEnv.h"
#include "tests/support/Paths.h"
#include "tests/support/Skip.h"

#include <gtest/gtest.h>

#include <memory>

namespace testenv {

class PcscdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        try {
            env_ = std::make_unique<PcscdEnv>();
        } catch (const EnvUnavailable& e) {
            ORVANTA_SKIP(std::string("no private pcscd on this machine: ") + e.what());
        }
    }

    void TearDown() override
    {
        if (env_ && HasFailure())
            std::cerr << "--- pcscd log (tail) ---\n" << LogTail() << "\n";
        env_.reset();
    }

    PcscdEnv& Env() { return *env_; }

    std::string LogTail(std::size_t n = 4000) const
    {
        std::string log = env_->PcscdLog();
        return log.size() <= n ? log : log.substr(log.size() - n);
    }

    std::unique_ptr<PcscdEnv> env_;
};

}  // namespace testenv
