// "export" against two simulated keys: objects written to files byte for
// byte, keys copied onto the open key and onto a second key that is opened,
// logged in to and closed again by the command, every refusal on the way,
// and cards pulled in the middle of a copy.
#include <gtest/gtest.h>

#include "tests/certs/TestCertificates.h"
#include "tests/e2e/OrvantaSession.h"
#include "tests/e2e/ReaderHold.h"
#include "tests/e2e/UtilityTest.h"

#include "token/Hex.h"
#include "token/HsmException.h"
#include "tests/support/FileText.h"
#include "tests/support/PrivateMounts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

using namespace testenv;

namespace {

constexpr std::uint32_t First = 1234567;
constexpr std::uint32_t Second = 7654321;
constexpr char User[] = "12345678";

const std::string Prompt = "1234567[K]> ";
const std::string RowQuestion = "\r\nВведіть ID об'єкту для експорту: ";
const std::string FileQuestion = "Введіть шлях та ім'я файлу для збереження (по замовчанню - ID файлу): ";
const std::string DestinationQuestion =
    "Введіть порядковий або серійний номер ЕК, на котрий буде збережено особистий ключ: ";
const std::string NameQuestion = "\r\nВведіть нову назву ключа: ";
const std::string EcdsaQuestion = "Введіть артибути ключа (e - експортуємий, d - дозволено узгодження ключів, b - для "
                                  "підпису потрібне використання кнопки, s - використання кнопки для кожного підпису): ";
const std::string Exported = Green("Ключ успішно експортовано\n");
const std::string Forbidden = Red("Помилка: операцію заборонено\n");
const std::string BadDestination = Red("Помилка: ваказано неприпустимий порядковий або серійний номер ЕК\n");
const std::string NoSpace = Red("\nПомилка: на КЕ призначення недостатньо вільного місця\n");
const std::string NoRow = Red("Помилка: об'єкт з заданим ідентифікатором не знайдено\n");
const std::string TwoKeys = "\r\nПідключені КЕ ORVANTA:\r\n1: ORVANTA 2000, серійний номер 1234567\r\n"
                            "2: ORVANTA 1000, серійний номер 7654321\r\n\r\n";

// The questions of "import" that the file tests answer.
const std::string ImportQuestion = "Введіть ім'я файлу для імпорту: ";
const std::string ImportNameQuestion = "Введіть назву об'єкту: ";
const std::string ImportApplicationQuestion = "Введіть назву додатку (не обов'язково): ";
const std::string ImportAccessQuestion = "Доступ без автетифікації (yes/no, по замовчанню - no): ";
const std::string Imported = Green("\nФайл успішно імпортовано\n");

std::string PasswordQuestion(std::uint32_t serial)
{
    return "Введіть пароль Користувача КЕ ORVANTA " + std::to_string(serial) + ": ";
}

std::string Stars(std::size_t n)
{
    return std::string(n, '*');
}

// Filled with blanks to width characters (code points), never cut.
std::string Cell(const std::string& text, std::size_t width)
{
    const auto chars = static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    return text + std::string(width > chars ? width - chars : 0, ' ');
}

// The first key: an exportable ECDSA key with its public-key object and a
// key that may not leave. With the user logged in its rows are 1 the
// public key (page 40), 2 "Вхід" (page 1), 3 "Підпис" (page 0).
const std::vector<std::string> FirstKeyObjects = {"--model", "2000", "--key",
                                                  "0:1,flags=0x10,label=Підпис,app=demo,pub=40", "--key",
                                                  "1:1,label=Вхід"};

std::vector<int> Opcodes(const std::vector<LoggedApdu>& logged)
{
    std::vector<int> ops;
    for (const auto& x : logged)
        if (x.command.size() >= 2)
            ops.push_back(x.command[1]);
    return ops;
}

// The opcodes appear in this order, others between them.
bool InOrder(const std::vector<int>& ops, const std::vector<int>& wanted)
{
    auto at = ops.begin();
    for (int op : wanted) {
        at = std::find(at, ops.end(), op);
        if (at == ops.end())
            return false;
        ++at;
    }
    return true;
}

class Export : public e2e::UtilityTest {
protected:
    // The keys attached; the utility, run in the test's folder, with the
    // first key open and the user logged in.
    void StartKeys(std::vector<std::string> firstServe = {},
                   std::optional<SimKey> second = SimKey{Second, {"--model", "1000"}, {}})
    {
        Env().AddKey(PcscdEnv::Prefixed("1"), SimKey{First, FirstKeyObjects, std::move(firstServe)});
        if (second)
            Env().AddKey(PcscdEnv::Prefixed("2"), *second);
        Start();
        WorkIn(Env().Dir());
        session_ = std::make_unique<OrvantaSession>();
        std::string out = Run("open");
        if (second)
            out = Run("1");
        ASSERT_TRUE(out.ends_with("1234567[ ]> ")) << PtyProcess::Printable(out);
        ASSERT_TRUE(Run("login").ends_with(": "));
        ASSERT_TRUE(Run(User).ends_with(Prompt));
    }

