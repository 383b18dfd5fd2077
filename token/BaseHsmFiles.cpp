// File objects: stored across pages behind their object header, read back
// and deleted page by page.
#include "token/BaseHsm.h"

#include "token/Hex.h"
#include "token/HsmException.h"
#include "token/HsmObjectLayout.h"

#include <algorithm>
#include <stdexcept>

namespace {

using namespace HsmObjectLayout;

// The header's length field has 16 bits.
constexpr std::size_t MaxDataSize = 0xFFFF;

// Characters, not bytes, as the identifier is text.
std::size_t CodePoints(std::string_view text)
{
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void PutText(std::vector<std::uint8_t>& buffer, std::size_t offset, std::string_view text)
{
    std::copy(text.begin(), text.end(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
}

std::vector<std::uint8_t> ObjectBuffer(std::string_view keyId, std::string_view label, std::string_view application,
                                       std::span<const std::uint8_t> data)
{
    if (data.size() > MaxDataSize)
        throw std::invalid_argument("Data longer than 65535 bytes does not fit an object");
    std::vector<std::uint8_t> buffer(HeaderSize + data.size());
    buffer[0] = 0xFF;
    buffer[1] = 0xFF;
    buffer[2] = static_cast<std::uint8_t>(data.size() & 0xFF);
    buffer[3] = static_cast<std::uint8_t>(data.size() >> 8);
    buffer[4] = static_cast<std::uint8_t>(keyId.size() / 2);
    buffer[5] = static_cast<std::uint8_t>(label.size());
    buffer[6] = static_cast<std::uint8_t>(application.size());
    buffer[7] = 0xFF;
    Hex::HexStringToByteArray(keyId, buffer, static_cast<std::int32_t>(IdOffset));
    PutText(buffer, LabelOffset, label);
    PutText(buffer, ApplicationOffset, application);
    std::copy(data.begin(), data.end(), buffer.begin() + HeaderSize);
    return buffer;
}

} // namespace

void BaseHsm::WriteFile(std::string_view keyId, std::string_view label, std::string_view application, bool isPublic,
                        HsmFileType type, std::span<const std::uint8_t> data)
{
    // Until the first page write nothing here changes the key.
    const std::size_t n = data.size();
    if (type == HsmFileType::Free || type == HsmFileType::Key)
        throw HsmException("Недопустимий тип файлу", 5);
    const std::vector<HsmPageInfo> map = GetMemoryMap();
    if (GetFreeSpace(map) < n + HeaderSize)
        throw HsmException("Недостатньо пам'яті", 4);
    const std::size_t idLength = CodePoints(keyId);
    if (idLength != 0 && idLength != 40 && idLength != 64)
        throw HsmException("Недопустимий keyId", 5);
    if (label.size() > FieldSize)
        throw HsmException("Занадто довга назва", 5);
    if (application.size() > FieldSize)
        throw HsmException("Занадто довгий назва додатку", 5);
    for (const HsmFileInfo& listed : ListFiles())
        if (listed.Label == label)
            throw HsmException("Помилка: файл з такою назвою вже існує", 191);
    const std::vector<std::uint8_t> buffer = ObjectBuffer(keyId, label, application, data);

    // The pages, from the highest free page down, one chunk each, all chosen
    // before the first write. A first page of 255 would give a link of 0xFF,
    // "none", that no later page could join, so a file of more than one page
    // starts below it.
    const std::size_t count = (buffer.size() + PageDataSize - 1) / PageDataSize;
    const auto takes = [&](std::size_t page) { return map[page].IsFree && (count == 1 || page != NoLink); };
    std::vector<std::uint8_t> pages;
    for (std::size_t cursor = map.size(); pages.size() < count;) {
        while (cursor > 0 && !takes(cursor - 1))
            --cursor;
        if (cursor == 0)
            throw HsmException("Недостатньо пам'яті", 4);
        pages.push_back(static_cast<std::uint8_t>(--cursor));
    }

    // The first page, with the header, first. There is no undo: a write
    // refused part way leaves the pages before it on the key and ends with
    // its own error.
    for (std::size_t k = 0, at = 0; k < pages.size(); ++k, at += PageDataSize) {
        const std::size_t length = std::min(PageDataSize, buffer.size() - at);
        WritePage(pages[k], isPublic, type, pages.front(), std::span(buffer).subspan(at, length));
    }
}

std::vector<std::uint8_t> BaseHsm::ReadFile(const HsmFileInfo& info)
{
    std::vector<std::uint8_t> result(info.Size);
    std::size_t at = 0;
    for (std::size_t k = 0; k < info.Pages.size(); ++k) {
        HsmPageInfo header;
        const std::vector<std::uint8_t> data = ReadPage(info.Pages[k], header);
        if (header.FirstPage != info.FirstPage)
            throw HsmException("Помилка зчитування файлу (не співпадають ідентифікатори)", 8);
        const std::size_t from = k == 0 ? HeaderSize : 0;
        if (data.size() < from)
            throw std::invalid_argument("The first page holds no whole object header");
        const std::size_t length = data.size() - from;
        if (length > result.size() - at)
            throw std::invalid_argument("The pages hold more data than the object's size");
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(from), length,
                    result.begin() + static_cast<std::ptrdiff_t>(at));
        at += length;
    }
    // A write cut short leaves a header that counts more than its pages
    // hold: zeros in their place would pass for the object's data.
    if (at < result.size())
        throw std::invalid_argument("The pages hold less data than the object's size");
    return result;
}

void BaseHsm::DeleteFile(const HsmFileInfo& info)
{
    for (const std::uint8_t page : info.Pages)
        ErasePage(page);
}
