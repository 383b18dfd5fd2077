// "import" and "rm" against a simulated key: certificates made here with
// OpenSSL in every form a file may hold them, data files, the questions and
// their answers, and the objects read back through the token library.
#include <gtest/gtest.h>

#include "tests/certs/TestCertificates.h"
#include "tests/e2e/OrvantaSession.h"
#include "tests/e2e/UtilityTest.h"

#include "token/Hex.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

using namespace testenv;
using testcerts::IdOf;
using testcerts::SubjectKeyIdValue;
using testcerts::TestCertificate;

namespace {

// The bracket is blank after "open" and holds K after "login", so an expectation that ends in
// Prompt also shows that the user is still logged in.
const std::string Prompt = "1234567[K]> ";
const std::string FileQuestion = "Введіть ім'я файлу для імпорту: ";
const std::string AccessQuestion = "Доступ без автетифікації (yes/no, по замовчанню - no): ";
const std::string NameQuestion = "Введіть назву об'єкту: ";
const std::string ApplicationQuestion = "Введіть назву додатку (не обов'язково): ";
const std::string RowQuestion = "Введіть ID об'єкту для видалення: ";
const std::string Imported = Green("\nФайл успішно імпортовано\n");
const std::string NotFound = Red("Помилка: файл не знайдено\n");
const std::string ShortId = Red("\nПомилка: ідентифікатор ключа сертифіката коротший за 16 байт\n");

// Two digits a byte: an identifier of 20 bytes becomes 40 characters, and its first 32 characters
// stand for 16 bytes.
std::string HexOf(const Bytes& b)
{
    return Hex::ByteArrayToHexString(b, 0, static_cast<std::int32_t>(b.size()));
}

Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Filled with blanks to width characters (code points), never cut.
std::string Cell(const std::string& text, std::size_t width)
{
    // In UTF-8 each byte after the first of a character has the form 10xxxxxx, so leaving those
    // out counts characters: "Назва" is 10 bytes but 5 characters, and gets 28 blanks in a column
    // of 33.
    const auto chars = static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    // The comparison comes first because the subtraction is unsigned and would wrap to a huge
    // count for a text wider than its column.
    return text + std::string(width > chars ? width - chars : 0, ' ');
}

// The widths must agree with those in Table: 4 for the number, 33, 5 for the type, 9 for the
// attributes, then 20, 27 and 16.
const std::string TableHeader = "ID  " + Cell("Назва", 33) + "Тип  Атрибути " + Cell("Розмір/параметри", 20) +
                                Cell("Ідентифікатор ключа", 27) + Cell("Додаток", 16) + "\r\n";

// One expected line of the utility's table. Type has to come already filled to five characters, as
// in "дані ", because Table appends it without Cell.
struct Row {
    Row(std::string label, std::string type, bool isPublic, std::size_t size, std::string id = {},
        std::string application = {})
        : Label(std::move(label)), Type(std::move(type)), Public(isPublic), Size(size), Id(std::move(id)),
          Application(std::move(application))
    {
    }
    std::string Label;
    std::string Type;
    bool Public;
    std::size_t Size;
    std::string Id;
    std::string Application;
};

std::string Table(const std::vector<Row>& rows)
{
    std::string out = TableHeader;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        // Rows count from 1, and the blank keeps the colon in place up to 99: " 9: ", then "10: ".
        const std::string number = (i + 1 < 10 ? " " : "") + std::to_string(i + 1) + ": ";
        // A private object is marked with "*", a public one with blanks. An identifier shows its
        // first 24 digits and two dots, 26 characters in a column of 27; an object without one
        // gets blanks and no dots.
        out += number + Cell(r.Label, 33) + r.Type + Cell(r.Public ? "  " : "* ", 9) +
               Cell(std::to_string(r.Size) + " байт", 20) + Cell(r.Id.empty() ? "" : r.Id.substr(0, 24) + "..", 27) +
               Cell(r.Application, 16) + "\r\n";
    }
    return out + "\r\n";
}

// What the library reads back of an object.
struct Stored {
    HsmFileInfo Info;
    // Empty for a key, whose content Objects does not ask for.
    Bytes Data;
};