    std::string Run(std::string_view line) { return session_->Run(line); }

    // "export" with the row typed; what follows the row number's echo.
    std::string ExportRow(const std::string& row)
    {
        const std::string out = Run("export");
        EXPECT_TRUE(out.starts_with("export\r\nID  ")) << PtyProcess::Printable(out);
        EXPECT_TRUE(out.ends_with(RowQuestion)) << PtyProcess::Printable(out);
        const std::string answer = Run(row);
        EXPECT_TRUE(answer.starts_with(row + "\r\n")) << PtyProcess::Printable(answer);
        return answer.substr(row.size() + 2);
    }

    // The key "Підпис" chosen and the destination typed.
    std::string ExportSigningKeyTo(const std::string& destination, const std::string& keyList = TwoKeys)
    {
        EXPECT_EQ(ExportRow("3"), keyList + DestinationQuestion);
        return Run(destination);
    }

    // The objects the user sees on a key, read through the library.
    std::vector<HsmFileInfo> Listed(std::uint32_t serial)
    {
        auto token = Open(serial);
        token->OpenSession(true, false);
        token->Login(User);
        auto list = token->ListFiles();
        token->Logout();
        token->CloseSession();
        return list;
    }

    HsmFileInfo Find(std::uint32_t serial, const std::string& label, HsmFileType type = HsmFileType::Key)
    {
        for (const HsmFileInfo& info : Listed(serial))
            if (info.Label == label && info.Type == type)
                return info;
        ADD_FAILURE() << "no object " << label << " on " << serial;
        return {};
    }

    // Nobody holds a connection to the reader's card any more.
    void ExpectReleased(std::size_t reader)
    {
        const LONG rc = e2e::TryExclusive(Env().ReaderName(reader));
        EXPECT_EQ(rc, SCARD_S_SUCCESS) << Env().ReaderName(reader) << " is still held: " << pcsc_stringify_error(rc);
    }

