#pragma once

#include <chrono>

// The key object's clock and its one wait (100 ms before repeating the
// information request). Tests put their own in place of the system's.
class IHsmClock {
public:
    virtual ~IHsmClock() = default;
    virtual std::chrono::system_clock::time_point UtcNow() = 0;
    virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

class SystemHsmClock final : public IHsmClock {
public:
    std::chrono::system_clock::time_point UtcNow() override;
    void Sleep(std::chrono::milliseconds duration) override;
};