// Tests call StartKey first and then hold the dialogue one line at a time through Run. Results are
// checked twice where it matters: in the utility's own "ls" and, through Objects, in what the
// library reads from the key.
class Files : public e2e::UtilityTest {
protected:
    // A key, the utility with it open and the user logged in.
    void StartKey(std::vector<std::string> provision = {}, std::vector<std::string> serve = {})
    {
        // provision describes what the key holds from the start, such as a "--key" page; serve
        // carries the behaviour while it runs, such as a "--fail" rule.
        Env().AddKey(PcscdEnv::Prefixed("1"), SimKey{1234567, std::move(provision), std::move(serve)});
        Start();
        session_ = std::make_unique<OrvantaSession>();
        // ASSERT macros return from the function they stand in, which is why StartKey has to be
        // void.
        ASSERT_TRUE(Run("open").ends_with("1234567[ ]> "));
        ASSERT_TRUE(Run("login").ends_with(": "));
        ASSERT_TRUE(Run("12345678").ends_with("\r\n\r\n" + Prompt));
    }

    // The answer starts with the echo of the line and runs up to the next question or prompt, so
    // comparing it whole also catches unexpected output in between.
    std::string Run(std::string_view line) { return session_->Run(line); }

    std::string Put(const std::string& name, const Bytes& bytes)
    {
        // A file of the same name is overwritten, which the loops that reuse one name rely on. The
        // stream is a temporary, so the file is flushed and closed before the path is returned and
        // the utility opens it.
        const std::string path = Env().Dir() + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // "import" of a file up to its first question (or its end); the
    // dialogue's text from the file name on.
    std::string Import(const std::string& path)
    {
        EXPECT_EQ(Run("import"), "import\r\n" + FileQuestion);
        return Run(path);
    }

    // "import" of a file that is stored as data.
    void ImportData(const std::string& path, const std::string& label, const std::string& application = {},
                    const std::string& access = "y")
    {
        // Data is asked for name, application and access, in that order; a certificate with a
        // usable identifier goes straight to the access question. The default answer here is "y",
        // so objects are public unless a test says otherwise.
        EXPECT_EQ(Import(path), path + "\r\n" + NameQuestion);
        EXPECT_EQ(Run(label), label + "\r\n" + ApplicationQuestion);
        EXPECT_EQ(Run(application), application + "\r\n" + AccessQuestion);
        EXPECT_EQ(Run(access), access + "\r\n" + Imported + Prompt);
    }

    // The same, ended by the error the command loop prints.
    void ImportDataRefused(const std::string& path, const std::string& error)
    {
        // The error is expected after the third answer, not at the file name: the file was
        // accepted as data and the failure belongs to storing it.
        EXPECT_EQ(Import(path), path + "\r\n" + NameQuestion);
        Run("data");
        Run("");
        EXPECT_EQ(Run("n"), "n\r\n" + error + Prompt);
    }

    // The objects the user sees, read through the library.
    std::vector<Stored> Objects()
    {
        // The token is opened anew for each call, so the result comes from the key and not from
        // anything the utility printed earlier.
        auto token = Open(1234567);
        token->OpenSession(true, false);
        token->Login("12345678");
        std::vector<Stored> out;
        for (const HsmFileInfo& info : token->ListFiles())
            out.push_back({info, info.Type == HsmFileType::Key ? Bytes{} : token->ReadFile(info)});
        token->Logout();
        return out;
    }

    std::string Ls() { return Run("ls"); }

    // Pages 63 down to first free on the key.
    void ExpectFreeFrom(std::size_t first)
    {
        // With first at 61, pages 61, 62 and 63 are checked. The map is read without opening a
        // session or logging in.
        auto token = Open(1234567);
        const auto map = token->GetMemoryMap();
        for (std::size_t page = first; page < 64; ++page)
            EXPECT_TRUE(map.at(page).IsFree) << "page " << page;
    }

    // A private data file whose second erase the key refuses ("--fail
    // 72:106:1:1"): the pages after the failing one stay and list as the
    // row given, and a second "rm" frees them.
    void RemoveCutShort(const Bytes& data, const Row& left, std::size_t firstPage)
    {
        ImportData(Put("file.bin", data), "data", "", "n");
        EXPECT_EQ(Run("rm"), "rm\r\n" + Table({Row("data", "дані ", false, data.size())}) + RowQuestion);
        // Page 63, which held the header, is already erased when page 62 fails, so the name "data"
        // and the true size are gone from here on.
        EXPECT_EQ(Run("1"), "1\r\n" + Red("\nПомилка стирання сторінки 62\n") + Prompt);
        EXPECT_EQ(Ls(), "ls\r\n" + Table({left}) + Prompt);
        EXPECT_EQ(Run("rm"), "rm\r\n" + Table({left}) + RowQuestion);
        // For an object without a name, the message has two blanks between "назва:" and
        // "видалено".
        EXPECT_EQ(Run("1"), "1\r\n" + Green("Об'єкт ID:1, назва: " + left.Label + " видалено\n") + Prompt);
        EXPECT_EQ(Ls(), "ls\r\n" + Table({}) + Prompt);
        ExpectFreeFrom(firstPage);
    }
};

}  // namespace

