// The object table: "ls".
#include "shell/Console.h"
#include "shell/KeyText.h"
#include "shell/TableCell.h"
#include "shell/Util.h"

namespace {

// Each text is five characters wide, blanks included, because the row appends it without padding.
// A new text must keep that width or the columns after it shift. An unlisted type is shown as
// data.
const char* TypeText(HsmFileType type)
{
    switch (type) {
    case HsmFileType::Key:
        return "ключ ";
    case HsmFileType::PublicKey:
        return "пуб.к";
    case HsmFileType::Certificate:
        return "серт ";
    default:
        return "дані ";
    }
}

// Access marker, then for keys e, d, h and, on the models with a button, b
// and s.
std::string Attributes(const HsmFileInfo& record)
{
    // The star marks an object that is not public. The marker takes two characters, so the letters
    // of keys start in the same place either way.
    std::string text = record.IsPublic ? "  " : "* ";
    if (record.Type != HsmFileType::Key)
        return text;
    // Each flag keeps its own position, with a blank when it is not set, so a letter can be read
    // by its column.
    const HsmKeyFlags& f = record.Flags;
    text += f.Exportable ? 'e' : ' ';
    text += f.KeyAgreement ? 'd' : ' ';
    text += f.Flag7 ? 'h' : ' ';
    // With no key open the model counts as 0 and the button letters are left out.
    const std::uint32_t model = Util::Hsm ? Util::Hsm->Model : 0;
    if (model == 3000 || model == 4000) {
        // ButtonEachSign sets both letters: it alone gives "bs", ButtonToSign alone gives "b" and
        // a blank. The text then reaches seven characters, within the nine of its cell.
        text += f.ButtonToSign || f.ButtonEachSign ? 'b' : ' ';
        text += f.ButtonEachSign ? 's' : ' ';
    }
    return text;
}

// The first 24 digits of a key's, public key's or certificate's identifier
// and "..". A shorter identifier is shown whole, then "..".
std::string IdCell(const HsmFileInfo& record)
{
    const bool shown = record.Type == HsmFileType::Key || record.Type == HsmFileType::PublicKey ||
                       record.Type == HsmFileType::Certificate;
    // Without this an object that has no identifier would show a bare "..".
    if (!shown || record.Id.empty())
        return {};
    return record.Id.substr(0, 24) + "..";
}

}  // namespace

// Returns the rows it has printed, which lets Rm turn a typed number back into an object. Without
// an open key the result is empty, the same as for a key with no objects.
std::vector<HsmFileInfo> Util::Ls()
{
    if (!Hsm) {
        PrintError("Помилка: КЕ ORVANTA не відкрито\n");
        return {};
    }
    PrintFileInfoHeader();
    // An error of the listing ends the command here: no rows, no empty line.
    std::vector<HsmFileInfo> list = Hsm->ListFiles();
    for (std::size_t i = 0; i < list.size(); ++i)
        PrintFileInfo(static_cast<std::int32_t>(i), list[i]);
    Console::WriteLine("");
    return list;
}

// The widths repeat those of PrintFileInfo and have to change together with them. "ID" takes four
// characters for a two-digit number and ": ", and the unpadded text covers the five of the type
// and the nine of the attributes.
void Util::PrintFileInfoHeader()
{
    Console::WriteLine(TableCell::Fill("ID", 4) + TableCell::Fill("Назва", 33) + "Тип  Атрибути " +
                       TableCell::Fill("Розмір/параметри", 20) + TableCell::Fill("Ідентифікатор ключа", 27) +
                       TableCell::Fill("Додаток", 16));
}

void Util::PrintFileInfo(std::int32_t position, HsmFileInfo record)
{
    std::string number = std::to_string(static_cast<std::int64_t>(position) + 1);
    if (number.size() < 2)
        number.insert(0, 2 - number.size(), ' ');
    Console::WriteLine(number + ": " + TableCell::Fill(KeyText::Shown(record.Label), 33) + TypeText(record.Type) +
                       TableCell::Fill(Attributes(record), 9) + TableCell::Fill(ParametersToString(record), 20) +
                       TableCell::Fill(IdCell(record), 27) + TableCell::Fill(KeyText::Shown(record.Application), 16));
}

std::string Util::ParametersToString(HsmFileInfo record)
{
    const std::string size = std::to_string(record.Size);
    // Symmetric keys count their size in bytes; shown in bits, in 32 bits.
    const std::string bits = std::to_string(static_cast<std::uint32_t>(record.Size * 8u));
    if (record.Type != HsmFileType::Key)
        return size + " байт";
    // The meaning of Size depends on the mechanism. RSA sizes are printed as bits unchanged, so
    // 2048 stays 2048, while 32 bytes of an AES key become "AES-256". The curve mechanisms print
    // the curve from Parameter and no size.
    switch (static_cast<std::int32_t>(record.Mechanism)) {
    case 1:
        return "ECDSA, ЕК " + CurveToString(record.Parameter);
    case 3:
    case 4:
    case 5:
    case 6:
        return "ДСТУ 4145, ЕК " + CurveToString(record.Parameter);
    case 7:
        return "RSA, " + size + " біт";
    case 8:
        return "RSA (CRT), " + size + " біт";
    case 11:
        return "AES-" + bits;
    case 12:
        return "Калина-128/" + bits;
    case 13:
        return "Калина-256/" + bits;
    case 14:
        return "Калина-512/" + bits;
    case 15:
        return "ДСТУ ГОСТ 28147";
    default:
        return "невідомий";
    }
}

// A code with no case, such as 37, gives the word for unknown instead of an error, so one
// unfamiliar key does not stop the whole table.
std::string Util::CurveToString(std::uint16_t curve)
{
    switch (curve) {
    case 4:
        return "P256";
    case 8:
        return "P384";
    case 16:
        return "P521";
    case 32:
        return "M233";
    case 33:
        return "M257";
    case 34:
        return "M307";
    case 35:
        return "M367";
    case 36:
        return "M431";
    case 40:
        return "K233";
    case 41:
        return "B233";
    case 42:
        return "K283";
    case 43:
        return "B283";
    case 44:
        return "K409";
    case 45:
        return "B409";
    case 46:
        return "K571";
    case 47:
        return "B571";
    default:
        return "невідомо";
    }
}
