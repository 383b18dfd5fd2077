// Who may read and write which page.
#pragma once

#include "device/sim/SimDevice.h"

namespace sim {

inline bool CanRead(const Page& p, Role role)
{
    return p.IsFree() || p.IsPublic() || role == Role::User;
}

// Public pages are written by either role, private ones by the user alone.
inline bool CanWrite(std::uint8_t access, Role role)
{
    if (access == Access::Public)
        return role != Role::None;
    return role == Role::User;
}

inline const char* RoleName(Role r)
{
    switch (r) {
    case Role::User:
        return "user";
    case Role::SecurityOfficer:
        return "security officer";
    case Role::None:
        break;
    }
    return "none";
}

}  // namespace sim