TEST_F(Files, ACertificateWithASubjectKeyIdentifierAsksOnlyTheAccessQuestion)
{
    StartKey();
    const TestCertificate cert = TestCertificate::WithSubjectKeyId(IdOf(20));
    const Bytes der = cert.Der();
    // 40 digits for 20 bytes. The object's label is the first 32 of them, while the identifier is
    // kept whole.
    const std::string id = HexOf(IdOf(20));
    const std::string path = Put("cert.der", der);
    EXPECT_EQ(Import(path), path + "\r\n" + AccessQuestion);
    EXPECT_EQ(Run("y"), "y\r\n" + Imported + Prompt);

    EXPECT_EQ(Ls(), "ls\r\n" + Table({Row(id.substr(0, 32), "серт ", true, der.size(), id)}) + Prompt);
    const auto objects = Objects();
    ASSERT_EQ(objects.size(), 1u);
    // Compared in full here, since the table shows no more than its first 24 digits.
    EXPECT_EQ(objects[0].Info.Id, id);
    EXPECT_EQ(objects[0].Info.Label, id.substr(0, 32));
    EXPECT_EQ(objects[0].Info.Application, "");
    EXPECT_EQ(objects[0].Info.Type, HsmFileType::Certificate);
    EXPECT_EQ(objects[0].Data, der);

    // The same identifier is the same name.
    EXPECT_EQ(Import(path), path + "\r\n" + AccessQuestion);
    // The clash is reported after the access answer, and a different access does not make it a
    // different object.
    EXPECT_EQ(Run("n"), "n\r\n" + Red("\nПомилка: файл з такою назвою вже існує\n") + Prompt);
    EXPECT_EQ(Objects().size(), 1u);
}

