// Keys leaving the key sealed (70) and coming in (68).
#include "device/sim/SimDevice.h"

#include "device/sim/SimAccess.h"
#include "device/sim/SimKeyBlob.h"
#include "device/sim/SimKeyPages.h"
#include "device/sim/SimProtocol.h"

#include <algorithm>

namespace sim {

namespace {

constexpr std::size_t kMaxExportAnswer = 2048;
// The page byte and the host's 104-byte header before the blob.
constexpr std::size_t kImportHead = 1 + kHeaderSize;

// As at provisioning: an ECDSA key is named by the SHA-1 of its point
// (material d | x | y), any other by 20 random bytes.
Bytes IdentifierOf(std::uint8_t mechanism, const Secret& material)
{
    // The first 32 bytes, d, are left out: SHA-1 runs over 0x04 and the 64 bytes x | y, 65 in all.
    // The material must hold at least 32 bytes here; ImportKey checks for exactly 96 before it
    // calls.
    if (mechanism == kMechanismEcdsa) {
        Bytes point = {0x04};
        point.insert(point.end(), material.begin() + 32, material.end());
        auto d = Sha1(point);
        return Bytes(d.begin(), d.end());
    }
    Bytes id(20);
    RandomBytes(id.data(), id.size());
    return id;
}

}  // namespace

// Derived at the first call and then kept in transportKey_, so the issuer's PEM file is not read
// again after one success. Without an issuer path it throws CryptoError.
const Secret& Device::TransportKey()
{
    if (!transportKey_) {
        if (issuerPem_.empty())
            throw CryptoError("no issuer key to derive the transport key from");
        transportKey_ = DeriveTransportKey(EcKey::FromPemFile(issuerPem_));
    }
    return *transportKey_;
}

Device::Reply Device::ExportKey(Session* s, const Secret& data)
{
    if (data.size() != 1)
        return {Status::BadLength, {}, {}};
    if (data[0] >= state_.pages.size())
        return {Status::BadParameter, {}, {}};
    const Page& p = state_.pages[data[0]];
    ByteView record = KeyRecordOf(p);
    if (!IsKeyPage(p) || record.empty())
        return {Status::BadParameter, {}, {}};
    // Without a session the role is None. The right to read the page is not enough: the flag byte
    // must carry kFlagExportable as well.
    if (!CanRead(p, s ? s->role : Role::None) || (record[1] & kFlagExportable) == 0)
        return {Status::AccessDenied, {}, {}};

    // The flag byte is not sealed in; ImportKey takes the flags from the host's header. The size
    // byte sits at 7, after the three length bytes 4 to 6.
    KeyBlobContent c;
    c.access = p.access;
    c.mechanism = record[0];
    c.parameter = Le16(&record[2]);
    c.size = record[7];
    c.material = ToSecret(KeyMaterialOf(p));
    Bytes out(record.begin(), record.end());
    const Bytes blob = SealKeyBlob(TransportKey(), c);
    out.insert(out.end(), blob.begin(), blob.end());
    if (out.size() > kMaxExportAnswer)
        return {Status::Internal, {}, {}};
    const std::uint8_t page = data[0];
    // The log entry is committed before the blob is handed out; if that fails, the answer is the
    // status and no key.
    const std::uint8_t st = Commit([&](KeyState& k) { AppendLog(k, Op::ExportKey, page, kNoParameter, LogKeyId(p)); });
    if (st != Status::Ok)
        return {st, {}, {}};
    return {Status::Ok, std::move(out), {}};
}

Device::Reply Device::ImportKey(Session* s, const Secret& data)
{
    if (data.size() < kImportHead)
        return {Status::BadLength, {}, {}};
    const std::uint8_t index = data[0];
    if (index >= state_.pages.size() || !state_.pages[index].IsFree())
        return {Status::BadParameter, {}, {}};
    std::optional<KeyBlobContent> c = OpenKeyBlob(TransportKey(), ByteView(data).subspan(kImportHead));
    if (!c)
        return {Status::BadBlob, {}, {}};
    // The host names the key it copies: the header must describe the blob's.
    const std::uint8_t labelLength = data[6];
    const std::uint8_t applicationLength = data[7];
    // Both lengths are bounded here because they steer the copies below: the label field starts at
    // 1 + 8 + 32 = 41, the application field at 73, and 73 + 32 = 105 is exactly the kImportHead
    // bytes known to be present.
    if (data[1] != c->mechanism || Le16(&data[3]) != c->parameter || labelLength > kNameSize ||
        applicationLength > kNameSize)
        return {Status::BadParameter, {}, {}};
    if (c->mechanism == kMechanismEcdsa && c->material.size() != 96)
        return {Status::BadBlob, {}, {}};
    // The access code judged here is the sealed one; the host's header has no say in it.
    if (!CanWrite(c->access, s ? s->role : Role::None))
        return {Status::AccessDenied, {}, {}};

    // The host's flags and names, the key's own identifier, size and access.
    KeyRecord r;
    r.mechanism = c->mechanism;
    r.flags = data[2];
    r.parameter = c->parameter;
    r.size = c->size;
    r.id = IdentifierOf(c->mechanism, c->material);
    r.label.assign(data.begin() + 41, data.begin() + 41 + labelLength);
    r.application.assign(data.begin() + 73, data.begin() + 73 + applicationLength);
    Page page = MakeKeyPage(r, c->material, c->access == Access::Public);
    page.imported = true;
    Bytes answer = r.Encode();
    const std::uint8_t st = Commit([&](KeyState& k) {
        k.pages[index] = std::move(page);
        // The line before moved page away, so the identifier is read from its new place.
        AppendLog(k, Op::ImportKey, index, kNoParameter, LogKeyId(k.pages[index]));
    });
    if (st != Status::Ok)
        return {st, {}, {}};
    return {Status::Ok, std::move(answer), {}};
}

}  // namespace sim
