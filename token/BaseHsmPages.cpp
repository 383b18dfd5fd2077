// Memory pages and the memory map.
#include "token/BaseHsm.h"

#include "crypto/Pack.h"
#include "token/HsmException.h"
#include "token/HsmObjectLayout.h"

#include <algorithm>
#include <string>

using HsmObjectLayout::PageDataSize;

namespace {

constexpr std::size_t MaxPages = 256;

} // namespace

std::vector<HsmPageInfo> BaseHsm::GetMemoryMap()
{
    std::vector<std::uint8_t> answer;
    const std::uint8_t status = HsmTransact(HsmCommand::GetMemoryMap, {}, 256, answer);
    if (status != 0 || answer.empty())
        throw HsmException("Помилка зчитування файлової системи", status);
    // One entry per whole 4-byte group; a shorter tail is ignored. A page
    // number is one byte, so entries past page 255 are dropped: nothing the
    // host does could name those pages, and taken in they would alias pages
    // 0 onwards.
    const std::size_t count = std::min<std::size_t>(answer.size() / 4, MaxPages);
    std::vector<HsmPageInfo> map;
    map.reserve(count);
    for (std::size_t at = 0; at < count * 4; at += 4)
        map.push_back(HsmPageInfo::FromHeader(answer, static_cast<std::int32_t>(at)));
    return map;
}

// Counts whole pages wherever they lie, as an object's pages need not be adjacent. The object
// header is not deducted; WriteFile adds it to the size it asks for.
std::uint32_t BaseHsm::GetFreeSpace(const std::vector<HsmPageInfo>& map)
{
    std::uint32_t free = 0;
    for (const auto& page : map)
        if (page.IsFree)
            free += PageDataSize;
    return free;
}

std::vector<std::uint8_t> BaseHsm::ReadPage(std::uint8_t page, HsmPageInfo& info)
{
    const std::uint8_t request[] = {page};
    std::vector<std::uint8_t> answer;
    const std::uint8_t status = HsmTransact(HsmCommand::ReadPage, request, 2044, answer);
    if (status != 0)
        throw HsmException("Помилка читання сторінки " + std::to_string(page), status);
    if (answer.size() < 4)
        throw HsmException("Невірний заголовок сторінки", 8);
    const std::uint16_t length = Pack::LE_To_UInt16(answer, 2);
    // Bytes past the stated length are allowed and dropped: with length 100, bytes 4 to 103 are
    // returned. A shorter answer would make the copy below run past its end.
    if (answer.size() < static_cast<std::size_t>(length) + 4)
        throw HsmException("Невірний заголовок сторінки", 8);
    // Assigned after both checks, so the caller's info stays as it was when the header is refused.
    info = HsmPageInfo::FromHeader(answer, 0);
    return std::vector<std::uint8_t>(answer.begin() + 4, answer.begin() + 4 + length);
}

void BaseHsm::WritePage(std::uint8_t page, bool isPublic, HsmFileType dataType, std::uint8_t firstPage,
                        std::span<const std::uint8_t> data)
{
    // These checks all run before the command is sent, so a refused call leaves the page as it
    // was.
    if (dataType == HsmFileType::Key)
        throw HsmException("Для імпорту ключа використовуйте ImportKey", 5);
    if (dataType == HsmFileType::Free)
        throw HsmException("Неприпустимий параметр dataType", 5);
    const HsmType type = GetHsmType();
    if (isPublic && type != HsmType::Token)
        throw HsmException("Криптомодулі не підтримують неприватні дані", 5);
    if (data.size() > PageDataSize)
        throw HsmException("Дані занадто довгі", 5);

    std::vector<std::uint8_t> request(5 + data.size());
    request[0] = page;
    // The type fills the high four bits and the access bits the low four: a type value of 2 gives
    // 0x2C when public, 0x23 when private.
    request[1] = static_cast<std::uint8_t>((static_cast<std::int32_t>(dataType) << 4) | (isPublic ? 0x0C : 0x03));
    // WriteFile passes the same first page for all pages of an object; ListFiles uses this link to
    // gather them again.
    request[2] = firstPage;
    // Low byte first, as ReadPage expects it: 0x0123 is sent as 23 01.
    request[3] = static_cast<std::uint8_t>(data.size() & 0xFF);
    request[4] = static_cast<std::uint8_t>(data.size() >> 8);
    std::copy(data.begin(), data.end(), request.begin() + 5);

    std::vector<std::uint8_t> answer;
    const std::uint8_t status = HsmTransact(HsmCommand::WritePage, request, 0, answer);
    if (status != 0)
        throw HsmException("Помилка запису сторінки " + std::to_string(page), status);
}

// Erases this page only and does not follow links, so the caller has to go through all pages of an
// object, as DeleteFile does.
void BaseHsm::ErasePage(std::uint8_t page)
{
    SetOpTime();
    const std::uint8_t request[] = {page};
    std::vector<std::uint8_t> answer;
    const std::uint8_t status = HsmTransact(HsmCommand::ErasePage, request, 0, answer);
    if (status != 0)
        throw HsmException("Помилка стирання сторінки " + std::to_string(page), status);
}
