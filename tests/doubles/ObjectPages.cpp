#include "ObjectPages.h"

#include <algorithm>

namespace tt {

namespace {

void PutField(Bytes& header, std::size_t offset, const Bytes& bytes)
{
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), 32), header.begin() + static_cast<std::ptrdiff_t>(offset));
}

Bytes Names(Bytes header, const Bytes& id, std::string_view label, std::string_view application)
{
    header[4] = static_cast<std::uint8_t>(id.size());
    header[5] = static_cast<std::uint8_t>(label.size());
    header[6] = static_cast<std::uint8_t>(application.size());
    PutField(header, 8, id);
    PutField(header, 40, Bytes(label.begin(), label.end()));
    PutField(header, 72, Bytes(application.begin(), application.end()));
    return header;
}

} // namespace

Bytes KeyRecord(std::uint8_t mechanism, std::uint8_t flags, std::uint16_t parameter, std::uint8_t size,
                const Bytes& id, std::string_view label, std::string_view application)
{
    Bytes r(104, 0);
    r[0] = mechanism;
    r[1] = flags;
    r[2] = static_cast<std::uint8_t>(parameter);
    r[3] = static_cast<std::uint8_t>(parameter >> 8);
    r[7] = size;
    return Names(std::move(r), id, label, application);
}

Bytes FileHeader(std::uint16_t length, const Bytes& id, std::string_view label, std::string_view application)
{
    Bytes h(104, 0);
    h[0] = h[1] = h[7] = 0xFF;
    h[2] = static_cast<std::uint8_t>(length);
    h[3] = static_cast<std::uint8_t>(length >> 8);
    return Names(std::move(h), id, label, application);
}

Bytes PageAnswer(std::uint8_t byte0, std::uint8_t link, const Bytes& data)
{
    return Concat({Bytes{byte0, link, static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(data.size() >> 8)},
                   data});
}

void FakeMemory::Install(FakeKey& key) const
{
    const FakeMemory memory = *this;
    key.On[18] = [memory](const Frame&) {
        Bytes map;
        for (std::size_t i = 0; i < memory.Count; ++i) {
            auto it = memory.Pages.find(i);
            const Bytes h = it == memory.Pages.end() ? Bytes{0xFF, 0xFF, 0, 0}
                                                     : PageAnswer(it->second.Byte0, it->second.Link, {});
            map.insert(map.end(), h.begin(), h.end());
            if (it != memory.Pages.end()) {
                map[map.size() - 2] = static_cast<std::uint8_t>(it->second.Data.size());
                map[map.size() - 1] = static_cast<std::uint8_t>(it->second.Data.size() >> 8);
            }
        }
        return FakeKey::Result{0, map};
    };
    key.On[50] = [memory](const Frame& f) {
        auto it = memory.Pages.find(f.Data.at(0));
        if (it == memory.Pages.end())
            return FakeKey::Result{0, {0xFF, 0xFF, 0, 0}};
        const Page& p = it->second;
        return FakeKey::Result{0, PageAnswer(p.Byte0, p.ReadLink.value_or(p.Link), p.Data)};
    };
    key.On[80] = [memory](const Frame& f) {
        auto it = memory.Pages.find(f.Data.at(0));
        if (it == memory.Pages.end() || it->second.Byte0 >> 4 != 3)
            return FakeKey::Result{0x6A, {}};
        const Bytes& data = it->second.Data;
        return FakeKey::Result{0, Bytes(data.begin(), data.begin() + std::min<std::ptrdiff_t>(104, data.size()))};
    };
}

} // namespace tt
