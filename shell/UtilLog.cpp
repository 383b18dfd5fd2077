// The command "readlog": the key's event log as a table.
#include <chrono>
#include <cstdio>

#include "shell/Console.h"
#include "shell/TextCase.h"
#include "shell/Util.h"

namespace {

constexpr std::uint8_t NoParameter = 255;
constexpr std::uint32_t NoKey = 0xFFFFFFFF;

// Columns are counted in characters; a longer text is never cut.
std::string PadRight(std::string text, std::size_t width)
{
    const std::size_t length = TextCase::Length(text);
    if (length < width)
        text.append(width - length, ' ');
    return text;
}

std::string PadLeft(const std::string& text, std::size_t width)
{
    const std::size_t length = TextCase::Length(text);
    return length < width ? std::string(width - length, ' ') + text : text;
}

// "yyyy-MM-dd HH:mm:ss" of the UTC time itself: no time zone is consulted.
std::string FormatUtc(std::chrono::sys_seconds time)
{
    using namespace std::chrono;
    const sys_days day = floor<days>(time);
    const year_month_day date(day);
    const hh_mm_ss<seconds> clock(time - day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

std::string Hex(std::uint32_t value, int digits)
{
    char text[9];
    std::snprintf(text, sizeof text, "%0*X", digits, static_cast<unsigned>(value));
    return text;
}

// The operations that create or remove a key show the page they touched.
bool ShowsPage(std::int32_t opcode)
{
    for (HsmCommand shown :
         {HsmCommand::GenerateKey, HsmCommand::ImportKey, HsmCommand::ErasePage, HsmCommand::CopyKey})
        if (opcode == static_cast<std::int32_t>(shown))
            return true;
    return false;
}

}  // namespace

void Util::PrintLogHeader()
{
    Console::WriteLine(PadRight("N", 8) + PadRight("Дата       Час", 20) +
                       "Операція Параметр Сторінка Ід.ключа ");
}

void Util::PrintLogInfo(LogRecord record)
{
    std::string row = PadLeft(std::to_string(record.Number), 6) + ": " + FormatUtc(record.Time) + " " +
                      PadRight(record.Operation, 9);
    row += record.Parameter == NoParameter ? std::string(8, ' ') : PadLeft(Hex(record.Parameter, 2), 8);
    row += ShowsPage(record.Opcode) ? PadLeft(std::to_string(record.Page), 8) : std::string(8, ' ');
    if (record.KeyId != NoKey)
        row += PadLeft(Hex(record.KeyId, 8), 9);
    Console::WriteLine(row);
}

void Util::ReadLog()
{
    if (!Hsm) {
        PrintError("Помилка: КЕ ORVANTA не відкрито\n");
        return;
    }
    PrintLogHeader();
    // The whole log first: a failure on a later entry prints no row.
    const std::vector<LogRecord> records = Hsm->ReadLog();
    for (const LogRecord& record : records)
        PrintLogInfo(record);
    Console::WriteLine("");
}