TEST_F(Files, EveryFormOfTheCertificateStoresItsDer)
{
    StartKey();
    const TestCertificate cert = TestCertificate::WithSubjectKeyId(IdOf(20));
    const std::string label = HexOf(IdOf(20)).substr(0, 32);
    struct Case {
        // Serves as the extension of the file as well, so the "p7b" case is imported from
        // cert.p7b.
        const char* Name;
        Bytes File;
    } cases[] = {
        {"pem", Text(cert.Pem())},
        {"p7b", cert.Pkcs7()},
        {"p7c", Text(cert.Pkcs7Pem())},
        {"p12", cert.Pkcs12()},
        {"pfx", cert.Pkcs12("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = Put(std::string("cert.") + c.Name, c.File);
        EXPECT_EQ(Import(path), path + "\r\n" + AccessQuestion);
        // The Cyrillic letter, which counts as yes just as "y" does.
        EXPECT_EQ(Run("т"), "т\r\n" + Imported + Prompt);
        const auto objects = Objects();
        ASSERT_EQ(objects.size(), 1u);
        // Whatever the form of the file, the object holds the bare DER of the certificate, byte
        // for byte.
        EXPECT_EQ(objects[0].Data, cert.Der());
        EXPECT_EQ(objects[0].Info.Label, label);
        // Removed again, for the next form under the same name.
        const std::string out = Run("rm");
        EXPECT_TRUE(out.ends_with(RowQuestion)) << PtyProcess::Printable(out);
        EXPECT_EQ(Run("1"), "1\r\n" + Green("Об'єкт ID:1, назва: " + label + " видалено\n") + Prompt);
        // The label comes from the identifier, which is the same in each form, so an object left
        // behind would make the next import fail as a duplicate name.
        EXPECT_TRUE(Objects().empty());
    }
}

TEST_F(Files, SubjectKeyIdentifierLengths)
{
    StartKey();
    // Identifiers of 0 and 8 bytes are refused before the access question, one of 16 bytes passes
    // that check but is refused after the answer, and those of 20 and 32 bytes are stored.
    struct Case {
        const char* Name;
        std::vector<testcerts::Extension> Extensions;
        bool Asked;
        std::string After;
        // Empty where the import is refused; the others form the list expected on the key.
        std::string StoredId;
    } cases[] = {
        {"32 bytes", {{SubjectKeyIdValue(IdOf(32))}}, true, Imported, HexOf(IdOf(32))},
        {"twice: the first", {{SubjectKeyIdValue(Bytes(20, 0xAB))}, {SubjectKeyIdValue(Bytes(32, 0xCD))}}, true,
         Imported, HexOf(Bytes(20, 0xAB))},
        {"16 bytes", {{SubjectKeyIdValue(IdOf(16))}}, true, Red("\nНедопустимий keyId\n"), ""},
        {"8 bytes", {{SubjectKeyIdValue(IdOf(8))}}, false, ShortId, ""},
        {"empty", {{SubjectKeyIdValue({})}}, false, ShortId, ""},
    };
    std::vector<std::string> stored;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = Put("cert.crt", TestCertificate(c.Extensions).Der());
        if (c.Asked) {
            EXPECT_EQ(Import(path), path + "\r\n" + AccessQuestion);
            // An empty answer takes the default, no, which is why the stored objects are expected
            // to be private below.
            EXPECT_EQ(Run(""), "\r\n" + c.After + Prompt);
        } else {
            EXPECT_EQ(Import(path), path + "\r\n" + c.After + Prompt);
        }
        if (!c.StoredId.empty())
            stored.push_back(c.StoredId);
    }
    std::vector<std::string> ids, labels;
    for (const Stored& s : Objects()) {
        ids.push_back(s.Info.Id);
        labels.push_back(s.Info.Label);
        EXPECT_FALSE(s.Info.IsPublic);
    }
    // Compares order as well: objects are listed in the order they were imported.
    EXPECT_EQ(ids, stored);
    // Stops the test before labels[0] and stored[0] are read if the count is wrong.
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(labels[0], stored[0].substr(0, 32));
}

TEST_F(Files, FilesWithoutAnIdentifierAreDataUnderATypedName)
{
    StartKey();
    const TestCertificate noId({});
    const std::string undecodablePem = TestCertificate({{Bytes{0x05, 0x00}}}).Pem();
    struct Case {
        const char* Name;
        Bytes File;
        // Differs from File for cert.pem alone, where the PEM text turns into DER. The PEM in
        // odd.pem is kept as the text it is.
        Bytes Stored;
        std::string Label, Application;
    } cases[] = {
        {"cert.pem", Text(noId.Pem()), noId.Der(), "без ід", "тест"},
        {"odd.pem", Text(undecodablePem), Text(undecodablePem), "odd", ""},
        {"notes.txt", Text("нотатки\nрядок два\n"), Text("нотатки\nрядок два\n"), "notes", "editor"},
        {"empty", {}, {}, "порожній", ""},
    };
    std::vector<Row> rows;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ImportData(Put(c.Name, c.File), c.Label, c.Application, "n");
        // The size column counts the stored bytes, so for cert.pem it is the length of the DER and
        // not of the file.
        rows.push_back(Row(c.Label, "дані ", false, c.Stored.size(), "", c.Application));
    }
    EXPECT_EQ(Ls(), "ls\r\n" + Table(rows) + Prompt);
    const auto objects = Objects();
    // Must hold before the loop, which uses one index for both lists.
    ASSERT_EQ(objects.size(), std::size(cases));
    for (std::size_t i = 0; i < objects.size(); ++i) {
        SCOPED_TRACE(cases[i].Name);
        EXPECT_EQ(objects[i].Data, cases[i].Stored);
        EXPECT_EQ(objects[i].Info.Type, HsmFileType::Data);
        EXPECT_EQ(objects[i].Info.Id, "");
    }
}

TEST_F(Files, WhatCannotBeImported)
{
    StartKey();
    // 70000 bytes would take 35 pages of 2040, which the key's 64 pages could hold, so it is the
    // length limit that refuses them and not a lack of room.
    ImportDataRefused(Put("big.bin", Bytes(70000, 0x5A)),
                      Red("\nData longer than 65535 bytes does not fit an object\n"));

    std::filesystem::create_directory(Env().Dir() + "/folder");
    // A folder, an empty name and a missing file get the same answer, at once and without further
    // questions.
    for (const std::string& name : {Env().Dir() + "/folder", std::string(), Env().Dir() + "/missing"})
        EXPECT_EQ(Import(name), name + "\r\n" + NotFound + Prompt) << name;
    EXPECT_TRUE(Objects().empty());
    EXPECT_EQ(Ls(), "ls\r\n" + Table({}) + Prompt);
}

