// Key attestation: "pka" and "vpka".
#include "shell/Console.h"
#include "shell/HostFile.h"
#include "shell/TextCase.h"
#include "shell/Util.h"
#include "token/Hex.h"

namespace {

// A line this long or longer is an attestation typed as hexadecimal text,
// a shorter one a file name: twice the length of the shortest attestation.
constexpr std::size_t HexTextLength = 452;

// One byte more than the longest attestation (238 bytes): a longer file is
// read no further, and the verification refuses it by its length.
constexpr std::size_t AttestationFileLimit = 239;

// Keys below the first symmetric mechanism: elliptic-curve, ДСТУ 4145, RSA.
bool Attestable(const HsmFileInfo& record)
{
    // The numeric order of the mechanisms decides, so a new asymmetric one must be numbered below
    // Aes to be listed. Certificates and data objects are ruled out by type first.
    return record.Type == HsmFileType::Key &&
           static_cast<std::int32_t>(record.Mechanism) < static_cast<std::int32_t>(HsmMechanism::Aes);
}

// The type arrives as a plain number from the attestation's certificate, so values outside the
// enumeration need the default text.
const char* DeviceTypeName(std::uint32_t type)
{
    switch (type) {
    case static_cast<std::uint32_t>(HsmType::Token):
        return "ключ електронний ORVANTA";
    case static_cast<std::uint32_t>(HsmType::CryptoModuleMini):
        return "криптомодуль VARDO mini";
    case static_cast<std::uint32_t>(HsmType::CryptoModule):
        return "криптомодуль VARDO";
    default:
        return "невідомо";
    }
}

std::string HexText(std::span<const std::uint8_t> bytes)
{
    return Hex::ByteArrayToHexString(bytes, 0, static_cast<std::int32_t>(bytes.size()));
}

}  // namespace

void Util::Attestate()
{
    if (!Hsm) {
        PrintError("Помилка: КЕ ORVANTA не відкрито\n");
        return;
    }
    PrintFileInfoHeader();
    std::vector<HsmFileInfo> keys;
    for (HsmFileInfo& record : Hsm->ListFiles()) {
        if (!Attestable(record))
            continue;
        PrintFileInfo(static_cast<std::int32_t>(keys.size()), record);
        keys.push_back(std::move(record));
    }
    if (keys.empty()) {
        PrintError("Помилка: Відсутні ключі для фомування атестату\n");
        return;
    }

    std::uint32_t row = 0;
    for (;;) {
        const auto line = ReadLine("\nВведіть ID ключа для формування атестату: ");
        if (!line) {
            // Nothing more will be typed: give up rather than ask without end.
            PrintError("\nПомилка: введення завершено, атестат ключа не сформовано\n");
            return;
        }
        if (TryParseUInt32(*line, row))
            break;
    }
    if (row == 0 || row > keys.size()) {
        PrintError("Помилка: ключ з заданим ідентифікатором не знайдено\n");
        return;
    }

    const std::vector<std::uint8_t> attestation = Hsm->KeyAttestate(keys[row - 1]);
    PrintSuccess("\nАтестат ключа сформовано: " + HexText(attestation) + "\n");

    const auto answer = ReadLine("Зберегти у файл (yes/no, по замовчанню - no): ");
    Console::WriteLine("");
    // No at the end of input, for an empty answer and for any other word.
    if (!answer || !IsYesWord(*answer))
        return;

    const auto name = ReadLine("Введіть ім'я файлу для збереження атестата ключа: ");
    if (!name || name->empty()) {
        PrintError("Атестат ключа не збережено\n");
        return;
    }
    HostFile::WriteAll(*name, attestation, HostFile::Readers::Everyone);
    PrintSuccess("Атестат ключа успішно збережено у файл " + *name + "\n");
}

void Util::VerifyAttestate()
{
    const auto line = ReadLine("Введіть ім'я файлу атестата ключа або значення атестата ключа в шістнадцятеричному форматі:\n");
    if (!line || line->empty()) {
        PrintError("Атестат ключа не вказано\n");
        return;
    }
    // Taken as typed: blanks belong to the name or break the text.
    const std::vector<std::uint8_t> attestation =
        TextCase::Length(*line) < HexTextLength ? HostFile::Read(*line, AttestationFileLimit)
                                                 : Hex::HexStringToByteArray(*line);

    std::vector<std::uint8_t> id;
    const HsmCert cert = BaseHsm::VerifyKeyAttestate(attestation, id);
    PrintSuccess("\nАтестат ключа успішно перевірено:\n");
    Console::WriteLine("Приватний ключ, що відповідає відкритому ключу з ідентифікатором " + HexText(id) +
                       ", згенеровано та зберігається без можливості видобування у пристрої створення "
                       "кваліфікованого підпису");
    Console::Write("Тип пристрою:            ");
    Console::WriteLine(DeviceTypeName(cert.Type));
    Console::WriteLine("Серійний номер пристрою: " + std::to_string(cert.Serial) + "\n");
}
