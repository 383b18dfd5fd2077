// Device sessions, logout and device authentication.
#include "device/sim/SimDevice.h"

#include "device/sim/SimAccess.h"
#include "device/sim/SimProtocol.h"

#include <algorithm>

namespace sim {

// Draws until the id is neither 0 nor in use. With the firstSession fault the ids count up from
// nextSession_ instead; after 65535 the counter wraps to 0, which is skipped.
std::uint16_t Device::NewSessionId()
{
    for (;;) {
        std::uint16_t id = 0;
        if (faults_.firstSession) {
            id = nextSession_++;
        } else {
            std::uint8_t r[2];
            RandomBytes(r, 2);
            // Two different bytes, so that a number read in the wrong byte
            // order names no session.
            if (r[0] == r[1])
                continue;
            id = Le16(r);
        }
        if (id != 0 && sessions_.count(id) == 0)
            return id;
    }
}

void Device::PutDefaultKey(Session& s)
{
    s.aes = std::make_unique<Aes128>(DefaultKey());
}

Device::Reply Device::OpenSession(const Secret& data)
{
    if (!data.empty())
        return {Status::BadLength, {}, {}};
    // Checked before an id is drawn, so a refused request leaves no entry in sessions_.
    if (sessions_.size() >= state_.maxSessions)
        return {Status::SessionsBusy, {}, {}};
    std::uint16_t id = NewSessionId();
    Session& s = sessions_[id];
    s.id = id;
    PutDefaultKey(s);
    Bytes out(2);
    PutLe16(out.data(), id);
    return {Status::Ok, std::move(out), {}};
}

Device::Reply Device::CloseSession(Session* s, const Secret& data)
{
    if (!data.empty())
        return {Status::BadLength, {}, {}};
    if (!s)
        return {Status::NoSession, {}, {}};
    std::uint16_t id = s->id;
    // The erase is left to the returned action, so that s stays valid until the caller runs it.
    // The id is captured by value because s ends with the erase.
    return {Status::Ok, {}, [this, id] { sessions_.erase(id); }};
}

Device::Reply Device::ResetSessions(const Secret& data)
{
    if (!data.empty())
        return {Status::BadLength, {}, {}};
    // Needs neither a session nor a login. Session pointers held from before are invalid once the
    // action has run.
    return {Status::Ok, {}, [this] { sessions_.clear(); }};
}

Device::Reply Device::Logout(Session* s, const Secret& data)
{
    if (!data.empty())
        return {Status::BadLength, {}, {}};
    if (!s)
        return {Status::Ok, {}, {}};
    // The host keeps the login's keys when its ATR gives a minor version
    // other than 0, and goes back to the default key otherwise.
    bool keep = HostMinorFromAtr(Atr()) != 0;
    // The authenticated flag stays set, so the session can log in again without a new
    // Authenticate. For example, an ATR with version 8.3 gives 3 and keeps the login's key; one in
    // another layout gives 0 and brings back the default key.
    return {Status::Ok, {}, [this, s, keep] {
                s->role = Role::None;
                if (!keep)
                    PutDefaultKey(*s);
            }};
}

// An ephemeral key agreement signed by the device key. The request is a 16-byte challenge and the
// host's 64-byte point; the answer is the device's point, the signature and the certificate. Both
// sides derive the session keys from the shared x coordinate.
Device::Reply Device::Authenticate(Session* s, const Secret& data)
{
    if (!s)
        return {Status::NoSession, {}, {}};
    if (data.size() != 80)
        return {Status::BadLength, {}, {}};
    ByteView challenge(data.data(), 16);
    ByteView hostPoint(data.data() + 16, 64);
    if (!OnCurve(hostPoint))
        return {Status::BadParameter, {}, {}};

    std::optional<EcKey> eph;
    std::optional<Secret> x;
    // Normally ends on the first pass. With the shortSharedX fault new keys are drawn until x
    // starts with a zero byte, about one in 256, so 100000 tries practically always suffice; the
    // check below covers the rest.
    for (int tries = 0; tries < 100000; ++tries) {
        eph.emplace(EcKey::Generate());
        x = eph->SharedX(hostPoint);
        if (!x)
            return {Status::BadParameter, {}, {}};
        if (!faults_.shortSharedX || (*x)[0] == 0)
            break;
    }
    if (faults_.shortSharedX && (*x)[0] != 0)
        return {Status::Internal, {}, {}};

    Bytes point = eph->PublicXY();
    Bytes p = CurvePrime();
    switch (faults_.point) {
    case PointFault::None:
        break;
    case PointFault::OffCurve:
        // Flips bits from the lowest bit of y upwards until the point has left the curve.
        for (int bit = 0; OnCurve(point); ++bit)
            point[63 - bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        break;
    // Coordinates must be below the prime p, so x = p is out of range although it equals 0 modulo
    // p.
    case PointFault::XIsP:
        std::copy(p.begin(), p.end(), point.begin());
        break;
    case PointFault::YIsP:
        std::copy(p.begin(), p.end(), point.begin() + 32);
        break;
    }

    // The signature covers the point as sent, with any point fault in it, so such a fault is not
    // hidden behind a bad signature.
    Bytes signedPart(challenge.begin(), challenge.end());
    signedPart.insert(signedPart.end(), point.begin(), point.end());
    Bytes sig = deviceKey_.SignDigest(Sha256(signedPart));
    if (faults_.authBadSignature)
        sig[63] ^= 0x01;

    Bytes answer = point;
    answer.insert(answer.end(), sig.begin(), sig.end());
    answer.insert(answer.end(), certificate_.begin(), certificate_.end());

    // The host writes x in its minimal big-endian form at the front of a
    // zeroed 32-byte buffer: a short x leaves the zeros at the end.
    Secret buf(32, 0);
    // If x begins 00 00 5A, lead is 2: the 30 bytes from 5A on go to the front of buf and its last
    // two bytes stay 0.
    std::size_t lead = 0;
    while (lead < 32 && (*x)[lead] == 0)
        ++lead;
    std::copy(x->begin() + static_cast<std::ptrdiff_t>(lead), x->end(), buf.begin());
    auto digest = Sha256(buf);
    Secret k(digest.begin(), digest.end());
    Wipe(digest.data(), digest.size());
    return {Status::Ok, std::move(answer), [s, k = std::move(k)] {
                ByteView key(k.data(), 16);
                s->aes = std::make_unique<Aes128>(key);
                s->ctr = std::make_unique<CtrStream>(key, ByteView(k.data() + 16, 16));
                s->authenticated = true;
                // Authenticating again ends a login on this session, since its keys are replaced.
                s->role = Role::None;
            }};
}

}  // namespace sim
