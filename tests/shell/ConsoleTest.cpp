/*
 * Exercises the console side of the shell without a terminal: key presses are fed one at a time to
 * the command and password editors, and the text they echo is compared with what the screen should
 * receive. Further tables cover number parsing, line reading from a substituted standard input,
 * case mapping and UTF-8 encoding. The last tests fix the help lines and the offered commands for
 * the four states; the order of the offered words also decides what Tab completes to.
 */
#include <gtest/gtest.h>

#include "shell/LineEditor.h"
#include "shell/TextCase.h"
#include "shell/Util.h"
#include "tests/shell/StdinFrom.h"

#include <optional>

namespace {

// A typed character travels as Key::Other with its code point; the named keys carry 0 instead.
KeyPress Ch(char32_t c) { return {Key::Other, c}; }
const KeyPress Tab{Key::Tab, 0};
const KeyPress Enter{Key::Enter, 0};
const KeyPress Backspace{Key::Backspace, 0};
const KeyPress Escape{Key::Escape, 0};
// Key::Other with code point 0 stands for a key that yields no character, so the editors have to
// ignore it.
const KeyPress Arrow{Key::Other, 0};

// Adds no Enter: the caller appends the special keys it needs, and RunCommand ends the line.
std::vector<KeyPress> Typed(std::u32string_view text)
{
    std::vector<KeyPress> keys;
    for (char32_t c : text)
        keys.push_back(Ch(c));
    return keys;
}

struct EditorRun {
    std::string echo;
    std::string result;
};

// Feeds the keys in order and gathers what each one echoes. If they have not ended the line, an
// Enter is added, so the expected echo of a command ends in "\n" even where the case lists no
// Enter.
EditorRun RunCommand(const std::vector<std::string>& offered, const std::vector<KeyPress>& keys)
{
    CommandEditor editor(offered);
    EditorRun run;
    for (const auto& k : keys) {
        // A key left over after the end of the line would be a mistake in the case itself.
        EXPECT_FALSE(editor.Done());
        run.echo += editor.Feed(k);
    }
    if (!editor.Done())
        run.echo += editor.Feed(Enter);
    run.result = editor.Result();
    return run;
}

// Lets a case join typed text and special keys in one expression, as in Typed(U"hello") +
// std::vector{Escape}.
std::vector<KeyPress> operator+(std::vector<KeyPress> a, const std::vector<KeyPress>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(NumberReading, FollowsTheDecimalRules)
{
    // Blanks at both ends are dropped, one sign is allowed and leading zeros do not count towards
    // the range. A minus passes for zero alone: "-000" reads as 0 and "-1" fails. The largest
    // value is 4294967295; one more is refused, not wrapped to 0.
    struct Case {
        const char* line;
        bool ok;
        std::uint32_t value;
    } cases[] = {
        {"42", true, 42},          {" \t42 \r\n", true, 42},     {"+7", true, 7},
        {"-0", true, 0},           {"-000", true, 0},            {"0", true, 0},
        {"4294967295", true, 4294967295u},                       {"0004294967295", true, 4294967295u},
        {"\v\f9", true, 9},        {"-1", false, 0},             {"4294967296", false, 0},
        {"99999999999999999999", false, 0},                      {"1 000", false, 0},
        {"0x10", false, 0},        {"", false, 0},               {"   ", false, 0},
        {"+", false, 0},           {"-", false, 0},              {"+-1", false, 0},
        {"1.0", false, 0},         {"1,000", false, 0},          {"12a", false, 0},
        {"\xd9\xa3", false, 0},  // an Arabic-Indic digit is no decimal digit here
    };
    for (const auto& c : cases) {
        // Starts from a value no case expects, so a parser that left it untouched on failure would
        // show: a refused line must set it to 0.
        std::uint32_t value = 12345;
        EXPECT_EQ(Util::TryParseUInt32(c.line, value), c.ok) << '"' << c.line << '"';
        EXPECT_EQ(value, c.value) << '"' << c.line << '"';
    }
}

TEST(ReadLine, TakesTheLineAsTyped)
{
    // The line loses its "\n" and nothing else, so a carriage return and blanks stay. An empty
    // input gives no line at all, which is different from an empty line.
    struct Case {
        const char* name;
        std::string input;
        std::optional<std::string> line;  // none: the end of input
        std::string written;
    } cases[] = {
        {"a carriage return before the line break", "name\r\n", "name\r", "? "},
        {"blanks around", "  a b \t\n", "  a b \t", "? "},
        {"the first line only", "one\ntwo\n", "one", "? "},
        // The screen's line is ended when the input is.
        {"text ended by the end of input", "tail", "tail", "? \n"},
        {"the end of input at once", "", std::nullopt, "? \n"},
    };
    for (const auto& c : cases) {
        StdinFrom input(c.input);
        ::testing::internal::CaptureStdout();
        // The prompt goes to standard output, so the captured text begins with "? " in each case;
        // a line break follows it only when the input ended without one.
        const std::optional<std::string> line = Util::ReadLine("? ");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.written) << c.name;
        EXPECT_EQ(line, c.line) << c.name;
    }
}

TEST(CommandEditor, TabCompletesToTheFirstOfferedWordInEveryState)
{
    using S = Util::State;
    // Tab takes the first offered word that begins with the typed text and writes just the missing
    // letters. In NoRole "l" gives "ls", which is offered before "login" and "list"; in User "r"
    // gives "rm", but in SecurityOfficer, where "rm" is not offered, it gives "readlog". On an
    // empty line the first word of the state is completed.
    struct Case {
        S state;
        std::u32string typed;
        std::string echo;    // what Tab writes
        std::string result;  // the line after Enter
    } cases[] = {
        {S::NoKey, U"", "open", "open"},
        {S::NoKey, U"l", "ist", "list"},
        {S::NoKey, U"v", "pka", "vpka"},
        {S::NoKey, U"?", "", "?"},
        {S::NoKey, U"i", "", "i"},
        {S::NoRole, U"", "info", "info"},
        {S::NoRole, U"l", "s", "ls"},
        {S::NoRole, U"lo", "gin", "login"},
        {S::NoRole, U"logins", "o", "loginso"},
        {S::NoRole, U"LI", "st", "list"},
        {S::NoRole, U"c", "lose", "close"},
        {S::NoRole, U"ls ", "", "ls"},
        {S::User, U"r", "m", "rm"},
        {S::User, U"re", "adlog", "readlog"},
        {S::User, U"p", "asswd", "passwd"},
        {S::User, U"pk", "a", "pka"},
        {S::User, U"e", "xport", "export"},
        {S::User, U"f", "", "f"},
        {S::SecurityOfficer, U"f", "ormat", "format"},
        {S::SecurityOfficer, U"a", "ttempts", "attempts"},
        {S::SecurityOfficer, U"u", "nlock", "unlock"},
        {S::SecurityOfficer, U"r", "eadlog", "readlog"},
        {S::SecurityOfficer, U"i", "nfo", "info"},
        {S::SecurityOfficer, U"h", "elp", "help"},
    };
    for (const auto& c : cases) {
        const auto offered = Util::AllowedCommandsFor(c.state);
        const auto run = RunCommand(offered, Typed(c.typed) + std::vector<KeyPress>{Tab});
        // The typed letters stay on the screen as they were: "LI" and Tab show "LIst", while the
        // result is the lower-cased "list". The final "\n" comes from the Enter that RunCommand
        // adds.
        EXPECT_EQ(run.echo, TextCase::Encode(c.typed) + c.echo + "\n") << TextCase::Encode(c.typed);
        EXPECT_EQ(run.result, c.result) << TextCase::Encode(c.typed);
    }
}

TEST(CommandEditor, ASecondTabAfterACompletedWordAddsNothing)
{
    const auto offered = Util::AllowedCommandsFor(Util::State::NoRole);
    // The first Tab turns "lo" into "login". The second must not go on to "loginso", although that
    // word begins with the same letters.
    const auto run = RunCommand(offered, {Ch('l'), Ch('o'), Tab, Tab});
    EXPECT_EQ(run.echo, "login\n");
    EXPECT_EQ(run.result, "login");
}

TEST(CommandEditor, EditingKeys)
{
    const std::vector<std::string> offered = Util::AllowedCommandsFor(Util::State::NoKey);
    // Erasing one character writes "\b \b": step back, blank it out, step back again. Escape on
    // "hello" therefore writes it five times, and on an empty line nothing. The result is trimmed
    // and lower-cased, but blanks between words stay, as in "help me".
    struct Case {
        const char* name;
        std::vector<KeyPress> keys;
        std::string echo;
        std::string result;
    } cases[] = {
        {"escape erases each character", Typed(U"hello") + std::vector{Escape}, "hello\b \b\b \b\b \b\b \b\b \b\n", ""},
        {"escape on empty writes nothing", {Escape}, "\n", ""},
        {"backspace on empty writes nothing", {Backspace, Backspace}, "\n", ""},
        {"backspace drops one character", {Ch('a'), Ch('b'), Backspace, Ch('c')}, "ab\b \bc\n", "ac"},
        {"backspace drops a whole Cyrillic letter", {Ch(U'д'), Backspace}, "д\b \b\n", ""},
        {"arrows and control characters write nothing", {Arrow, Ch(0x01), Ch(0x1F), Ch(0x7F), Ch(0x85), Ch('x')}, "x\n", "x"},
        {"blanks only give the empty text", Typed(U"   "), "   \n", ""},
        {"capitals between blanks", Typed(U"  HELP "), "  HELP \n", "help"},
        {"Cyrillic is lower-cased", Typed(U"ДОВІДКА"), "ДОВІДКА\n", "довідка"},
        {"a word and another word", Typed(U"help me"), "help me\n", "help me"},
    };
    for (const auto& c : cases) {
        const auto run = RunCommand(offered, c.keys);
        EXPECT_EQ(run.echo, c.echo) << c.name;
        EXPECT_EQ(run.result, c.result) << c.name;
    }
}

TEST(PasswordEditor, MasksAndKeepsWhatIsTyped)
{
    // Unlike a command, a password is neither trimmed nor lower-cased, and Tab and Escape do
    // nothing. One star is written per character, not per byte: "пароль" takes 12 bytes in UTF-8
    // and shows six stars.
    struct Case {
        const char* name;
        std::vector<KeyPress> keys;
        std::string echo;
        std::string result;
    } cases[] = {
        {"empty", {}, "", ""},
        {"blanks kept", Typed(U" a b "), "*****", " a b "},
        {"backspace", {Ch('a'), Ch('b'), Backspace}, "**\b \b", "a"},
        {"backspace on empty writes nothing", {Backspace}, "", ""},
        {"tab, escape and arrows change nothing", {Ch('x'), Tab, Escape, Arrow, Ch(0x03)}, "*", "x"},
        {"Cyrillic", Typed(U"пароль"), "******", "пароль"},
    };
    for (const auto& c : cases) {
        PasswordEditor editor;
        std::string echo;
        for (const auto& k : c.keys)
            echo += editor.Feed(k);
        echo += editor.Feed(Enter);  // Enter itself writes nothing
        EXPECT_TRUE(editor.Done()) << c.name;
        EXPECT_EQ(echo, c.echo) << c.name;
        EXPECT_EQ(editor.Result().Text(), c.result) << c.name;
    }
}

TEST(PasswordEditor, AHundredCharactersAreReadWhole)
{
    PasswordEditor editor;
    std::string echo;
    // The digits 0 to 9 repeat ten times, each a single byte in UTF-8, so the size of the result
    // below equals the number of keys. A cap on the length would show both there and in the stars.
    for (int i = 0; i < 100; ++i)
        echo += editor.Feed(Ch(U'0' + static_cast<char32_t>(i % 10)));
    editor.Feed(Enter);
    EXPECT_EQ(echo, std::string(100, '*'));
    EXPECT_EQ(editor.Result().Text().size(), 100u);
}

TEST(TextCase, SimpleCaseMappingIsLocaleIndependent)
{
    // The Ukrainian letters need more than one fixed offset: А to Я lie 0x20 below their small
    // forms, Є and Ї 0x50 below, and Ґ just 1.
    struct Case {
        const char* in;
        const char* lower;
        const char* upper;
    } cases[] = {
        {"HeLP", "help", "HELP"},
        {"ТАК", "так", "ТАК"},
        {"Ні", "ні", "НІ"},
        {"ЇЖАК Ґанок Єнот", "їжак ґанок єнот", "ЇЖАК ҐАНОК ЄНОТ"},
        {"I", "i", "I"},               // no Turkish dotless i whatever the locale
        {"ß", "ß", "ß"},               // simple mapping: no expansion to SS
        {"abcdef0123", "abcdef0123", "ABCDEF0123"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TextCase::Lower(c.in), c.lower) << c.in;
        EXPECT_EQ(TextCase::Upper(c.in), c.upper) << c.in;
    }
}

TEST(TextCase, EncodesAndCountsCodePoints)
{
    // The fourth case covers UTF-8 sequences of one, two, three and four bytes: ten bytes in all
    // that must count as 4 characters.
    struct Case {
        std::u32string text;
        const char* utf8;
    } cases[] = {
        {U"", ""},
        {U"a", "a"},
        {U"Жовтий", "Жовтий"},
        {U"a\u00E9\u20AC\U0001F600", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        // No code point: one replacement character each.
        {std::u32string{U'x', char32_t{0xD800}, char32_t{0x110000}}, "x\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    // Length is taken from the encoded text and compared with the number of code points put in.
    // This holds for the replaced ones too: U'x' and two invalid values encode to seven bytes and
    // count as 3.
    for (const auto& c : cases) {
        EXPECT_EQ(TextCase::Encode(c.text), c.utf8) << c.utf8;
        EXPECT_EQ(TextCase::Length(c.utf8), c.text.size()) << c.utf8;
    }
    // Malformed bytes count as the characters they decode to.
    EXPECT_EQ(TextCase::Length("a\xFF\xD0"), TextCase::Decode("a\xFF\xD0").size());
}

TEST(Help, LinesOfEveryState)
{
    using S = Util::State;
    // Shared by the four lists as their last line and, unlike the others, carrying its own line
    // break. It covers both "help" and "?", so neither has a line of its own.
    const std::string hint = "? або help  - перелік доступних команд в поточному режимі та їх короткий опис\n";
    const std::vector<std::string> noKey = {
        "open        - відкрити КЕ ORVANTA",
        "list        - перелік підключених КЕ ORVANTA",
        "exit        - завершити програму",
        hint,
    };
    // The comparison covers wording, padding and order. The command "vpka" is offered in this
    // state but has no help line.
    EXPECT_EQ(Util::HelpLinesFor(S::NoKey), noKey);

    const std::vector<std::string> noRole = {
        "info        - інформація про відкритий КЕ ORVANTA",
        "ls          - перелік об'єктів та їх властивостей на КЕ ORVANTA",
        "login       - початок сесії Користувача",
        "loginso     - початок сесії Адміністратора безпеки",
        "close       - закрити відкритий КЕ ORVANTA",
        "list        - перелік підключених КЕ ORVANTA",
        "exit        - завершити програму",
        hint,
    };
    EXPECT_EQ(Util::HelpLinesFor(S::NoRole), noRole);

    // The lines for "passwd" and "logout" name the role that is logged in, so they differ from
    // those of the security officer below. "pka" is offered here without a help line.
    const std::vector<std::string> user = {
        "info        - інформація про відкритий КЕ ORVANTA",
        "ls          - перелік об'єктів та їх властивостей на КЕ ORVANTA",
        "rm          - видалення об'єкту з КЕ ORVANTA",
        "import      - імпорт з файлу в КЕ ORVANTA",
        "export      - експорт з КЕ ORVANTA",
        "passwd      - встановлення нового пароля Користувача",
        "readlog     - зчитування журналу подій",
        "logout      - завершення сесії Користувача",
        "close       - закрити відкритий КЕ ORVANTA",
        "list        - перелік підключених КЕ ORVANTA",
        "exit        - завершити програму",
        hint,
    };
    EXPECT_EQ(Util::HelpLinesFor(S::User), user);

    const std::vector<std::string> so = {
        "info        - інформація про відкритий КЕ ORVANTA",
        "ls          - перелік об'єктів та їх властивостей на КЕ ORVANTA",
        "passwd      - встановлення нового пароля Адміністратора безпеки",
        "format      - знищує всі дані Користувача та встановлює новий пароль Користувача",
        "unlock      - розблокування ролі Користувача",
        "attempts    - встановлення кількості неправильних спроб автентифікації до блокування Користувача",
        "readlog     - зчитування журналу подій",
        "logout      - завершення сесії Адміністратора безпеки",
        "close       - закрити відкритий КЕ ORVANTA",
        "list        - перелік підключених КЕ ORVANTA",
        "exit        - завершити програму",
        hint,
    };
    EXPECT_EQ(Util::HelpLinesFor(S::SecurityOfficer), so);
}

// The order is part of the contract, since Tab completes to the first match: putting "login"
// before "ls" would change what "l" gives.
TEST(OfferedCommands, ListsOfEveryState)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(Util::AllowedCommandsFor(Util::State::NoKey), (V{"open", "list", "vpka", "exit", "help", "?"}));
    EXPECT_EQ(Util::AllowedCommandsFor(Util::State::NoRole),
              (V{"info", "ls", "login", "loginso", "close", "list", "vpka", "exit", "help", "?"}));
    // Of the four states, this one alone offers "rm", "import", "export" and "pka". "passwd" comes
    // before "pka", so "p" completes to the former.
    EXPECT_EQ(Util::AllowedCommandsFor(Util::State::User),
              (V{"info", "ls", "rm", "import", "export", "passwd", "readlog", "logout", "pka", "close", "list",
                 "vpka", "exit", "help", "?"}));
    // "format", "unlock" and "attempts" belong to this state alone.
    EXPECT_EQ(Util::AllowedCommandsFor(Util::State::SecurityOfficer),
              (V{"info", "ls", "passwd", "format", "unlock", "attempts", "readlog", "logout", "close", "list",
                 "vpka", "exit", "help", "?"}));
}