    // Imports a file of the test's folder: as data under a name, or as a
    // certificate with the access question alone.
    void Import(const std::string& name, const Bytes& bytes, const std::string& label, bool isPublic = false)
    {
        std::ofstream(name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ASSERT_EQ(Run("import"), "import\r\n" + ImportQuestion);
        if (label.empty()) {
            ASSERT_EQ(Run(name), name + "\r\n" + ImportAccessQuestion);
        } else {
            ASSERT_EQ(Run(name), name + "\r\n" + ImportNameQuestion);
            ASSERT_EQ(Run(label), label + "\r\n" + ImportApplicationQuestion);
            ASSERT_EQ(Run(""), "\r\n" + ImportAccessQuestion);
        }
        const std::string access = isPublic ? "y" : "n";
        ASSERT_EQ(Run(access), access + "\r\n" + Imported + Prompt);
    }
};

TEST_F(Export, DataAndCertificatesAreWrittenByteForByte)
{
    StartKeys({}, std::nullopt);
    Bytes big(5000);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    const Bytes der = testcerts::TestCertificate::WithSubjectKeyId(testcerts::IdOf(20)).Der();
    const std::string certLabel =
        Hex::ByteArrayToHexString(testcerts::IdOf(20), 0, 20).substr(0, 32);
    const Bytes notes = {'a', 0, 'b', '\n'};
    Import("big.bin", big, "big");
    Import("cert.der", der, "");
    Import("notes.bin", notes, "notes");
    // Rows: 1 big, 2 the certificate, 3 notes, 4 the public key, 5 "Вхід", 6 "Підпис".

    EXPECT_EQ(ExportRow("1"), FileQuestion);
    EXPECT_EQ(Run("big.out"), "big.out\r\n" + Green("Об'єкт ID:1, назва: big збережено у файл big.out\n") + Prompt);
    EXPECT_EQ(FileBytes("big.out"), big);

    // An existing file is replaced whole.
    std::ofstream("cert.out") << std::string(9000, 'x');
    EXPECT_EQ(ExportRow("2"), FileQuestion);
    EXPECT_EQ(Run("cert.out"),
              "cert.out\r\n" + Green("Об'єкт ID:2, назва: " + certLabel + " збережено у файл cert.out\n") + Prompt);
    EXPECT_EQ(FileBytes("cert.out"), der);

    // The default name is the row number, as a number.
    EXPECT_EQ(ExportRow("+3"), FileQuestion);
    EXPECT_EQ(Run(""), "\r\n" + Green("Об'єкт ID:3, назва: notes збережено у файл 3\n") + Prompt);
    EXPECT_EQ(FileBytes("3"), notes);

    const std::string absolute = Env().Dir() + "/absolute.out";
    EXPECT_EQ(ExportRow("3"), FileQuestion);
    EXPECT_EQ(Run(absolute),
              absolute + "\r\n" + Green("Об'єкт ID:3, назва: notes збережено у файл " + absolute + "\n") + Prompt);
    EXPECT_EQ(FileBytes(absolute), notes);

    EXPECT_EQ(ExportRow("3"), FileQuestion);
    EXPECT_EQ(Run("missing/notes"),
              "missing/notes\r\n" + Red("\nCannot write file 'missing/notes': No such file or directory\n") + Prompt);
    EXPECT_FALSE(std::filesystem::exists("missing"));
}

// The file is written whole beside the old one and renamed over it, or the
// old one stays as it was.
TEST_F(Export, AFileIsReplacedWholeOrNotAtAll)
{
    const mode_t umask = ::umask(022);
    StartKeys({}, std::nullopt);
    Import("private.bin", Bytes(6000, 0x50), "private");
    Import("public.bin", Bytes{'p', 'u', 'b'}, "public", true);
    // Rows: 1 "private", 2 "public".
    const auto saved = [&](const std::string& row, const std::string& name, const std::string& label) {
        EXPECT_EQ(ExportRow(row), FileQuestion);
        EXPECT_EQ(Run(name), name + "\r\n" +
                                 Green("Об'єкт ID:" + row + ", назва: " + label + " збережено у файл " + name + "\n") +
                                 Prompt);
    };
    const auto failed = [&](const std::string& row, const std::string& name, const std::string& reason) {
        EXPECT_EQ(ExportRow(row), FileQuestion);
        EXPECT_EQ(Run(name), name + "\r\n" + Red("\nCannot write file '" + name + "': " + reason + "\n") + Prompt);
    };
    const auto mode = [](const std::string& name) {
        return static_cast<unsigned>(std::filesystem::status(name).permissions()) & 0777u;
    };

    // Who may read the file follows the object alone, new or replaced.
    saved("1", "private.out", "private");
    saved("2", "public.out", "public");
    EXPECT_EQ(mode("private.out"), 0600u);
    EXPECT_EQ(mode("public.out"), 0644u);
    saved("2", "private.out", "public");
    saved("1", "public.out", "private");
    EXPECT_EQ(mode("private.out"), 0644u);
    EXPECT_EQ(mode("public.out"), 0600u);
    EXPECT_EQ(FileBytes("public.out"), Bytes(6000, 0x50));

    // Through a symbolic link to the file it names; the link stays.
    std::ofstream("target.out") << "old";
    std::filesystem::create_symlink("target.out", "link.out");
    saved("2", "link.out", "public");
    EXPECT_EQ(FileText("target.out"), "pub");
    EXPECT_TRUE(std::filesystem::is_symlink("link.out"));

    // A FIFO is no file to replace: nothing waits on it, nothing takes its place.
    ASSERT_EQ(::mkfifo("fifo.out", 0600), 0);
    failed("2", "fifo.out", "Invalid argument");
    EXPECT_TRUE(std::filesystem::is_fifo("fifo.out"));

    // A full disk: the old file is kept whole and nothing is left beside it.
    std::filesystem::create_directory("small");
    const testenv::TmpfsMount disk(Env().Dir() + "/small", 8192);
    std::ofstream("small/data.out") << std::string(100, 'o');
    failed("1", "small/data.out", "No space left on device");
    EXPECT_EQ(FileText("small/data.out"), std::string(100, 'o'));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("small"), std::filesystem::directory_iterator()), 1);
    ::umask(umask);
}

