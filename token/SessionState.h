#pragma once

#include <cstdint>

// The login state of a key object (BaseHsm::SessionState).
enum class SessionState : std::int32_t {
    None = -1,
    SecurityOfficer = 0,
    User = 1,
};
