// Logins, passwords, format, the wrong-login limit and unlocking.
#include "device/sim/SimDevice.h"

#include "device/sim/SimAccess.h"
#include "device/sim/SimProtocol.h"

#include <openssl/crypto.h>

namespace sim {

// The host proves the password without sending it: the 16 data bytes must equal k1 encrypted under
// k2 of the role asked for. The device must have authenticated in this session first. The new
// session keys are installed by the returned action, not here, so every earlier return leaves the
// session as it was.
Device::Reply Device::Login(Session* s, const Secret& data, Role role)
{
    if (!s)
        return {Status::NoSession, {}, {}};
    if (data.size() != 16)
        return {Status::BadLength, {}, {}};
    if (!s->authenticated)
        return {Status::AccessDenied, {}, {}};
    bool user = role == Role::User;
    if (user && state_.UserBlocked())
        return {Status::UserBlocked, {}, {}};
    const RoleKeys& keys = user ? state_.user : state_.so;
    Secret expected(16);
    Aes128(keys.k2).Encrypt(keys.k1.data(), expected.data());
    if (CRYPTO_memcmp(expected.data(), data.data(), 16) != 0) {
        if (user) {
            std::uint8_t st = Commit([](KeyState& k) {
                // The count stops at 255, because one more step would wrap it to 0 and read as no
                // wrong logins at all.
                if (k.usedLogins < 255)
                    ++k.usedLogins;
            });
            // If the wrong login could not be recorded, the caller gets that failure instead of
            // WrongPassword.
            if (st != Status::Ok)
                return {st, {}, {}};
        }
        if (log_)
            *log_ << "orvanta-sim: wrong password of the " << RoleName(role) << "\n";
        return {Status::WrongPassword, {}, {}};
    }
    std::uint8_t st = Commit([&](KeyState& k) {
        if (user)
            k.usedLogins = 0;
        AppendLog(k, user ? Op::Login : Op::LoginSo);
    });
    if (st != Status::Ok)
        return {st, {}, {}};
    Secret m(32);
    // The device picks m and sends its decryption under k1, so a host that knows k1 recovers m by
    // encrypting the answer. Bytes 0 to 15 of m become the AES key, and bytes 16 to 31 go to the
    // counter stream with it.
    RandomBytes(m.data(), m.size());
    Bytes answer(32);
    Aes128 k1(keys.k1);
    k1.Decrypt(m.data(), answer.data());
    k1.Decrypt(m.data() + 16, answer.data() + 16);
    return {Status::Ok, std::move(answer), [s, role, m = std::move(m)] {
                ByteView key(m.data(), 16);
                s->aes = std::make_unique<Aes128>(key);
                s->ctr = std::make_unique<CtrStream>(key, ByteView(m.data() + 16, 16));
                s->role = role;
            }};
}

// The role logged in on the session decides which pair is replaced, so no role is passed in. The
// data is k1 followed by k2, 16 bytes each.
Device::Reply Device::SetPassword(Session* s, const Secret& data)
{
    if (data.size() != 32)
        return {Status::BadLength, {}, {}};
    if (!s || s->role == Role::None)
        return {Status::AccessDenied, {}, {}};
    bool user = s->role == Role::User;
    std::uint8_t st = Commit([&](KeyState& k) {
        RoleKeys& keys = user ? k.user : k.so;
        keys.k1.assign(data.begin(), data.begin() + 16);
        keys.k2.assign(data.begin() + 16, data.end());
        AppendLog(k, Op::SetPassword);
    });
    return {st, {}, {}};
}

Device::Reply Device::Format(Session* s, const Secret& data)
{
    if (data.size() != 32)
        return {Status::BadLength, {}, {}};
    if (!s || s->role != Role::SecurityOfficer)
        return {Status::AccessDenied, {}, {}};
    std::uint8_t st = Commit([&](KeyState& k) {
        k.user.k1.assign(data.begin(), data.begin() + 16);
        k.user.k2.assign(data.begin() + 16, data.end());
        k.usedLogins = 0;
        // Pages are overwritten in place, so their number stays the same. The security officer's
        // keys are not touched.
        for (Page& p : k.pages)
            p = Page::MakeFree();
        AppendLog(k, Op::InitCo);
    });
    return {st, {}, {}};
}

Device::Reply Device::SetLimit(Session* s, const Secret& data)
{
    if (data.size() != 1)
        return {Status::BadLength, {}, {}};
    if (!s || s->role != Role::SecurityOfficer)
        return {Status::AccessDenied, {}, {}};
    std::uint8_t limit = data[0];
    std::uint8_t st = Commit([&](KeyState& k) {
        // All byte values are accepted, 0 and 255 included, and the wrong logins already counted
        // stay counted.
        k.loginLimit = limit;
        AppendLog(k, Op::SetSecurityParams, kNoPage, limit);
    });
    return {st, {}, {}};
}

Device::Reply Device::Unlock(Session* s, const Secret& data)
{
    if (!data.empty())
        return {Status::BadLength, {}, {}};
    if (!s || s->role != Role::SecurityOfficer)
        return {Status::AccessDenied, {}, {}};
    std::uint8_t st = Commit([&](KeyState& k) {
        // Only the counter is cleared; the user's keys stay, so the old password still applies.
        k.usedLogins = 0;
        AppendLog(k, Op::UnlockCo);
    });
    return {st, {}, {}};
}

}  // namespace sim