TEST_F(Files, OnlyRegularFilesOfAtMostOneMebibyteAreImported)
{
    StartKey();
    // Opening a FIFO that has no writer blocks, and /dev/zero never ends, so either would hang the
    // import if it were read like an ordinary file.
    const std::string fifo = Env().Dir() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& name : {fifo, std::string("/dev/zero")})
        EXPECT_EQ(Import(name), name + "\r\n" + NotFound + Prompt) << name;

    // Just over the limit, a sparse file is refused after the questions,
    // without a word to the key; at the limit it goes to the key, which has
    // no room for it either.
    const std::string tooLong = Red("\nНедостатньо пам'яті\n");
    // 1048577 bytes, one over the limit, and 8 GiB. The shift is done in uintmax_t because the
    // result does not fit 32 bits.
    for (const std::uintmax_t size : {std::uintmax_t{1024 * 1024 + 1}, std::uintmax_t{8} << 30}) {
        SCOPED_TRACE(size);
        const std::string path = Put("sparse", {});
        std::filesystem::resize_file(path, size);
        // The error text is the same on both sides of the limit, so the commands logged after this
        // mark are what tells the two refusals apart.
        const auto mark = Env().LogMark();
        ImportDataRefused(path, tooLong);
        EXPECT_TRUE(Env().Apdus(mark).empty());
    }
    // 1048576 bytes would need more than 500 pages of 2040 bytes and the key has 64, hence the
    // error about room.
    const std::string atLimit = Put("limit", {});
    std::filesystem::resize_file(atLimit, 1024 * 1024);
    const auto mark = Env().LogMark();
    ImportDataRefused(atLimit, tooLong);
    EXPECT_FALSE(Env().Apdus(mark).empty());

    // A certificate at the front of a longer file is not taken from it.
    const TestCertificate cert = TestCertificate::WithSubjectKeyId(IdOf(20));
    const std::string padded = Put("padded.pem", Text(cert.Pem()));
    std::filesystem::resize_file(padded, 1024 * 1024 + 1);
    // The file still begins with a complete PEM certificate, yet the name question is expected, as
    // for plain data.
    ImportDataRefused(padded, tooLong);
    EXPECT_TRUE(Objects().empty());
}

TEST_F(Files, AFileWhoseSecondPageWriteFailsListsWithItsFirstPageUntilRemoved)
{
    // The second page write (74) is refused: page 63, with the header, stays.
    // The utility started after this writes its files into the test's folder.
    WorkIn(Env().Dir());
    StartKey({}, {"--fail", "74:106:1:1"});
    // Pages are written from 63 downwards. 5000 bytes and the header need three of them, so the
    // second write is page 62, the one named in the error.
    ImportDataRefused(Put("three-pages.bin", Bytes(5000, 0x42)), Red("\nПомилка запису сторінки 62\n"));
    // The size is read from the header on page 63, so it shows the full 5000 although most of the
    // data was never written.
    const std::vector<Row> listed = {Row("data", "дані ", false, 5000)};
    EXPECT_EQ(Ls(), "ls\r\n" + Table(listed) + Prompt);

    // Its export is refused before the file question; no file is written.
    EXPECT_EQ(Run("export"), "export\r\n" + Table(listed) + "\r\nВведіть ID об'єкту для експорту: ");
    // Page 63 holds 2040 bytes, 104 of them header, so 1936 of the promised 5000 are there.
    EXPECT_EQ(Run("1"), "1\r\n" + Red("\nThe pages hold less data than the object's size\n") + Prompt);
    EXPECT_FALSE(std::filesystem::exists(Env().Dir() + "/1"));

    EXPECT_EQ(Run("rm"), "rm\r\n" + Table(listed) + RowQuestion);
    EXPECT_EQ(Run("1"), "1\r\n" + Green("Об'єкт ID:1, назва: data видалено\n") + Prompt);
    EXPECT_EQ(Ls(), "ls\r\n" + Table({}) + Prompt);
    // Covers page 61 too, the third page the file would have taken.
    ExpectFreeFrom(61);
}

