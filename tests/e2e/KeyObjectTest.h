// A test that opens the key object itself, through the real libpcsclite,
// against the test's own pcscd and simulated keys.
#pragma once

#include "tests/support/Paths.h"
#include "tests/support/PcscdTest.h"
#include "token/OrvantaToken.h"
#include "token/Pcsc.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace e2e {

class KeyObjectTest : public testenv::PcscdTest {
protected:
    void TearDown() override
    {
        context_.reset();
        PcscdTest::TearDown();
    }

    // Starts pcscd with the declared readers, and the context key objects get.
    void Start()
    {
        Env().Start();
        context_ = std::make_unique<PcscContext>();
    }

    std::unique_ptr<OrvantaToken> Open(std::optional<std::uint32_t> serial, std::shared_ptr<IHsmClock> clock = nullptr)
    {
        return std::make_unique<OrvantaToken>(context_->Handle(), testenv::kReaderPrefix, serial, std::move(clock));
    }

    // Released in TearDown, before pcscd stops.
    std::unique_ptr<PcscContext> context_;
};

}  // namespace e2e
