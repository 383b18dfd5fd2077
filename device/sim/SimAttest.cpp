// Key attestation: the device key signs the identifier of a key it holds.
#include "device/sim/SimDevice.h"

#include "device/sim/SimAccess.h"
#include "device/sim/SimKeyPages.h"
#include "device/sim/SimProtocol.h"

namespace sim {

namespace {

// The asymmetric keys: ECDSA, the ДСТУ 4145 family and RSA. Symmetric keys
// (11 to 15) and codes the key does not know have nothing to attest.
bool Attestable(std::uint8_t mechanism)
{
    return mechanism == kMechanismEcdsa || (mechanism >= 3 && mechanism <= 6) || mechanism == kMechanismRsa ||
           mechanism == kMechanismRsaCrt;
}

}  // namespace

Device::Reply Device::Attest(Session* s, const Secret& data)
{
    if (data.size() != 1)
        return {Status::BadLength, {}, {}};
    // Only a device that has proved itself in this session signs.
    if (!s || !s->authenticated)
        return {Status::AccessDenied, {}, {}};
    if (data[0] >= state_.pages.size())
        return {Status::BadParameter, {}, {}};
    const Page& p = state_.pages[data[0]];
    if (!IsKeyPage(p))
        return {Status::BadParameter, {}, {}};
    if (!CanRead(p, s->role))
        return {Status::AccessDenied, {}, {}};
    ByteView record = KeyRecordOf(p);
    if (record.empty())
        return {Status::Internal, {}, {}};
    const std::size_t idLength = record[4];
    if (!Attestable(record[0]) || (idLength != 20 && idLength != 32))
        return {Status::BadParameter, {}, {}};
    // An attestation says the private key was made here and cannot leave:
    // not so for a key that may be exported, nor for a copy that came in.
    if ((record[1] & kFlagExportable) != 0 || p.imported)
        return {Status::BadParameter, {}, {}};

    // The identifier is the digest as it stands.
    const ByteView id = record.subspan(8, idLength);
    if (faults_.attestHashed) {
        const auto digest = Sha256(id);
        return {Status::Ok, deviceKey_.SignDigest(digest), {}};
    }
    return {Status::Ok, deviceKey_.SignDigest(id), {}};
}

}  // namespace sim