TEST_F(Export, RowNumbersAndKeysThatMayNotLeave)
{
    StartKeys({}, std::nullopt);
    // A line that is no number asks again, without a word.
    EXPECT_EQ(ExportRow("abc"), RowQuestion);
    EXPECT_EQ(Run("-1"), "-1\r\n" + RowQuestion);
    EXPECT_EQ(Run("0"), "0\r\n" + NoRow + Prompt);
    EXPECT_EQ(ExportRow("4"), NoRow + Prompt);

    // The public key and the key without the exportable flag: refused
    // before any key list.
    const auto mark = Env().LogMark();
    EXPECT_EQ(ExportRow("1"), Forbidden + Prompt);
    EXPECT_EQ(ExportRow("2"), Forbidden + Prompt);
    for (int op : Opcodes(Env().Apdus(mark)))
        EXPECT_NE(op, 16) << "no scan";
}

TEST_F(Export, CopiesOntoTheOpenKeyAskNoPassword)
{
    StartKeys();
    const HsmFileInfo source = Find(First, "Підпис");
    auto mark = Env().LogMark();
    EXPECT_EQ(ExportSigningKeyTo("1"), "1\r\n" + NameQuestion);
    EXPECT_EQ(Run("Копія"), "Копія\r\n" + EcdsaQuestion);
    EXPECT_EQ(Run("e d"), "e d\r\n" + Exported + Prompt);
    std::vector<int> ops = Opcodes(Env().Apdus(mark));
    EXPECT_TRUE(InOrder(ops, {18, 16, 18, 70, 18, 18, 160, 68})) << ::testing::PrintToString(ops);
    for (int op : {32, 240, 38, 42, 36})
        EXPECT_EQ(std::count(ops.begin(), ops.end(), op), 0) << op << ::testing::PrintToString(ops);

    // Rows now: 1 the public key, 2 "Копія", 3 "Вхід", 4 "Підпис"; by the
    // open key's serial number this time, with no attribute typed.
    mark = Env().LogMark();
    EXPECT_EQ(ExportRow("4"), TwoKeys + DestinationQuestion);
    EXPECT_EQ(Run("1234567"), "1234567\r\n" + NameQuestion);
    EXPECT_EQ(Run("Друга"), "Друга\r\n" + EcdsaQuestion);
    EXPECT_EQ(Run(""), "\r\n" + Exported + Prompt);
    ops = Opcodes(Env().Apdus(mark));
    EXPECT_EQ(std::count(ops.begin(), ops.end(), 38), 0) << ::testing::PrintToString(ops);

    const HsmFileInfo copy = Find(First, "Копія");
    EXPECT_EQ(copy.Pages, std::vector<std::uint8_t>{2});
    EXPECT_EQ(copy.Flags.Flags(), 0x14);
    EXPECT_EQ(copy.Application, "demo");
    EXPECT_EQ(copy.Id, source.Id) << "the same key pair";
    const HsmFileInfo second = Find(First, "Друга");
    EXPECT_EQ(second.Pages, std::vector<std::uint8_t>{3});
    EXPECT_EQ(second.Flags.Flags(), 0);
    EXPECT_EQ(second.Id, source.Id);
    EXPECT_EQ(Find(First, "Підпис").Pages, std::vector<std::uint8_t>{0}) << "the source stays";

    const std::string ls = Run("ls");
    EXPECT_NE(ls.find(" 2: " + Cell("Друга", 33) + "ключ " + Cell("*    ", 9) + Cell("ECDSA, ЕК P256", 20)),
              std::string::npos)
        << PtyProcess::Printable(ls);
    EXPECT_NE(ls.find(" 3: " + Cell("Копія", 33) + "ключ " + Cell("* ed ", 9) + Cell("ECDSA, ЕК P256", 20)),
              std::string::npos)
        << PtyProcess::Printable(ls);
}

