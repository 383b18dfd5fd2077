#include "device/sim/SimDevice.h"

#include "device/sim/SimProtocol.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <iomanip>

#ifndef ORVANTA_DEFAULT_KEY_HEX
#error "ORVANTA_DEFAULT_KEY_HEX must be defined by the build"
#endif

namespace sim {

Secret DefaultKey()
{
    return SecretFromHex(ORVANTA_DEFAULT_KEY_HEX);
}

Bytes SignCertificate(ByteView body76, const EcKey& issuer)
{
    auto digest = Sha256(body76.subspan(0, 76));
    return issuer.SignDigest(digest);
}

namespace {

bool CanRead(const Page& p, Role role)
{
    return p.IsFree() || p.IsPublic() || role == Role::User;
}

// Public pages are written by either role, private ones by the user alone.
bool CanWrite(std::uint8_t access, Role role)
{
    if (access == Access::Public)
        return role != Role::None;
    return role == Role::User;
}

const char* RoleName(Role r)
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

}  // namespace

Device::Device(KeyState state, StateStore& store, Faults faults, const std::string& issuerPem)
    : state_(std::move(state)),
      store_(store),
      faults_(std::move(faults)),
      defaultAes_(DefaultKey()),
      deviceKey_(EcKey::FromPrivate(state_.devicePrivateKey)),
      certificate_(PresentedCertificate(issuerPem))
{
    if (faults_.firstSession)
        nextSession_ = *faults_.firstSession;
}

Bytes Device::PresentedCertificate(const std::string& issuerPem) const
{
    Bytes cert = state_.certificate;
    if (faults_.NeedsIssuerKey()) {
        if (faults_.certSerial)
            PutLe32(&cert[0], *faults_.certSerial);
        if (faults_.certType)
            PutLe32(&cert[4], *faults_.certType);
        if (faults_.certIssuer)
            PutLe32(&cert[8], *faults_.certIssuer);
        // Signed anew, so that only the field the switch names is wrong.
        EcKey issuer = EcKey::FromPemFile(issuerPem);
        Bytes sig = SignCertificate(cert, issuer);
        std::copy(sig.begin(), sig.end(), cert.begin() + 76);
    }
    if (faults_.certBadSignature)
        cert[kCertSize - 1] ^= 0x01;
    return cert;
}

Bytes Device::Atr() const
{
    return faults_.atr ? *faults_.atr : AtrOf(state_);
}

Bytes Device::PowerUp()
{
    sessions_.clear();
    if (log_)
        *log_ << "orvanta-sim: power up\n" << std::flush;
    return Atr();
}

std::uint8_t Device::Parse(ByteView frame, Frame& f) const
{
    if (frame.size() < 5 || frame[0] != 0xFF)
        return Status::BadLength;
    f.op = frame[1];
    f.session = Le16(&frame[2]);
    std::size_t lc = 0;
    if (frame[4] != 0) {
        lc = frame[4];
        f.headerSize = 5;
        if (frame.size() != 5 + lc + 1)
            return Status::BadLength;
    } else {
        if (frame.size() < 7)
            return Status::BadLength;
        lc = Be16(&frame[5]);
        f.headerSize = 7;
        if (frame.size() != 7 + lc + 2)
            return Status::BadLength;
    }
    if (lc < kMacSize || lc - kMacSize > kMaxCommandData)
        return Status::BadLength;
    f.dataSize = lc - kMacSize;
    return Status::Ok;
}

Bytes Device::ErrorUnderDefault(std::uint8_t status)
{
    std::uint8_t trailer[2] = {kTrailerError, status};
    Mac mac = CbcMac(defaultAes_, trailer);
    Bytes out(mac.begin(), mac.end());
    out.insert(out.end(), trailer, trailer + 2);
    return out;
}

Bytes Device::Answer(Aes128& macKey, CtrStream* ctr, std::uint8_t op, Reply& r, bool faultsApply)
{
    Bytes body = r.status == Status::Ok ? std::move(r.data) : Bytes{};
    if (faultsApply) {
        for (auto& f : faults_.dataLength)
            if (f.match.Take(op))
                body.resize(f.length, 0);
    }
    std::uint8_t trailer[2] = {r.status == Status::Ok ? kTrailerOk : kTrailerError, r.status};
    Bytes plain = body;
    plain.insert(plain.end(), trailer, trailer + 2);
    Aes128& key = r.status != Status::Ok && faults_.errorMacDefault ? defaultAes_ : macKey;
    Mac mac = CbcMac(key, plain);
    if (ctr && !body.empty())
        ctr->Apply(body.data(), body.size());
    Bytes out(mac.begin(), mac.end());
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), trailer, trailer + 2);
    if (faultsApply) {
        for (auto& m : faults_.badMac)
            if (m.Take(op))
                out[0] ^= 0x01;
        for (auto& f : faults_.truncate)
            if (f.match.Take(op) && out.size() > f.length)
                out.resize(f.length);
    }
    return out;
}

