// Object records and the listing of the objects on the key.
#include "token/BaseHsm.h"

#include "crypto/Pack.h"
#include "token/Hex.h"
#include "token/HsmException.h"
#include "token/HsmObjectLayout.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <string>

namespace {

using namespace HsmObjectLayout;

// Length bytes above the field's 32 bytes read the whole field.
std::size_t FieldLength(std::uint8_t length)
{
    return std::min(length, FieldSize);
}

// UTF-8 of the header's text field; malformed bytes become U+FFFD.
std::string DecodeText(std::span<const std::uint8_t> header, std::size_t offset, std::uint8_t length)
{
    const auto* start = reinterpret_cast<const char*>(header.data() + offset);
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(start, static_cast<std::int32_t>(FieldLength(length))));
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Identifier, label and application name: the same fields in both kinds of
// header.
void ReadNames(std::span<const std::uint8_t> header, HsmFileInfo& info)
{
    info.Id = Hex::ByteArrayToHexString(header, static_cast<std::int32_t>(IdOffset),
                                        static_cast<std::int32_t>(FieldLength(header[4])));
    info.Label = DecodeText(header, LabelOffset, header[5]);
    info.Application = DecodeText(header, ApplicationOffset, header[6]);
}

// A later page of a file whose first page is gone, too short to hold a
// header: reading one would fail, and with it every listing.
bool IsHeaderlessStray(const HsmPageInfo& entry, std::uint8_t page)
{
    return entry.FirstPage != NoLink && entry.FirstPage != page && entry.Length < HeaderSize;
}

// Such a page as an object of its own, known from the map alone.
HsmFileInfo NamelessData(const HsmPageInfo& entry, std::uint8_t page)
{
    HsmFileInfo info;
    info.Type = HsmFileType::Data;
    info.Size = entry.Length;
    info.FirstPage = entry.FirstPage;
    info.Pages = {page};
    return info;
}

} // namespace

HsmFileInfo BaseHsm::GetKeyInfo(std::uint8_t page)
{
    const std::uint8_t request[] = {page};
    std::vector<std::uint8_t> answer;
    const std::uint8_t status = HsmTransact(HsmCommand::GetKeyInfo, request, static_cast<std::int32_t>(HeaderSize), answer);
    if (status != 0)
        throw HsmException("Помилка отримання інформації про ключ на сторінці " + std::to_string(page), status);
    if (answer.size() != HeaderSize)
        throw HsmException("Невірний заголовок ключа", 8);

    HsmFileInfo info;
    info.Mechanism = static_cast<HsmMechanism>(answer[0]);
    info.Flags = HsmKeyFlags(answer[1]);
    info.Parameter = Pack::LE_To_UInt16(answer, 2);
    ReadNames(answer, info);
    info.Size = answer[7];
    info.Type = HsmFileType::Key;
    info.FirstPage = NoLink;
    info.Pages = {page};
    info.IsPublic = false;
    // RSA keys leave the size byte unused; their size is the modulus length.
    if (info.Mechanism == HsmMechanism::Rsa || info.Mechanism == HsmMechanism::RsaCrt)
        info.Size = info.Parameter;
    return info;
}

HsmFileInfo BaseHsm::GetFileInfo(std::uint8_t page)
{
    HsmPageInfo header;
    const std::vector<std::uint8_t> data = ReadPage(page, header);
    if (data.size() < HeaderSize)
        throw HsmException("Невірний заголовок файла", 8);

    HsmFileInfo info;
    info.Size = Pack::LE_To_UInt16(data, 2);
    ReadNames(data, info);
    info.Type = header.Type;
    info.FirstPage = header.FirstPage;
    info.Pages = {page};
    return info;
}

std::vector<HsmFileInfo> BaseHsm::ListFiles()
{
    const std::vector<HsmPageInfo> map = GetMemoryMap();
    std::vector<HsmFileInfo> list;
    for (std::size_t i = map.size(); i-- > 0;) {
        const HsmPageInfo& entry = map[i];
        const auto page = static_cast<std::uint8_t>(i);
        if (entry.IsFree)
            continue;
        // A page with a link joins every listed object of that first page.
        // Keys list no link, so nothing ever joins a key.
        bool joined = false;
        if (entry.FirstPage != NoLink) {
            for (HsmFileInfo& object : list) {
                if (object.FirstPage == entry.FirstPage) {
                    object.Pages.push_back(page);
                    joined = true;
                }
            }
        }
        if (joined)
            continue;
        // Otherwise the page starts an object, a stray page of an erasure cut
        // short included, so that "rm" can take it back.
        if (!entry.IsPublic && SessionState != ::SessionState::User)
            continue;
        HsmFileInfo info = entry.Type == HsmFileType::Key ? GetKeyInfo(page)
                           : IsHeaderlessStray(entry, page) ? NamelessData(entry, page)
                                                            : GetFileInfo(page);
        info.IsPublic = entry.IsPublic;
        list.push_back(std::move(info));
    }
    return list;
}
