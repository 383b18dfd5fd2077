// What the fuzz targets of the host's key answers share: a key object whose
// every answer (status and data) is taken from the fuzzer's bytes, and the
// rule that a malformed answer may only end in the key's own error.
#pragma once

#include "token/BaseHsm.h"
#include "token/HsmException.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>
#include <vector>

namespace fuzzkey {

class NoWaitClock final : public IHsmClock {
public:
    std::chrono::system_clock::time_point UtcNow() override { return std::chrono::system_clock::now(); }
    void Sleep(std::chrono::milliseconds) override {}
};

// Every exchange answers with a status byte and up to expectedLength + 8
// bytes of data from the input; once the input is used up, every exchange
// answers status 0xFF without data, so that no loop runs on for ever.
class AnsweringKey final : public BaseHsm {
public:
    explicit AnsweringKey(FuzzedDataProvider& in) : BaseHsm(std::make_shared<NoWaitClock>()), in_(in) {}

    std::uint8_t HsmTransact(HsmCommand, std::span<const std::uint8_t>, std::int32_t expectedLength,
                             std::vector<std::uint8_t>& answer) override
    {
        answer.clear();
        if (++exchanges_ > 600 || in_.remaining_bytes() == 0)
            return 0xFF;
        const std::uint8_t status = in_.ConsumeIntegral<std::uint8_t>();
        const auto most = static_cast<std::size_t>(expectedLength < 0 ? 0 : expectedLength) + 8;
        answer = in_.ConsumeBytes<std::uint8_t>(in_.ConsumeIntegralInRange<std::size_t>(0, most));
        return status;
    }
    HsmType GetHsmType() const override { return HsmType::Token; }
    void OpenSession(bool, bool) override {}
    void CloseSession() noexcept override {}

    // The key's state a command may start from.
    void TakeState(FuzzedDataProvider& in)
    {
        SessionState = static_cast<::SessionState>(in.ConsumeIntegralInRange<std::int32_t>(-1, 1));
        FirmwareMajor = in.ConsumeIntegral<std::uint8_t>();
        FirmwareMinor = in.ConsumeIntegral<std::uint8_t>();
    }

private:
    FuzzedDataProvider& in_;
    int exchanges_ = 0;
};

// Runs one operation: the key's errors are its answer to bad bytes; any
// other escape is a fault.
template <class F>
void Run(F&& operation)
{
    try {
        operation();
    } catch (const HsmException&) {
    } catch (const std::exception& e) {
        std::fprintf(stderr, "escaped %s: %s\n", typeid(e).name(), e.what());
        std::abort();
    }
}

}  // namespace fuzzkey
