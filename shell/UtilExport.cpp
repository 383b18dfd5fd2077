// "export": data and certificates to files, keys to the same or another key.
#include "shell/Console.h"
#include "shell/HostFile.h"
#include "shell/KeyText.h"
#include "shell/SecretText.h"
#include "shell/Util.h"

#include <string_view>

namespace {

const char* const KeyInputEnded = "\nПомилка: введення завершено, ключ не експортовано\n";

// The key a copy goes to when it is not the open key: made for the command
// and closed on every way out of it.
class SecondKey {
public:
    SecondKey() = default;
    ~SecondKey() { Close(); }
    SecondKey(const SecondKey&) = delete;
    SecondKey& operator=(const SecondKey&) = delete;

    // Uses the shared PC/SC context without a test: the command loop has set it up before it calls
    // a handler.
    void Open(std::uint32_t serial)
    {
        key_ = std::make_unique<OrvantaToken>(Util::Context->Handle(), std::string(Util::ReaderPrefix), serial);
    }
    OrvantaToken* Get() const { return key_.get(); }
    // Also runs from the destructor when no second key was opened or it is already closed, so
    // CloseKey has to accept an empty pointer.
    void Close() noexcept { Util::CloseKey(key_); }

private:
    std::unique_ptr<OrvantaToken> key_;
};

void ExportToFile(const HsmFileInfo& record, std::uint32_t row)
{
    const std::vector<std::uint8_t> data = Util::Hsm->ReadFile(record);
    std::string name =
        Util::ReadLine("Введіть шлях та ім'я файлу для збереження (по замовчанню - ID файлу): ").value_or("");
    if (name.empty())
        name = std::to_string(row);
    HostFile::WriteAll(name, data, record.IsPublic ? HostFile::Readers::Everyone : HostFile::Readers::Owner);
    Util::PrintSuccess("Об'єкт ID:" + std::to_string(row) + ", назва: " + KeyText::Shown(record.Label) +
                       " збережено у файл " + name + "\n");
}

void CopyKey(const HsmFileInfo& record)
{
    Util::ListTokens();
    const std::optional<std::uint32_t> serial = Util::ChooseToken(Util::ReadLine("Введіть порядковий або серійний номер ЕК, на котрий буде збережено особистий ключ: "));
    if (!serial) {
        Util::PrintError("Помилка: ваказано неприпустимий порядковий або серійний номер ЕК\n");
        return;
    }

    SecondKey second;
    OrvantaToken* destination = Util::Hsm.get();
    // The open key takes the copy in its present login state.
    if (*serial != Util::Hsm->SerialNumber) {
        Console::Write("Введіть пароль Користувача КЕ ORVANTA " + std::to_string(*serial) + ": ");
        const std::optional<SecretText> password = Util::ReadPassword();
        if (!password) {
            Util::PrintError(KeyInputEnded);
            return;
        }
        second.Open(*serial);
        second.Get()->OpenSession(true, false);
        second.Get()->Login(password->Text());
        destination = second.Get();
    }

    if (BaseHsm::GetFreeSpace(destination->GetMemoryMap()) < 2040) {
        second.Close();
        Util::PrintError("\nПомилка: на КЕ призначення недостатньо вільного місця\n");
        return;
    }
    HsmFileInfo copy = record;
    copy.Label = Util::ReadLine("\nВведіть нову назву ключа: ").value_or("");
    copy.Flags = Util::GetAttributes(static_cast<std::int32_t>(record.Mechanism));

    const std::vector<std::uint8_t> blob = Util::Hsm->ExportKey(record);
    destination->ImportKey(copy, blob);
    second.Close();
    Util::PrintSuccess("Ключ успішно експортовано\n");
}

}  // namespace

HsmKeyFlags Util::GetAttributes(std::int32_t mechanism)
{
    const char* question = nullptr;
    std::string_view letters;
    switch (mechanism) {
    case 1:
    case 3:
    case 4:
    case 5:
    case 6:
        question = "Введіть артибути ключа (e - експортуємий, d - дозволено узгодження ключів, b - для підпису "
                   "потрібне використання кнопки, s - використання кнопки для кожного підпису): ";
        letters = "edbs";
        break;
    case 7:
    case 8:
        question = "Введіть артибути ключа (e - експортуємий, b - для підпису потрібне використання кнопки, s - "
                   "використання кнопки для кожного підпису): ";
        letters = "ebs";
        break;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
        question = "Введіть артибути ключа (e - експортуємий): ";
        letters = "e";
        break;
    default:
        return HsmKeyFlags{};
    }
    HsmKeyFlags flags;
    // Anywhere in the line, as typed; any other character is passed over.
    // No letter at the end of input.
    for (char c : ReadLine(question).value_or("")) {
        if (letters.find(c) == std::string_view::npos)
            continue;
        switch (c) {
        case 'e':
            flags.Exportable = true;
            break;
        case 'd':
            flags.KeyAgreement = true;
            break;
        case 's':
            flags.ButtonEachSign = true;
            flags.ButtonToSign = true;
            break;
        case 'b':
            flags.ButtonToSign = true;
            break;
        }
    }
    return flags;
}

// Shows the object table, takes a row number and routes by type: certificates and data objects go
// to a file, anything else must be marked exportable and goes to CopyKey.
void Util::Export()
{
    if (!Hsm) {
        PrintError("Помилка: КЕ ORVANTA не відкрито\n");
        return;
    }
    // Holds the records in the order printed, so row n is list[n - 1].
    const std::vector<HsmFileInfo> list = Ls();
    std::uint32_t row = 0;
    for (;;) {
        const std::optional<std::string> line = ReadLine("\nВведіть ID об'єкту для експорту: ");
        if (!line) {
            // Nothing more will be typed: end rather than ask without end.
            PrintError("\nПомилка: введення завершено, об'єкт не експортовано\n");
            return;
        }
        if (TryParseUInt32(*line, row))
            break;
    }
    // The parser accepts 0, but rows start at 1, so it is refused together with numbers past the
    // end.
    if (row == 0 || row > list.size()) {
        PrintError("Помилка: об'єкт з заданим ідентифікатором не знайдено\n");
        return;
    }
    const HsmFileInfo& record = list[row - 1];
    if (record.Type == HsmFileType::Certificate || record.Type == HsmFileType::Data) {
        ExportToFile(record, row);
        return;
    }
    // Tested before CopyKey, so a key that may not leave causes no scan and no password question.
    if (!record.Flags.Exportable) {
        PrintError("Помилка: операцію заборонено\n");
        return;
    }
    CopyKey(record);
}
