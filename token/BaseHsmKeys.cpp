// Key export and import: a key blob taken from one page and stored on another.
#include "token/BaseHsm.h"

#include "token/HsmException.h"
#include "token/HsmObjectLayout.h"

#include <algorithm>
#include <string>

namespace {

using namespace HsmObjectLayout;

// Moves keys off and onto the device as blobs. ExportKey asks for the key on a record's first page
// and strips the object header from the answer. ImportKey checks model, space, name lengths and
// label, picks the lowest free page, and sends a header built by ImportRequest in front of the
// blob. Its checks all come before the import command, so a refused import writes nothing.
constexpr std::int32_t KeyAnswerLength = 2040;

// Both RSA forms are treated alike, in the model check and in the header's size byte.
bool IsRsa(HsmMechanism mechanism)
{
    return mechanism == HsmMechanism::Rsa || mechanism == HsmMechanism::RsaCrt;
}

// Model 1000 takes no RSA keys, and before firmware 7 nothing but ECDSA.
bool ModelTakes(std::uint32_t model, std::uint8_t firmwareMajor, HsmMechanism mechanism)
{
    if (model != 1000)
        return true;
    if (firmwareMajor < 7 && mechanism != HsmMechanism::Ecdsa)
        return false;
    // Firmware 6 gets here only with ECDSA, which passes; firmware 7 and later get here with any
    // mechanism and lose just the RSA ones.
    return !IsRsa(mechanism);
}

// There is no bounds check here. ImportKey limits both texts to FieldSize, which keeps each inside
// its own field.
void PutText(std::vector<std::uint8_t>& request, std::size_t offset, const std::string& text)
{
    std::copy(text.begin(), text.end(), request.begin() + static_cast<std::ptrdiff_t>(offset));
}

// The page byte, then the object header as the key is to keep it: no
// identifier (length 0, field of 0xFF), the key computes its own.
std::vector<std::uint8_t> ImportRequest(std::uint8_t page, const HsmFileInfo& info, std::span<const std::uint8_t> blob)
{
    // The page byte shifts the header by one, so header byte n sits at request[n + 1]. The zero
    // fill pads a label or application name shorter than its field.
    std::vector<std::uint8_t> request(1 + HeaderSize + blob.size(), 0);
    request[0] = page;
    request[1] = static_cast<std::uint8_t>(static_cast<std::int32_t>(info.Mechanism) & 0xFF);
    request[2] = info.Flags.Flags();
    // Low byte first, the order in which GetKeyInfo reads it back: 0x0102 is sent as 02 01.
    request[3] = static_cast<std::uint8_t>(info.Parameter & 0xFF);
    request[4] = static_cast<std::uint8_t>(info.Parameter >> 8);
    request[5] = 0;
    request[6] = static_cast<std::uint8_t>(info.Label.size());
    request[7] = static_cast<std::uint8_t>(info.Application.size());
    // For RSA the byte carries no size; GetKeyInfo takes the size of such keys from Parameter.
    request[8] = IsRsa(info.Mechanism) ? 0xFF : static_cast<std::uint8_t>(info.Size & 0xFF);
    std::fill_n(request.begin() + 1 + IdOffset, FieldSize, 0xFF);
    PutText(request, 1 + LabelOffset, info.Label);
    PutText(request, 1 + ApplicationOffset, info.Application);
    std::copy(blob.begin(), blob.end(), request.begin() + 1 + static_cast<std::ptrdiff_t>(HeaderSize));
    return request;
}

} // namespace

std::vector<std::uint8_t> BaseHsm::ExportKey(HsmFileInfo info)
{
    // A record without pages ends here with std::out_of_range, before anything is sent.
    const std::uint8_t page = info.Pages.at(0);
    const std::uint8_t request[] = {page};
    std::vector<std::uint8_t> answer;
    const std::uint8_t status = HsmTransact(HsmCommand::ExportKey, request, KeyAnswerLength, answer);
    if (status != 0)
        throw HsmException("Помилка експорту ключа зі сторінки " + std::to_string(page), status);
    if (answer.size() < HeaderSize)
        throw HsmException("Помилка експорту ключа", 8);
    // An answer of exactly HeaderSize bytes passes the check and gives an empty blob.
    return std::vector<std::uint8_t>(answer.begin() + HeaderSize, answer.end());
}

std::vector<std::uint8_t> BaseHsm::ImportKey(HsmFileInfo& info, std::span<const std::uint8_t> blob)
{
    if (!ModelTakes(Model, FirmwareMajor, info.Mechanism))
        throw HsmException("Непідтримуваний алгоритм", 99);
    const std::vector<HsmPageInfo> map = GetMemoryMap();
    // GetFreeSpace counts PageDataSize for each free page, so this asks for at least one free
    // page.
    if (GetFreeSpace(map) < PageDataSize)
        throw HsmException("Недостатньо пам'яті", 4);
    if (info.Label.size() > FieldSize)
        throw HsmException("Занадто довгий label", 5);
    if (info.Application.size() > FieldSize)
        throw HsmException("Занадто довгий application", 5);
    const std::vector<HsmFileInfo> listed = ListFiles();
    // ListFiles returns keys and files together, so a file's label also blocks a key of that name.
    if (std::any_of(listed.begin(), listed.end(), [&](const HsmFileInfo& o) { return o.Label == info.Label; }))
        throw HsmException("Помилка: файл з таким label вже існує", 191);
    // Keys fill the memory from the bottom up, files from the top down.
    const auto free = std::find_if(map.begin(), map.end(), [](const HsmPageInfo& p) { return p.IsFree; });
    if (free == map.end())
        throw HsmException("Недостатньо пам'яті", 4);
    // The map has one entry per page in page order, so the distance from its start is the page
    // number.
    const auto page = static_cast<std::uint8_t>(free - map.begin());

    const std::vector<std::uint8_t> request = ImportRequest(page, info, blob);
    SetOpTime();
    std::vector<std::uint8_t> answer;
    const std::uint8_t status = HsmTransact(HsmCommand::ImportKey, request, KeyAnswerLength, answer);
    if (status != 0 || answer.empty())
        throw HsmException("Помилка імпорту ключа", status);
    if (Model == 1000 && FirmwareMajor == 1 && answer.size() == 136)
        answer.resize(132);
    // Set only after success, so a failed import leaves info unchanged. The other fields, Id among
    // them, keep the caller's values.
    info.Pages = {page};
    return answer;
}
