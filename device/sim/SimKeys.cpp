// Keys: their records.
#include "device/sim/SimDevice.h"

#include "device/sim/SimAccess.h"
#include "device/sim/SimKeyPages.h"
#include "device/sim/SimProtocol.h"

namespace sim {

// Answers the stored record as it lies in the page, without the material behind it. A missing
// session counts as Role::None for the access check.
Device::Reply Device::KeyInfo(Session* s, const Secret& data)
{
    if (data.size() != 1)
        return {Status::BadLength, {}, {}};
    if (data[0] >= state_.pages.size())
        return {Status::BadParameter, {}, {}};
    const Page& p = state_.pages[data[0]];
    if (!IsKeyPage(p))
        return {Status::BadParameter, {}, {}};
    // A private key is known to the user alone.
    if (!CanRead(p, s ? s->role : Role::None))
        return {Status::AccessDenied, {}, {}};
    // Empty when a page has the key type but fewer than 104 bytes of data.
    ByteView record = KeyRecordOf(p);
    if (record.empty())
        return {Status::Internal, {}, {}};
    return {Status::Ok, Bytes(record.begin(), record.end()), {}};
}

}  // namespace sim