TEST_F(Export, ACopyToTheSecondKeyLogsInThereAndClosesItAgain)
{
    StartKeys();
    const auto mark = Env().LogMark();
    EXPECT_EQ(ExportSigningKeyTo("2"), "2\r\n" + PasswordQuestion(Second));
    EXPECT_EQ(Run(User), Stars(8) + NameQuestion);
    EXPECT_EQ(Run("Копія"), "Копія\r\n" + EcdsaQuestion);
    EXPECT_EQ(Run("e s"), "e s\r\n" + Exported + Prompt);
    // Released before the success line: nobody holds the second key, while
    // the open key is still held.
    ExpectReleased(1);
    EXPECT_EQ(e2e::TryExclusive(Env().ReaderName(0)), SCARD_E_SHARING_VIOLATION);
    const std::vector<int> ops = Opcodes(Env().Apdus(mark));
    EXPECT_TRUE(InOrder(ops, {32, 240, 160, 38, 18, 70, 18, 18, 160, 68, 42, 36})) << ::testing::PrintToString(ops);

    // The second key opens at once, and shows the copy with its new name
    // and flags (model 1000 shows no button letters).
    EXPECT_EQ(Run("close"), "close\r\n\r\n> ");
    Run("open");
    ASSERT_TRUE(Run("2").ends_with("7654321[ ]> "));
    ASSERT_TRUE(Run("login").ends_with(": "));
    ASSERT_TRUE(Run(User).ends_with("7654321[K]> "));
    const std::string ls = Run("ls");
    EXPECT_NE(ls.find(" 1: " + Cell("Копія", 33) + "ключ " + Cell("* e  ", 9) + Cell("ECDSA, ЕК P256", 20)),
              std::string::npos)
        << PtyProcess::Printable(ls);
    const HsmFileInfo copy = Find(Second, "Копія");
    EXPECT_EQ(copy.Flags.Flags(), 0x50);
    EXPECT_EQ(copy.Pages, std::vector<std::uint8_t>{0});
    EXPECT_EQ(copy.Id, Find(First, "Підпис").Id);
}

TEST_F(Export, AWrongPasswordForTheSecondKey)
{
    StartKeys();
    EXPECT_EQ(ExportSigningKeyTo("2"), "2\r\n" + PasswordQuestion(Second));
    EXPECT_EQ(Run("87654321"), Stars(8) + Red("\nПомилка входу: неправильний пароль\n") + Prompt);
    ExpectReleased(1);
    EXPECT_TRUE(Listed(Second).empty());
    // The open key keeps its login: its private keys are still listed.
    const std::string ls = Run("ls");
    EXPECT_NE(ls.find(" 2: " + Cell("Вхід", 33) + "ключ "), std::string::npos) << PtyProcess::Printable(ls);
    EXPECT_TRUE(ls.ends_with(Prompt));
}

