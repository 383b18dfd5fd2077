// The commands offered for completion and the help of each state.
#include "shell/Console.h"
#include "shell/Util.h"

namespace {

// Pads the word to 12 characters before the dash, so the descriptions line up. "info" gets eight
// blanks; "? або help" is 10 characters in 13 bytes and gets two. A word of 12 or more characters
// is not cut and gets no blank.
std::string HelpLine(std::string_view word, std::string_view text)
{
    std::string line(word);
    // The first column is ASCII (or "? або help"), padded in characters.
    std::size_t chars = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts
    // characters.
    for (unsigned char c : word)
        if ((c & 0xC0) != 0x80)
            ++chars;
    if (chars < 12)
        line.append(12 - chars, ' ');
    line += "- ";
    line += text;
    return line;
}

}  // namespace

// The words follow the state: "open" is offered only without a key, "close" only with one, and the
// middle group depends on the role. This list and HelpLinesFor are separate, so a new command has
// to be added to each one that should show it.
std::vector<std::string> Util::AllowedCommandsFor(State state)
{
    std::vector<std::string> words;
    if (state == State::NoKey) {
        words = {"open"};
    } else {
        words = {"info", "ls"};
        // The final else takes whatever state is neither of the two roles nor NoKey, which is why
        // only there the logins are offered.
        if (state == State::User)
            words.insert(words.end(), {"rm", "import", "export", "passwd", "readlog", "logout", "pka"});
        else if (state == State::SecurityOfficer)
            words.insert(words.end(), {"passwd", "format", "unlock", "attempts", "readlog", "logout"});
        else
            words.insert(words.end(), {"login", "loginso"});
        words.push_back("close");
    }
    // These need neither an open key nor a session, so they are added in each state.
    words.insert(words.end(), {"list", "vpka", "exit", "help", "?"});
    return words;
}

std::vector<std::string> Util::GetAllowedCommands()
{
    // The state is asked for on each call and no list is kept, so the offer changes as soon as a
    // key is opened or a role logs in.
    return AllowedCommandsFor(CurrentState());
}

std::vector<std::string> Util::HelpLinesFor(State state)
{
    // These four lines are the same in several states, so they are built once and placed where
    // each state's order wants them.
    const std::string info = HelpLine("info", "інформація про відкритий КЕ ORVANTA");
    const std::string ls = HelpLine("ls", "перелік об'єктів та їх властивостей на КЕ ORVANTA");
    const std::string readlog = HelpLine("readlog", "зчитування журналу подій");
    const std::string close = HelpLine("close", "закрити відкритий КЕ ORVANTA");
    std::vector<std::string> lines;
    // There is no default: a state without a case leaves lines empty, and only the three common
    // lines at the end are returned.
    switch (state) {
    case State::NoKey:
        lines = {HelpLine("open", "відкрити КЕ ORVANTA")};
        break;
    case State::NoRole:
        lines = {info, ls, HelpLine("login", "початок сесії Користувача"),
                 HelpLine("loginso", "початок сесії Адміністратора безпеки"), close};
        break;
    case State::User:
        lines = {info,
                 ls,
                 HelpLine("rm", "видалення об'єкту з КЕ ORVANTA"),
                 HelpLine("import", "імпорт з файлу в КЕ ORVANTA"),
                 HelpLine("export", "експорт з КЕ ORVANTA"),
                 HelpLine("passwd", "встановлення нового пароля Користувача"),
                 readlog,
                 HelpLine("logout", "завершення сесії Користувача"),
                 close};
        break;
    case State::SecurityOfficer:
        lines = {info,
                 ls,
                 HelpLine("passwd", "встановлення нового пароля Адміністратора безпеки"),
                 HelpLine("format", "знищує всі дані Користувача та встановлює новий пароль Користувача"),
                 HelpLine("unlock", "розблокування ролі Користувача"),
                 HelpLine("attempts",
                          "встановлення кількості неправильних спроб автентифікації до блокування Користувача"),
                 readlog,
                 HelpLine("logout", "завершення сесії Адміністратора безпеки"),
                 close};
        break;
    }
    lines.push_back(HelpLine("list", "перелік підключених КЕ ORVANTA"));
    lines.push_back(HelpLine("exit", "завершити програму"));
    // The line break inside the text comes on top of the one WriteLine adds, which leaves an empty
    // line after the help.
    lines.push_back(HelpLine("? або help", "перелік доступних команд в поточному режимі та їх короткий опис\n"));
    return lines;
}

void Util::Help()
{
    for (const auto& line : HelpLinesFor(CurrentState()))
        Console::WriteLine(line);
}
