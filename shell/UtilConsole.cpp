// Console conventions shared by every command: coloured lines, masked entry,
// the command line editor and number reading.
#include "shell/Console.h"
#include "shell/LineEditor.h"
#include "shell/TextCase.h"
#include "shell/Util.h"

void Util::PrintSuccess(std::string_view text)
{
    Console::SetColor(Console::Color::Green);
    Console::WriteLine(text);
    Console::ResetColor();
}

void Util::PrintError(std::string_view text)
{
    Console::SetColor(Console::Color::Red);
    Console::WriteLine(text);
    Console::ResetColor();
}

std::optional<SecretText> Util::ReadPassword()
{
    Console::KeyReader keys;
    PasswordEditor editor;
    try {
        while (!editor.Done())
            Console::Write(editor.Feed(keys.Read()));
    } catch (const ConsoleInputEnded&) {
        return std::nullopt;
    }
    return editor.Result();
}

// Lets ConsoleInputEnded pass through, unlike ReadPassword; the command loop catches it and ends.
std::string Util::GetCommandWithCompletion(const std::vector<std::string>& offered)
{
    Console::KeyReader keys;
    CommandEditor editor(offered);
    while (!editor.Done())
        Console::Write(editor.Feed(keys.Read()));
    return editor.Result();
}

std::optional<std::string> Util::ReadLine(std::string_view prompt)
{
    return Console::ReadLine(prompt);
}

bool Util::TryParseUInt32(std::string_view line, std::uint32_t& value)
{
    // Set first, so that each failing return below leaves zero behind.
    value = 0;
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::size_t i = 0, end = line.size();
    while (i < end && isSpace(line[i]))
        ++i;
    while (end > i && isSpace(line[end - 1]))
        --end;
    bool negative = false;
    if (i < end && (line[i] == '+' || line[i] == '-')) {
        negative = line[i] == '-';
        ++i;
    }
    // Catches a blank line as well as a sign with nothing after it.
    if (i == end)
        return false;
    std::uint64_t v = 0;
    for (; i < end; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return false;
        v = v * 10 + static_cast<std::uint64_t>(line[i] - '0');
        // Tested after each digit, so v is below 2^32 before the next multiplication and cannot
        // overflow 64 bits: 4294967295 passes, 4294967296 fails.
        if (v > 0xFFFFFFFFu)
            return false;
    }
    // "-0" is accepted as 0, "-5" is refused.
    if (negative && v != 0)
        return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}
