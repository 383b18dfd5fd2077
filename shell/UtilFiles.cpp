// Storing files on the key and deleting objects: "import" and "rm".
#include "shell/Console.h"
#include "shell/HostFile.h"
#include "shell/KeyText.h"
#include "shell/TextCase.h"
#include "shell/Util.h"
#include "shell/X509Certificate.h"
#include "token/HsmException.h"

#include <stdexcept>

namespace {

const char* const NotOpen = "Помилка: КЕ ORVANTA не відкрито\n";

// The most a file may hold to be imported: more than any object's data
// (65535 bytes) in any form, PEM included, and more than any key's memory.
constexpr std::size_t LongestImport = 1024 * 1024;

// The subject key identifier and DER encoding of a certificate file; the
// data stays the file's bytes and there is no identifier whenever any of it
// fails, silently: such a file is plain data.
std::optional<std::string> TakeCertificate(std::vector<std::uint8_t>& data)
{
    try {
        const auto cert = X509Certificate::Load(data);
        if (!cert)
            return std::nullopt;
        // The identifier is taken before data is replaced. If SubjectKeyId or Der throws, the
        // assignment has not happened and the caller still holds the file's own bytes.
        auto id = cert->SubjectKeyId();
        data = cert->Der();
        return id;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

bool Util::IsPublic()
{
    for (;;) {
        const auto line = Util::ReadLine("Доступ без автетифікації (yes/no, по замовчанню - no): ");
        if (!line || line->empty())
            return false;
        if (IsYesWord(*line))
            return true;
        if (IsNoWord(*line))
            return false;
        PrintError("Помилка: некоректний ввід\n");
    }
}

std::string Util::GetLabel()
{
    return Util::ReadLine("Введіть назву об'єкту: ").value_or("");
}

std::string Util::GetApplication()
{
    return Util::ReadLine("Введіть назву додатку (не обов'язково): ").value_or("");
}

void Util::Import()
{
    if (!Hsm) {
        PrintError(NotOpen);
        return;
    }
    const auto name = Util::ReadLine("Введіть ім'я файлу для імпорту: ");
    if (!name || !HostFile::IsRegularFile(*name)) {
        PrintError("Помилка: файл не знайдено\n");
        return;
    }
    // One byte more than the longest: a longer file is not read to its end
    // and is not taken for a certificate by its first bytes.
    std::vector<std::uint8_t> data = HostFile::Read(*name, LongestImport + 1);
    const bool tooLong = data.size() > LongestImport;
    const std::optional<std::string> id = tooLong ? std::nullopt : TakeCertificate(data);
    if (id) {
        // The identifier names the object; fewer than 32 digits cannot.
        if (TextCase::Length(*id) < 32)
            throw std::invalid_argument("Помилка: ідентифікатор ключа сертифіката коротший за 16 байт");
        const std::string label = id->substr(0, 32);
        const bool isPublic = IsPublic();
        Hsm->WriteFile(*id, label, "", isPublic, HsmFileType::Certificate, data);
    } else {
        const std::string label = GetLabel();
        const std::string application = GetApplication();
        const bool isPublic = IsPublic();
        // After the questions, as the write refuses what no key has room for.
        if (tooLong)
            throw HsmException("Недостатньо пам'яті", 4);
        Hsm->WriteFile("", label, application, isPublic, HsmFileType::Data, data);
    }
    PrintSuccess("\nФайл успішно імпортовано\n");
}

void Util::Rm()
{
    if (!Hsm) {
        PrintError(NotOpen);
        return;
    }
    const std::vector<HsmFileInfo> rows = Ls();
    std::uint32_t number = 0;
    for (;;) {
        const auto line = Util::ReadLine("Введіть ID об'єкту для видалення: ");
        if (!line) {
            PrintError("\nПомилка: введення завершено, об'єкт не видалено\n");
            return;
        }
        if (TryParseUInt32(*line, number))
            break;
    }
    if (number == 0 || number > rows.size()) {
        PrintError("Помилка: об'єкт з заданим ідентифікатором не знайдено\n");
        return;
    }
    const HsmFileInfo& record = rows[number - 1];
    Hsm->DeleteFile(record);
    PrintSuccess("Об'єкт ID:" + std::to_string(number) + ", назва: " + KeyText::Shown(record.Label) + " видалено\n");
}
