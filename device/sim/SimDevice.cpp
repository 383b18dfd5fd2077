// The frame layer: parsing, MACs, device sessions looked up, CTR in step with the host, and dispatch.
#include "device/sim/SimDevice.h"

#include "device/sim/SimProtocol.h"

#include <openssl/crypto.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iomanip>

#ifndef ORVANTA_DEFAULT_KEY_HEX
#error "ORVANTA_DEFAULT_KEY_HEX must be defined by the build"
#endif

namespace sim {

// Takes a command frame through parsing, session lookup, decryption, MAC check and dispatch, then
// builds the answer in reverse order: MAC over the plain bytes first, encryption after. Session 0
// and errors found before dispatch use the default key; a frame naming an open session uses that
// session's key. Commands reach the stored state through Commit, which writes a changed copy
// before taking it over. Test switches act at fixed points along this path, and their counters and
// the count of answered frames live on across power-ups.
Secret DefaultKey()
{
    return SecretFromHex(ORVANTA_DEFAULT_KEY_HEX);
}

// Hashes only the first 76 bytes, so a caller may pass a whole certificate, old signature
// included, as PresentedCertificate does.
Bytes SignCertificate(ByteView body76, const EcKey& issuer)
{
    auto digest = Sha256(body76.subspan(0, 76));
    return issuer.SignDigest(digest);
}

std::string FileStateStore::Save(const KeyState& s)
{
    ++writes_;
    if (!hold_ || hold_->write != writes_)
        return SaveState(path_, s);
    return SaveState(path_, s, [this](WriteStep step) {
        if (step != hold_->step)
            return;
        *holdLog_ << "orvanta-sim: held in state write " << writes_ << " (" << WriteStepName(step) << ")\n"
                  << std::flush;
        // Until killed; SIGTERM and SIGINT end it here as abruptly, so that
        // whoever stops it need not wait for a clean end.
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGINT);
        ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
        int sig = 0;
        ::sigwait(&stop, &sig);
        std::_Exit(128 + sig);
    });
}


// Members are built in the order the class declares them: deviceKey_ and certificate_ read state_
// and faults_, which must come first. issuerPem_ is built after certificate_, so
// PresentedCertificate gets the parameter and must not use the member.
Device::Device(KeyState state, StateStore& store, Faults faults, const std::string& issuerPem)
    : state_(std::move(state)),
      store_(store),
      faults_(std::move(faults)),
      defaultAes_(DefaultKey()),
      deviceKey_(EcKey::FromPrivate(state_.devicePrivateKey)),
      certificate_(PresentedCertificate(issuerPem)),
      issuerPem_(issuerPem)
{
    if (faults_.firstSession)
        nextSession_ = *faults_.firstSession;
}

// Works on a copy, so the certificate in the stored state keeps its true fields. The issuer key is
// read only if a field switch is set.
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
    // Comes after the signing above, which would otherwise overwrite the flipped bit with a good
    // signature.
    if (faults_.certBadSignature)
        cert[kCertSize - 1] ^= 0x01;
    return cert;
}

Bytes Device::Atr() const
{
    return faults_.atr ? *faults_.atr : AtrOf(state_);
}

// Ends the sessions only: the next session number, the clock and the answered count stay, so
// garbageAfter and vanishAfter count frames across resets.
Bytes Device::PowerUp()
{
    sessions_.clear();
    if (log_)
        *log_ << "orvanta-sim: power up\n" << std::flush;
    return Atr();
}

// Accepts two length forms and demands the exact frame size. With byte 4 = 20, the frame is 5 + 20
// + 1 = 26 bytes; with byte 4 = 0 and bytes 5-6 = 01 00, lc is 256 and the frame is 7 + 256 + 2 =
// 265 bytes. The session number is little-endian, the long length big-endian.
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
    // lc counts data and MAC together; testing it against kMacSize first keeps the subtraction
    // from wrapping.
    if (lc < kMacSize || lc - kMacSize > kMaxCommandData)
        return Status::BadLength;
    f.dataSize = lc - kMacSize;
    return Status::Ok;
}

Bytes Device::ErrorUnderDefault(std::uint8_t status)
{
    std::uint8_t trailer[2] = {kTrailerError, status};
    Mac mac = CbcMac(defaultAes_, trailer);
    // Sized once and filled: GCC 12 at -O3 misreads the inserts into a
    // growing vector as overflows.
    Bytes out(mac.size() + sizeof(trailer));
    std::copy(mac.begin(), mac.end(), out.begin());
    std::copy(trailer, trailer + sizeof(trailer), out.begin() + static_cast<std::ptrdiff_t>(mac.size()));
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
    // MAC, data, trailer: sized once and filled, as above.
    Bytes out(mac.size() + body.size() + sizeof(trailer));
    auto at = std::copy(mac.begin(), mac.end(), out.begin());
    at = std::copy(body.begin(), body.end(), at);
    std::copy(trailer, trailer + sizeof(trailer), at);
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
            // Session 0 means no session: s stays null and the frame runs under the default key.
            // Any other number must be in the map.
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
                // Decrypts before the check, because the MAC covers the header and the plain data.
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
                    // Take stands first in the condition and the loop has no early exit, so each
                    // switch counts the frame even after another has matched; the first match sets
                    // the status. Frames refused earlier are not counted.
                    for (auto& fault : faults_.fail) {
                        if (fault.match.Take(f.op) && !failed) {
                            r.status = fault.status;
                            failed = true;
                        }
                    }
                    // A forced failure skips the command, so the state is untouched and r.after
                    // stays empty.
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
        // A throw while handling the frame ends here as an answer; a change already committed
        // stays.
        status = Status::Internal;
        out = ErrorUnderDefault(status);
    }
    // The work is done and kept; only what reaches the host is spoilt.
    const bool garbage = faults_.garbageAfter && answered_ == *faults_.garbageAfter;
    if (garbage && out.size() > kTrailerSize)
        RandomBytes(out.data(), out.size() - kTrailerSize);
    // Counted after the garbage test: with garbageAfter 2, two answers go out intact and the third
    // is garbage. Error answers count too, and Vanished reads the same number.
    ++answered_;
    if (log_) {
        *log_ << "orvanta-sim: op " << unsigned(f.op) << " session " << std::hex << std::setw(4) << std::setfill('0')
              << f.session << std::dec << std::setfill(' ') << " data " << f.dataSize << " -> status " << unsigned(status)
              << ", " << out.size() << " bytes" << (garbage ? ", garbage" : "") << "\n"
              << std::flush;
    }
    return out;
}

std::uint8_t Device::Commit(const std::function<void(KeyState&)>& change)
{
    KeyState next = state_;
    change(next);
    std::string note;
    try {
        note = store_.Save(next);
    } catch (const std::exception& e) {
        if (log_)
            *log_ << "orvanta-sim: " << e.what() << "\n";
        return Status::StorageFailed;
    }
    // Stored: the new state is the key's, whatever the note says.
    if (!note.empty() && log_)
        *log_ << "orvanta-sim: " << note << "\n";
    state_ = std::move(next);
    return Status::Ok;
}

// s is null for session 0 and is handed on as it is. An unknown opcode still gets its answer under
// the key the frame came with, since Answer runs afterwards.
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
    case Op::GetKeyInfo:
        return KeyInfo(s, data);
    case Op::KeyAttestate:
        return Attest(s, data);
    case Op::ExportKey:
        return ExportKey(s, data);
    case Op::ImportKey:
        return ImportKey(s, data);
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
    case Op::ReadLog:
        return ReadLog(s, data);
    default:
        return {Status::NotSupported, {}, {}};
    }
}

}  // namespace sim
