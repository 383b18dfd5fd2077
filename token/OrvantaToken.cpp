#include "token/OrvantaToken.h"

#include <cmath>
#include <stdexcept>

std::uint32_t OrvantaToken::ToOpTime(std::chrono::system_clock::time_point utc)
{
    using namespace std::chrono;
    using Ticks = duration<std::int64_t, std::ratio<1, 10'000'000>>;
    static constexpr sys_days Epoch = year(2020) / January / 1;

    // Taken downwards before the epoch too: just before 23:59:59.5 in 2019 is out of range.
    const auto ticks = floor<Ticks>(utc - Epoch).count();
    const double seconds = static_cast<double>(ticks) / 10'000'000.0;
    if (!(seconds >= -0.5 && seconds < 4'294'967'295.5))
        throw std::overflow_error("Value was either too large or too small for a UInt32.");
    const double whole = std::floor(seconds);
    const double fraction = seconds - whole;
    double rounded = whole;
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0.0))
        rounded = whole + 1.0;
    return static_cast<std::uint32_t>(rounded);
}

void OrvantaToken::SetOpTime()
{
    const std::uint32_t now = ToOpTime(Clock->UtcNow());
    const std::uint8_t request[] = {
        static_cast<std::uint8_t>(now & 0xFF),
        static_cast<std::uint8_t>((now >> 8) & 0xFF),
        static_cast<std::uint8_t>((now >> 16) & 0xFF),
        static_cast<std::uint8_t>(now >> 24),
    };
    std::vector<std::uint8_t> answer;
    // The key may refuse its clock; the operation that asked goes on all the same.
    HsmCcid::HsmTransact(HsmCommand::SetOpTime, request, 0, answer);
}
