// Information, memory map, pages and the clock.
#include "device/sim/SimDevice.h"

#include "device/sim/SimAccess.h"
#include "device/sim/SimKeyPages.h"
#include "device/sim/SimProtocol.h"

namespace sim {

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
    // The headers follow one another in page order, free pages included, so that a header's
    // position tells its page.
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
    // A key's material never leaves the key; its record comes by opcode 80.
    if (!CanRead(p, s ? s->role : Role::None) || IsKeyPage(p))
        return {Status::AccessDenied, {}, {}};
    auto h = p.Header();
    Bytes out(h.begin(), h.end());
    out.insert(out.end(), p.data.begin(), p.data.end());
    return {Status::Ok, std::move(out), {}};
}

Device::Reply Device::WritePage(Session* s, const Secret& data)
{
    // The five bytes are the page, access and type in one byte, the link, and the data length in
    // two.
    if (data.size() < 5)
        return {Status::BadLength, {}, {}};
    std::uint8_t index = data[0];
    // The low four bits are the access, the high four the type: 0x81 gives access 1 and type 8.
    std::uint8_t access = data[1] & 0x0F;
    std::uint8_t type = data[1] >> 4;
    std::size_t length = Le16(&data[3]);
    // The stated length must match exactly: 15 bytes of command need a length of 10. The check
    // above keeps the subtraction from wrapping.
    if (length != data.size() - 5 || length > kPageDataMax)
        return {Status::BadLength, {}, {}};
    if (index >= state_.pages.size())
        return {Status::BadParameter, {}, {}};
    // Keys come in only by import; a free page is made by erasing.
    if ((access != Access::Public && access != Access::Private) || type == kTypeKey || type == kTypeFree)
        return {Status::BadParameter, {}, {}};
    Role role = s ? s->role : Role::None;
    // Replacing a page in use needs the right to write its old access and the new one. A free page
    // asks only for the new one.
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
    // Erasing a free page succeeds without a commit or a log entry.
    if (old.IsFree())
        return {Status::Ok, {}, {}};
    if (!CanWrite(old.access, s ? s->role : Role::None))
        return {Status::AccessDenied, {}, {}};
    // Taken before the page is freed, since LogKeyId finds no key in a free page.
    const std::uint32_t keyId = LogKeyId(old);
    std::uint8_t st = Commit([&](KeyState& k) {
        k.pages[index] = Page::MakeFree();
        AppendLog(k, Op::ErasePage, index, kNoParameter, keyId);
    });
    return {st, {}, {}};
}

Device::Reply Device::SetClock(const Secret& data)
{
    if (data.size() != 4)
        return {Status::BadLength, {}, {}};
    // The two belong together: ClockNow adds the time elapsed since clockSetAt_ to this value.
    // Neither goes through Commit.
    clock_ = Le32(data.data());
    clockSetAt_ = std::chrono::steady_clock::now();
    return {Status::Ok, {}, {}};
}

}  // namespace sim