TEST_F(Export, FreeSpaceOnTheDestination)
{
    // One free page: the copy fits, and then the key is full.
    StartKeys({}, SimKey{Second, {"--model", "1000", "--pages", "2", "--key", "0:11,label=full"}, {}});
    EXPECT_EQ(ExportSigningKeyTo("2"), "2\r\n" + PasswordQuestion(Second));
    EXPECT_EQ(Run(User), Stars(8) + NameQuestion);
    Run("Копія");
    EXPECT_EQ(Run("e"), "e\r\n" + Exported + Prompt);
    EXPECT_EQ(Find(Second, "Копія").Pages, std::vector<std::uint8_t>{1});

    const auto mark = Env().LogMark();
    EXPECT_EQ(ExportSigningKeyTo("2"), "2\r\n" + PasswordQuestion(Second));
    EXPECT_EQ(Run(User), Stars(8) + NoSpace + Prompt);
    ExpectReleased(1);
    const std::vector<int> ops = Opcodes(Env().Apdus(mark));
    EXPECT_TRUE(InOrder(ops, {38, 18, 42, 36})) << ::testing::PrintToString(ops);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), 70), 0) << ::testing::PrintToString(ops);
}

TEST_F(Export, DestinationsThatAreNotValid)
{
    StartKeys();
    for (const char* line : {"3", "0", "123456", "12345678", "abc", ""}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(ExportRow("3"), TwoKeys + DestinationQuestion);
        EXPECT_EQ(Run(line), std::string(line) + "\r\n" + BadDestination + Prompt);
    }
    // Seven digits are taken as they are: a key not attached is not found.
    EXPECT_EQ(ExportSigningKeyTo("7654320"), "7654320\r\n" + PasswordQuestion(7654320));
    EXPECT_EQ(Run(User), Stars(8) + Red("\nНе знайдено\n") + Prompt);
    EXPECT_TRUE(Listed(Second).empty());
}

TEST_F(Export, TheQuestionIsAskedWhenTheScanFindsNoKey)
{
    // The information requests after opening fail, so the scan finds nothing.
    StartKeys({"--fail", "16:0x6A:0:2"}, std::nullopt);
    const std::string noKeys = Red("Підключених КЕ ORVANTA не знайдено\n");
    EXPECT_EQ(ExportSigningKeyTo("1", noKeys), "1\r\n" + BadDestination + Prompt);
    EXPECT_EQ(ExportSigningKeyTo("7654321", noKeys), "7654321\r\n" + PasswordQuestion(Second));
    EXPECT_EQ(Run(User), Stars(8) + Red("\nНе знайдено\n") + Prompt);
    // The open key's own number needs no list.
    EXPECT_EQ(ExportSigningKeyTo("1234567", noKeys), "1234567\r\n" + NameQuestion);
    Run("Копія");
    EXPECT_EQ(Run("e"), "e\r\n" + Exported + Prompt);
    const std::string ls = Run("ls");
    EXPECT_NE(ls.find(" 2: " + Cell("Копія", 33) + "ключ " + Cell("* e  ", 9)), std::string::npos)
        << PtyProcess::Printable(ls);
}

TEST_F(Export, ANameUsedOnTheDestinationIsRefusedAfterTheExport)
{
    StartKeys({}, SimKey{Second, {"--model", "1000", "--key", "5:11,label=Копія"}, {}});
    const auto mark = Env().LogMark();
    EXPECT_EQ(ExportSigningKeyTo("2"), "2\r\n" + PasswordQuestion(Second));
    Run(User);
    Run("Копія");
    EXPECT_EQ(Run("e"), "e\r\n" + Red("\nПомилка: файл з таким label вже існує\n") + Prompt);
    ExpectReleased(1);
    const std::vector<int> ops = Opcodes(Env().Apdus(mark));
    EXPECT_TRUE(InOrder(ops, {70, 18, 18, 80, 42, 36})) << ::testing::PrintToString(ops);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), 68), 0) << ::testing::PrintToString(ops);
    EXPECT_EQ(Listed(Second).size(), 1u);
}

