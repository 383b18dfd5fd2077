/*
 * Builds the data of the pages that hold keys and public-key objects, and reads key pages back.
 * One 104-byte header layout serves both kinds: Encode writes it, MakeKeyPage puts it before the
 * key's material, and FileHeader fills it with other values for a file object. The readers cut a
 * page at the same boundary and return views into its data, so such a view must not outlive the
 * page or a change to that data.
 */
#include "device/sim/SimKeyPages.h"

#include "device/sim/SimKeyBlob.h"
#include "device/sim/SimProtocol.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {

// Identifier, label and application name with their lengths at 4, 5, 6.
void PutNames(Bytes& header, const KeyRecord& r)
{
    const Bytes* fields[] = {&r.id, &r.label, &r.application};
    const char* names[] = {"identifier", "label", "application name"};
    // For i = 0, 1, 2 the length goes to byte 4, 5, 6 and the text to byte 8, 40, 72, so the last
    // field ends at 104.
    for (std::size_t i = 0; i < 3; ++i) {
        if (fields[i]->size() > kNameSize)
            throw std::invalid_argument(std::string(names[i]) + " longer than 32 bytes");
        header[4 + i] = static_cast<std::uint8_t>(fields[i]->size());
        std::copy(fields[i]->begin(), fields[i]->end(), header.begin() + 8 + static_cast<std::ptrdiff_t>(i * kNameSize));
    }
}

}  // namespace

Bytes KeyRecord::Encode() const
{
    // The zero fill pads each name that is shorter than its 32-byte field.
    Bytes r(kHeaderSize, 0);
    r[0] = mechanism;
    r[1] = flags;
    PutLe16(&r[2], parameter);
    r[7] = size;
    PutNames(r, *this);
    return r;
}

Page MakeKeyPage(const KeyRecord& record, ByteView material, bool isPublic)
{
    // Whatever a key holds must leave it again in one sealed blob.
    if (material.size() > kMaxKeyMaterial)
        throw std::invalid_argument("key material of " + std::to_string(material.size()) + " bytes is more than the " +
                                    std::to_string(kMaxKeyMaterial) + " a key holds");
    Page p;
    p.access = isPublic ? Access::Public : Access::Private;
    p.type = kTypeKey;
    // A key belongs to no file: its page names no first page.
    p.link = kNoLink;
    p.data = record.Encode();
    p.data.insert(p.data.end(), material.begin(), material.end());
    return p;
}

bool IsKeyPage(const Page& p)
{
    return !p.IsFree() && p.type == kTypeKey;
}

ByteView KeyRecordOf(const Page& p)
{
    // Callers test the view with empty() before they index it.
    if (p.data.size() < kHeaderSize)
        return {};
    return ByteView(p.data.data(), kHeaderSize);
}

ByteView KeyMaterialOf(const Page& p)
{
    if (p.data.size() < kHeaderSize)
        return {};
    return ByteView(p.data.data() + kHeaderSize, p.data.size() - kHeaderSize);
}

Bytes FileHeader(std::uint16_t length, ByteView id, ByteView label, ByteView application)
{
    KeyRecord names;
    names.mechanism = names.flags = names.size = 0xFF;
    names.parameter = length;
    names.id.assign(id.begin(), id.end());
    names.label.assign(label.begin(), label.end());
    names.application.assign(application.begin(), application.end());
    return names.Encode();
}

Page MakePublicKeyPage(std::uint8_t index, const KeyRecord& record, ByteView publicXY)
{
    Bytes header = FileHeader(static_cast<std::uint16_t>(publicXY.size()), record.id, record.label, record.application);
    Page p;
    p.access = Access::Public;
    p.type = kTypePublicKey;
    p.link = index;
    p.data = std::move(header);
    p.data.insert(p.data.end(), publicXY.begin(), publicXY.end());
    return p;
}

std::uint32_t LogKeyId(const Page& p)
{
    ByteView record = KeyRecordOf(p);
    if (!IsKeyPage(p) || record.empty())
        return kNoKeyId;
    const std::size_t length = std::min<std::size_t>(record[4], 4);
    std::uint32_t id = 0;
    // Shifting in a zero for each missing byte keeps the text at the top: an identifier of 0x41
    // 0x42 gives 0x41420000.
    for (std::size_t i = 0; i < 4; ++i)
        id = (id << 8) | (i < length ? record[8 + i] : 0);
    return id;
}

}  // namespace sim
