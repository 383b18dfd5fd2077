#pragma once

#include <cstdint>

// Values of BaseHsm::SessionState, the login state of a key object. Kept as
// plain signed numbers because the utility compares the field with them.
struct SessionState {
    static constexpr std::int32_t None = -1;
    static constexpr std::int32_t SecurityOfficer = 0;
    static constexpr std::int32_t User = 1;
};