Bytes Device::Transmit(ByteView frame)
{
    Frame f;
    Bytes out;
    std::uint8_t status = 0;
    try {
        status = Parse(frame, f);
        if (status != Status::Ok) {
            out = ErrorUnderDefault(status);
        } else {
            Session* s = nullptr;
            if (f.session != 0) {
                auto it = sessions_.find(f.session);
                if (it != sessions_.end())
                    s = &it->second;
            }
            if (f.session != 0 && s == nullptr) {
                status = Status::NoSession;
                out = ErrorUnderDefault(status);
            } else {
                Aes128& macKey = s ? *s->aes : defaultAes_;
                // Encrypted exactly while a role is logged in, as the host decides.
                CtrStream* ctr = s && s->role != Role::None ? s->ctr.get() : nullptr;
                Secret data(frame.begin() + static_cast<std::ptrdiff_t>(f.headerSize),
                            frame.begin() + static_cast<std::ptrdiff_t>(f.headerSize + f.dataSize));
                if (ctr && !data.empty())
                    ctr->Apply(data.data(), data.size());
                Secret macked(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(f.headerSize));
                macked.insert(macked.end(), data.begin(), data.end());
                Mac mac = CbcMac(macKey, macked);
                if (CRYPTO_memcmp(mac.data(), frame.data() + f.headerSize + f.dataSize, kMacSize) != 0) {
                    // Under the default key: the host can read the status
                    // whatever key it holds.
                    status = Status::BadMac;
                    out = ErrorUnderDefault(status);
                } else {
                    Reply r;
                    bool failed = false;
                    for (auto& fault : faults_.fail) {
                        if (fault.match.Take(f.op) && !failed) {
                            r.status = fault.status;
                            failed = true;
                        }
                    }
                    if (!failed)
                        r = Dispatch(f, s, data);
                    status = r.status;
                    out = Answer(macKey, ctr, f.op, r, true);
                    // New keys, a closed session: only now that the answer
                    // is made under the old ones.
                    if (r.after)
                        r.after();
                }
            }
        }
    } catch (const std::exception& e) {
        if (log_)
            *log_ << "orvanta-sim: internal error: " << e.what() << "\n";
        status = Status::Internal;
        out = ErrorUnderDefault(status);
    }
    ++answered_;
    if (log_) {
        *log_ << "orvanta-sim: op " << unsigned(f.op) << " session " << std::hex << std::setw(4) << std::setfill('0')
              << f.session << std::dec << std::setfill(' ') << " data " << f.dataSize << " -> status " << unsigned(status)
              << ", " << out.size() << " bytes\n"
              << std::flush;
    }
    return out;
}

std::uint8_t Device::Commit(const std::function<void(KeyState&)>& change)
{
    KeyState next = state_;
    change(next);
    try {
        store_.Save(next);
    } catch (const std::exception& e) {
        if (log_)
            *log_ << "orvanta-sim: " << e.what() << "\n";
        return Status::StorageFailed;
    }
    state_ = std::move(next);
    return Status::Ok;
}

Device::Reply Device::Dispatch(const Frame& f, Session* s, Secret& data)
{
    switch (f.op) {
    case Op::GetInfo:
        return Info(data);
    case Op::GetMemoryMap:
        return MemoryMap(data);
    case Op::ReadPage:
        return ReadPage(s, data);
    case Op::WritePage:
        return WritePage(s, data);
    case Op::ErasePage:
        return ErasePage(s, data);
    case Op::SetOpTime:
        return SetClock(data);
    case Op::OpenSession:
        return OpenSession(data);
    case Op::CloseSession:
        return CloseSession(s, data);
    case Op::ResetSessions:
        return ResetSessions(data);
    case Op::Logout:
        return Logout(s, data);
    case Op::AuthDevice:
        return Authenticate(s, data);
    case Op::Login:
        return Login(s, data, Role::User);
    case Op::LoginSo:
        return Login(s, data, Role::SecurityOfficer);
    case Op::SetPassword:
        return SetPassword(s, data);
    case Op::InitCo:
        return Format(s, data);
    case Op::SetSecurityParams:
        return SetLimit(s, data);
    case Op::UnlockCo:
        return Unlock(s, data);
    default:
        return {Status::NotSupported, {}, {}};
    }
}

Device::Reply Device::Info(const Secret& data)
{
    if (!data.empty())
        return {Status::BadLength, {}, {}};
    return {Status::Ok, InfoRecord(state_), {}};
}