TEST_F(Files, ARemovalCutShortAtAFullPageLeavesAnObjectNamedFromItsData)
{
    StartKey({}, {"--fail", "72:106:1:1"});
    // Pages 62 and 61 stay; page 62's bytes read as a header of 'A's.
    const std::string as(32, 'A');
    // The size 0x4141, 16705, is two bytes 'A' read as a number. The application is 32 characters
    // in a column of 16 and is expected uncut, as Cell leaves it.
    RemoveCutShort(Bytes(5000, 'A'), Row(as, "дані ", false, 0x4141, "", as), 61);
}

TEST_F(Files, ARemovalCutShortAtAPageShorterThanAHeaderLeavesANamelessObject)
{
    // 2104 bytes in all make the header 104 bytes long. The 64 bytes left on page 62 cannot hold
    // one, so the object lists with no name and with those 64 bytes as its size.
    StartKey({}, {"--fail", "72:106:1:1"});
    // 2000 bytes and the header: 2040 on page 63, 64 on page 62.
    RemoveCutShort(Bytes(2000, 'A'), Row("", "дані ", false, 64), 62);
}

TEST_F(Files, AnswersToTheAccessQuestion)
{
    StartKey();
    const std::string path = Put("a.txt", Text("a"));
    // A refused answer does not end the dialogue; the same question comes again until an accepted
    // one is given.
    const std::string again = Red("Помилка: некоректний ввід\n") + AccessQuestion;
    // Upper case counts in both languages and an empty answer means no. Blanks are not trimmed, so
    // "yes " and " y" are refused, unlike the blanks around a row number in "rm".
    struct Case {
        std::vector<std::string> Refused;
        std::string Answer;
        bool Public;
    } cases[] = {
        {{}, "Y", true},       {{}, "YES", true},     {{}, "Т", true},  {{}, "ТАК", true},
        {{}, "N", false},      {{}, "No", false},     {{}, "Н", false}, {{}, "НІ", false},
        {{}, "", false},       {{"yes ", "да", "1", " y"}, "yes", true},
    };
    std::vector<Row> rows;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.Answer);
        // The same file is imported ten times, so each object needs a name of its own. The tenth
        // row also covers a two-digit number in the table.
        const std::string label = "f" + std::to_string(i);
        EXPECT_EQ(Import(path), path + "\r\n" + NameQuestion);
        Run(label);
        EXPECT_EQ(Run(""), "\r\n" + AccessQuestion);
        for (const std::string& refused : c.Refused)
            EXPECT_EQ(Run(refused), refused + "\r\n" + again);
        EXPECT_EQ(Run(c.Answer), c.Answer + "\r\n" + Imported + Prompt);
        rows.push_back(Row(label, "дані ", c.Public, 1));
    }
    EXPECT_EQ(Ls(), "ls\r\n" + Table(rows) + Prompt);
}

TEST_F(Files, RemovingByRowNumber)
{
    StartKey();
    for (const char* label : {"one", "two", "three"})
        ImportData(Put(std::string(label) + ".txt", Text(label)), label);
    // Public, because ImportData answers "y" by default, and as long as its label, because each
    // file contains just its own name.
    const auto row = [](const char* label) { return Row(label, "дані ", true, std::strlen(label)); };
    const std::string notFound = Red("Помилка: об'єкт з заданим ідентифікатором не знайдено\n");

    EXPECT_EQ(Run("rm"), "rm\r\n" + Table({row("one"), row("two"), row("three")}) + RowQuestion);
    // Input that is not a row number repeats the question without an error, so the next two lines
    // answer the same "rm".
    EXPECT_EQ(Run("abc"), "abc\r\n" + RowQuestion);
    EXPECT_EQ(Run("-1"), "-1\r\n" + RowQuestion);
    // A number without a row, 0 here and 4 below, ends the command with an error, so "rm" has to
    // be started again.
    EXPECT_EQ(Run("0"), "0\r\n" + notFound + Prompt);
    Run("rm");
    EXPECT_EQ(Run("4"), "4\r\n" + notFound + Prompt);
    EXPECT_EQ(Objects().size(), 3u);

    Run("rm");
    EXPECT_EQ(Run(" 2 "), " 2 \r\n" + Green("Об'єкт ID:2, назва: two видалено\n") + Prompt);
    // Numbers are positions in the current list and not lasting ids: with "two" gone, "three"
    // moves up from row 3 to row 2.
    EXPECT_EQ(Run("rm"), "rm\r\n" + Table({row("one"), row("three")}) + RowQuestion);
    // A leading plus sign is accepted, as are the blanks above.
    EXPECT_EQ(Run("+2"), "+2\r\n" + Green("Об'єкт ID:2, назва: three видалено\n") + Prompt);
    const auto objects = Objects();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].Info.Label, "one");
}