// The red line of a PC/SC error, between empty lines, and the prompt.
void ExpectPcscError(const std::string& out, const std::string& echo)
{
    EXPECT_TRUE(out.starts_with(echo + "\r\n\x1b[91m\r\n")) << PtyProcess::Printable(out);
    EXPECT_TRUE(out.ends_with("\r\n\r\n\x1b[0m" + Prompt)) << PtyProcess::Printable(out);
    EXPECT_EQ(out.find("Ключ успішно"), std::string::npos);
}

TEST_F(Export, TheSourceCardPulledAtTheExportExchange)
{
    StartKeys();
    EXPECT_EQ(ExportSigningKeyTo("2"), "2\r\n" + PasswordQuestion(Second));
    Run(User);
    Run("Копія");
    const auto mark = Env().LogMark();
    Env().StopSim(0);
    ExpectPcscError(Run("e"), "e");
    ExpectReleased(1);
    // The export met the pulled card in pcscd, before any log line; the
    // second key is then closed, and nothing else reaches it.
    EXPECT_EQ(Opcodes(Env().Apdus(mark)), (std::vector<int>{42, 36}));
    EXPECT_TRUE(Listed(Second).empty());
}

TEST_F(Export, TheDestinationCardPulledAtTheImportExchange)
{
    // The second key answers 11 frames and is pulled at the 12th, the
    // import: the scan of "open", the scan of "export", the opening (16),
    // the device session and login (32, 240, 160, 38), the free space (18),
    // and the import's map, listing and clock (18, 18, 160).
    StartKeys({}, SimKey{Second, {"--model", "1000"}, {"--vanish-after", "11"}});
    const auto mark = Env().LogMark();
    EXPECT_EQ(ExportSigningKeyTo("2"), "2\r\n" + PasswordQuestion(Second));
    Run(User);
    Run("Копія");
    ExpectPcscError(Run("e"), "e");
    const std::vector<LoggedApdu> logged = Env().Apdus(mark);
    const auto import = std::find_if(logged.begin(), logged.end(), [](const LoggedApdu& x) {
        return x.command.size() >= 2 && x.command[1] == 68;
    });
    ASSERT_NE(import, logged.end()) << ::testing::PrintToString(Opcodes(logged));
    EXPECT_TRUE(import->answer.empty()) << "the import met the pulled card";

    Env().StartSim(1, std::vector<std::string>{});
    ExpectReleased(1);
    EXPECT_TRUE(Listed(Second).empty()) << "nothing stored";
    // The open key is as it was.
    EXPECT_TRUE(Run("ls").ends_with(Prompt));
}

// The blob through the real stack: one changed bit and the second key
// refuses it.
TEST_F(Export, TheSecondKeyRefusesABlobWithOneBitChanged)
{
    Env().AddKey(PcscdEnv::Prefixed("1"), SimKey{First, FirstKeyObjects, {}});
    Env().AddKey(PcscdEnv::Prefixed("2"), SimKey{Second, {"--model", "1000"}, {}});
    Start();
    auto source = Open(First);
    source->OpenSession(true, false);
    source->Login(User);
    HsmFileInfo key = Find(First, "Підпис");
    const Bytes blob = source->ExportKey(key);
    auto target = Open(Second);
    target->OpenSession(true, false);
    target->Login(User);
    key.Label = "copy";
    for (std::size_t at : {std::size_t{0}, blob.size() / 2, blob.size() - 1}) {
        Bytes changed = blob;
        changed[at] ^= 0x04;
        try {
            target->ImportKey(key, changed);
            ADD_FAILURE() << "byte " << at << " changed and imported";
        } catch (const HsmException& e) {
            EXPECT_STREQ(e.what(), "Помилка імпорту ключа");
            EXPECT_EQ(e.Code, 108);
        }
    }
    EXPECT_TRUE(target->ListFiles().empty());
    target->ImportKey(key, blob);
    EXPECT_EQ(key.Pages, std::vector<std::uint8_t>{0});
    ASSERT_EQ(target->ListFiles().size(), 1u);
}

}  // namespace