Device::Reply Device::MemoryMap(const Secret& data)
{
    if (!data.empty())
        return {Status::BadLength, {}, {}};
    Bytes map;
    for (const Page& p : state_.pages) {
        auto h = p.Header();
        map.insert(map.end(), h.begin(), h.end());
    }
    return {Status::Ok, std::move(map), {}};
}

Device::Reply Device::ReadPage(Session* s, const Secret& data)
{
    if (data.size() != 1)
        return {Status::BadLength, {}, {}};
    if (data[0] >= state_.pages.size())
        return {Status::BadParameter, {}, {}};
    const Page& p = state_.pages[data[0]];
    if (!CanRead(p, s ? s->role : Role::None))
        return {Status::AccessDenied, {}, {}};
    auto h = p.Header();
    Bytes out(h.begin(), h.end());
    out.insert(out.end(), p.data.begin(), p.data.end());
    return {Status::Ok, std::move(out), {}};
}

Device::Reply Device::WritePage(Session* s, const Secret& data)
{
    if (data.size() < 5)
        return {Status::BadLength, {}, {}};
    std::uint8_t index = data[0];
    std::uint8_t access = data[1] & 0x0F;
    std::uint8_t type = data[1] >> 4;
    std::size_t length = Le16(&data[3]);
    if (length != data.size() - 5 || length > kPageDataMax)
        return {Status::BadLength, {}, {}};
    if (index >= state_.pages.size())
        return {Status::BadParameter, {}, {}};
    // Keys come in only by import; a free page is made by erasing.
    if ((access != Access::Public && access != Access::Private) || type == kTypeKey || type == kTypeFree)
        return {Status::BadParameter, {}, {}};
    Role role = s ? s->role : Role::None;
    const Page& old = state_.pages[index];
    if ((!old.IsFree() && !CanWrite(old.access, role)) || !CanWrite(access, role))
        return {Status::AccessDenied, {}, {}};
    Page p;
    p.access = access;
    p.type = type;
    p.link = data[2];
    p.data.assign(data.begin() + 5, data.end());
    std::uint8_t st = Commit([&](KeyState& k) { k.pages[index] = std::move(p); });
    return {st, {}, {}};
}

Device::Reply Device::ErasePage(Session* s, const Secret& data)
{
    if (data.size() != 1)
        return {Status::BadLength, {}, {}};
    std::uint8_t index = data[0];
    if (index >= state_.pages.size())
        return {Status::BadParameter, {}, {}};
    const Page& old = state_.pages[index];
    if (old.IsFree())
        return {Status::Ok, {}, {}};
    if (!CanWrite(old.access, s ? s->role : Role::None))
        return {Status::AccessDenied, {}, {}};
    std::uint8_t st = Commit([&](KeyState& k) { k.pages[index] = Page::MakeFree(); });
    return {st, {}, {}};
}

Device::Reply Device::SetClock(const Secret& data)
{
    if (data.size() != 4)
        return {Status::BadLength, {}, {}};
    clock_ = Le32(data.data());
    return {Status::Ok, {}, {}};
}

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
    return {Status::Ok, {}, [this, id] { sessions_.erase(id); }};
}

Device::Reply Device::ResetSessions(const Secret& data)
{
    if (!data.empty())
        return {Status::BadLength, {}, {}};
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
    return {Status::Ok, {}, [this, s, keep] {
                s->role = Role::None;
                if (!keep)
                    PutDefaultKey(*s);
            }};
}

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
        for (int bit = 0; OnCurve(point); ++bit)
            point[63 - bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        break;
    case PointFault::XIsP:
        std::copy(p.begin(), p.end(), point.begin());
        break;
    case PointFault::YIsP:
        std::copy(p.begin(), p.end(), point.begin() + 32);
        break;
    }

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
                s->role = Role::None;
            }};
}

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
                if (k.usedLogins < 255)
                    ++k.usedLogins;
            });
            if (st != Status::Ok)
                return {st, {}, {}};
        }
        if (log_)
            *log_ << "orvanta-sim: wrong password of the " << RoleName(role) << "\n";
        return {Status::WrongPassword, {}, {}};
    }
    if (user && state_.usedLogins != 0) {
        std::uint8_t st = Commit([](KeyState& k) { k.usedLogins = 0; });
        if (st != Status::Ok)
            return {st, {}, {}};
    }
    Secret m(32);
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
        for (Page& p : k.pages)
            p = Page::MakeFree();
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
    return {Commit([limit](KeyState& k) { k.loginLimit = limit; }), {}, {}};
}

Device::Reply Device::Unlock(Session* s, const Secret& data)
{
    if (!data.empty())
        return {Status::BadLength, {}, {}};
    if (!s || s->role != Role::SecurityOfficer)
        return {Status::AccessDenied, {}, {}};
    return {Commit([](KeyState& k) { k.usedLogins = 0; }), {}, {}};
}

}  // namespace sim