TEST_F(Files, RemovingAKeyErasesItsPage)
{
    StartKey({"--key", "5:1,flags=0x10,label=Підпис"});
    const std::string out = Run("rm");
    // Compares the number, label and type; the rest of a key's row is left open.
    EXPECT_NE(out.find(" 1: " + Cell("Підпис", 33) + "ключ "), std::string::npos) << PtyProcess::Printable(out);
    EXPECT_EQ(Run("1"), "1\r\n" + Green("Об'єкт ID:1, назва: Підпис видалено\n") + Prompt);
    auto token = Open(1234567);
    // The provisioned key sat on page 5, and the map shows that its page was really freed, not
    // just dropped from the list.
    EXPECT_TRUE(token->GetMemoryMap().at(5).IsFree);
    EXPECT_TRUE(Objects().empty());
}

// A certificate of the machine's own store, as a user would import one.
TEST_F(Files, ACertificateFromTheSystemStore)
{
    const std::filesystem::path store = "/etc/ssl/certs";
    // With an error_code these calls report a failure instead of throwing, so a missing folder
    // leads to the skip.
    std::error_code error;
    if (!std::filesystem::is_directory(store, error))
        ORVANTA_SKIP(store.string() + " is not on this machine (ca-certificates)");
    std::vector<std::filesystem::path> names;
    for (const auto& entry : std::filesystem::directory_iterator(store, error))
        if ((entry.path().extension() == ".pem" || entry.path().extension() == ".crt") && entry.is_regular_file(error))
            names.push_back(entry.path());
    // The order of a directory_iterator is unspecified; sorting makes repeated runs on one machine
    // pick the same certificate.
    std::sort(names.begin(), names.end());
    // The first one whose subject key identifier is 20 or 32 bytes.
    std::string path, id;
    Bytes der;
    for (const auto& name : names) {
        // BIO_new_file gives null for a file that cannot be opened; x is then null as well and the
        // file is passed over.
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(name.c_str(), "r"), BIO_free);
        std::unique_ptr<X509, decltype(&X509_free)> x(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
                                                          : nullptr,
                                                      X509_free);
        if (!x)
            continue;
        // The decoded extension is a new object that the caller must free. The result is null if
        // the extension is absent, cannot be decoded or occurs more than once.
        std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> ski(
            static_cast<ASN1_OCTET_STRING*>(X509_get_ext_d2i(x.get(), NID_subject_key_identifier, nullptr, nullptr)),
            ASN1_OCTET_STRING_free);
        // These are the lengths that SubjectKeyIdentifierLengths shows being stored; a shorter one
        // could be refused.
        if (!ski || (ASN1_STRING_length(ski.get()) != 20 && ASN1_STRING_length(ski.get()) != 32))
            continue;
        const auto* bytes = ASN1_STRING_get0_data(ski.get());
        // Copied out, because the bytes belong to ski, which is freed at the end of this round.
        id = HexOf(Bytes(bytes, bytes + ASN1_STRING_length(ski.get())));
        unsigned char* out = nullptr;
        // Given a null pointer, i2d_X509 allocates the buffer itself and returns its length, or a
        // negative value on failure. The buffer has to go back through OPENSSL_free.
        const int n = i2d_X509(x.get(), &out);
        ASSERT_GT(n, 0);
        der.assign(out, out + n);
        OPENSSL_free(out);
        path = name.string();
        break;
    }
    // path is set last, after the identifier and the DER, so an empty one means that no file
    // qualified.
    if (path.empty())
        ORVANTA_SKIP("no certificate in " + store.string() + " has a subject key identifier of 20 or 32 bytes");

    // Started after the search, so that a skipped test sets up no key.
    StartKey();
    EXPECT_EQ(Import(path), path + "\r\n" + AccessQuestion);
    EXPECT_EQ(Run("no"), "no\r\n" + Imported + Prompt);
    const auto objects = Objects();
    ASSERT_EQ(objects.size(), 1u) << path;
    // The expected identifier and DER were worked out with OpenSSL directly from the file,
    // independently of the utility's own reading of it.
    EXPECT_EQ(objects[0].Info.Id, id);
    EXPECT_EQ(objects[0].Data, der) << path;
}
