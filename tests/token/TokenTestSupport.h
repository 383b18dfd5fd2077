#pragma once

// What the token tests share beyond the fake key: the check of a library
// error, a test clock, and the fixtures that reset the scripted PC/SC layer
// and fail the test on a frame it did not expect.

#include "FakeKey.h"
#include "ScriptedPcsc.h"

#include "token/BaseHsm.h"
#include "token/HsmClock.h"
#include "token/HsmException.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tt {

// The call raises HsmException with that code and message.
template <class F>
void ExpectHsmError(F&& call, std::uint8_t code, const std::string& message)
{
    try {
        call();
        ADD_FAILURE() << "no error";
    } catch (const HsmException& e) {
        EXPECT_EQ(e.Code, code);
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// A clock the test sets; sleeps are recorded, not slept.
class TestClock final : public IHsmClock {
public:
    std::chrono::system_clock::time_point Now = std::chrono::sys_days(std::chrono::year(2023) / 1 / 1);
    std::vector<std::chrono::milliseconds> Sleeps;
    std::chrono::system_clock::time_point UtcNow() override { return Now; }
    void Sleep(std::chrono::milliseconds duration) override { Sleeps.push_back(duration); }
};

// Resets the scripted PC/SC layer before and after each test and holds a context.
class ScriptedTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    SCARDCONTEXT context_ = 0;
};

// A fake key behind one reader, answering the information request with Info.
class FakeKeyTest : public ScriptedTest {
protected:
    void SetUp() override;

    // Opens the key as the utility does, with the test clock.
    template <class Token>
    std::unique_ptr<Token> OpenAs(Bytes atr = KeyAtr())
    {
        scripted::Script::AddReader(KeyReader(key_, "0", std::move(atr)));
        auto token = std::make_unique<Token>(context_, Prefix, Info.Serial, clock_);
        key_->Received.clear();
        return token;
    }

    // Puts a session key in force on both sides as a login would, without one.
    void LogIn(BaseHsm& token, const Bytes& key, const Bytes& counter, SessionState role = SessionState::User);

    // Frames the key received since the last call, as plaintext.
    std::vector<Frame> TakeReceived();

    InfoRecord Info;
    std::shared_ptr<FakeKey> key_;
    std::shared_ptr<TestClock> clock_;
};

} // namespace tt
