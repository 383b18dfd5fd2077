// "pka" and "vpka" against simulated keys: the keys offered, the choice, the
// attestation shown and saved, and its verification with no key open.
#include <gtest/gtest.h>

#include "DeviceCrypto.h"
#include "tests/e2e/DemoObjects.h"
#include "tests/e2e/OrvantaSession.h"
#include "tests/support/PcscdTest.h"
#include "token/BaseHsm.h"
#include "token/Hex.h"
#include "tests/support/FileText.h"
#include "tests/support/PrivateMounts.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace testenv;

namespace {

const std::string IdPrompt = "\r\nВведіть ID ключа для формування атестату: ";
const std::string SavePrompt = "Зберегти у файл (yes/no, по замовчанню - no): ";
const std::string NamePrompt = "Введіть ім'я файлу для збереження атестата ключа: ";
// Unlike the three prompts above, this one ends with a line break, so the answer is echoed on a
// line of its own.
const std::string VpkaPrompt =
    "Введіть ім'я файлу атестата ключа або значення атестата ключа в шістнадцятеричному форматі:\r\n";
const std::string NotFound = Red("Помилка: ключ з заданим ідентифікатором не знайдено\n");

// The identifiers of the public ECDSA key (20 bytes) and the private one (32).
const std::string PublicId = "0102030405060708090A0B0C0D0E0F1011121314";
const std::string PrivateId = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF";

// Blanks after the text up to the width, counted in characters.
std::string Fill(const std::string& text, std::size_t width)
{
    // Only bytes that begin a UTF-8 character are counted; continuation bytes have the form
    // 10xxxxxx. "Назва" is 10 bytes but 5 characters, so a width of 33 adds 28 blanks. Counting
    // bytes would shift each Cyrillic column.
    std::size_t chars = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80)
            ++chars;
    // Text at or over the width is returned uncut with no blanks. The test before the subtraction
    // keeps the unsigned difference from wrapping to a huge count.
    return text + std::string(chars < width ? width - chars : 0, ' ');
}

// The widths here must match those in EcdsaRow: "ID" padded to 4 stands over " 1: ", the type
// column takes 5 characters as "ключ " does, and the attributes take 9.
std::string Header()
{
    return Fill("ID", 4) + Fill("Назва", 33) + "Тип  Атрибути " + Fill("Розмір/параметри", 20) +
           Fill("Ідентифікатор ключа", 27) + Fill("Додаток", 16);
}

// A public, private or exportable-nothing ECDSA P-256 key of model 2000.
std::string EcdsaRow(int row, const std::string& label, const std::string& id, bool isPublic)
{
    // The row prefix is four characters wide for rows 1 to 9 only. The identifier is cut to its
    // first 24 hexadecimal digits plus "..", 26 characters in a column of 27, so one blank always
    // remains before the next column.
    return " " + std::to_string(row) + ": " + Fill(label, 33) + "ключ " + Fill(isPublic ? "     " : "*    ", 9) +
           Fill("ECDSA, ЕК P256", 20) + Fill(id.substr(0, 24) + "..", 27) + Fill("", 16);
}

// What "vpka" prints for a good attestation.
std::string Verified(const std::string& id, const std::string& type, std::uint32_t serial)
{
    // The identifier is expected in full here, not cut as in the table, and the serial number as
    // an unsigned decimal. The last line carries an extra line break before the prompt that the
    // callers append.
    return Green("\nАтестат ключа успішно перевірено:\n") +
           Line("Приватний ключ, що відповідає відкритому ключу з ідентифікатором " + id +
                ", згенеровано та зберігається без можливості видобування у пристрої створення кваліфікованого "
                "підпису") +
           Line("Тип пристрою:            " + type) + Line("Серійний номер пристрою: " + std::to_string(serial) + "\n");
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& data)
{
    // Truncation matters where a test writes the same path twice: the second round starts again
    // from exactly these bytes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

bool Sent(const std::vector<LoggedApdu>& apdus, int opcode)
{
    // The opcode is the second byte of a command, so shorter entries are passed over. The tests
    // look for 241, the command that asks the key for an attestation.
    for (const auto& a : apdus)
        if (a.command.size() > 1 && a.command[1] == opcode)
            return true;
    return false;
}

// Drives one utility session against one simulated key. StartKey or StartEcdsaKey must come first,
// because the session, the serial number in the prompt and the folder for files are set there;
// then Open, then LogIn where private keys are needed. Each helper leaves the session at a known
// prompt or question, and the next step relies on that.
class Attest : public PcscdTest {
protected:
    void StartKey(std::uint32_t serial, std::vector<std::string> provision)
    {
        // Kept for Prompt, which builds the expected prompt from the serial number of the open
        // key.
        serial_ = serial;
        Env().AddKey(PcscdEnv::Prefixed("1"), SimKey{serial, std::move(provision), {}});
        // The key is added before the environment starts, and the utility is launched last, so it
        // finds the simulated key already there.
        Env().Start();
        session_ = std::make_unique<OrvantaSession>();
        files_ = Env().Dir() + "/files";
        std::filesystem::create_directory(files_);
    }
    // The key of the listing tests: a public ECDSA key beside its public-key
    // object, an AES key and a certificate; after the login also a private
    // ECDSA key with a 32-byte identifier.
    void StartEcdsaKey()
    {
        // The second ECDSA key has no access=public, which is why it stays out of the listing
        // until the user logs in. The AES key and the certificate are there to be left out of the
        // listing in both states.
        StartKey(7654321, {"--key", "5:1,access=public,label=Підпис,id=" + PublicId + ",pub=62", "--key",
                           "7:11,access=public,label=AES", "--key", "3:1,label=Приватний,id=" + PrivateId, "--page",
                           "20:public:12:20:300"});
    }
    std::string Run(std::string_view line) { return session_->Run(line); }
    // The role is "[ ]" for a key opened without a login and "[K]" once the user is in. With no
    // key open the prompt is a bare "> ", which the tests write out themselves.
    std::string Prompt(const char* role = "[ ]") const { return std::to_string(serial_) + role + "> "; }
    // With a single key attached, "open" goes straight to the key's prompt without asking which
    // one.
    void Open() { ASSERT_TRUE(Run("open").ends_with("\r\n\r\n" + Prompt())); }
    void LogIn()
    {
        ASSERT_TRUE(Run("login").ends_with(": "));
        ASSERT_TRUE(Run("12345678").ends_with(Prompt("[K]")));
    }

    // "pka" up to the save question for the row; returns the hexadecimal
    // text shown, after checking every byte of the output around it.
    std::string AttestRow(int row, const std::string& listing)
    {
        // Needs an open key, a logged-in user and a listing that matches the table exactly, since
        // the whole output up to the question is compared.
        EXPECT_EQ(Run("pka"), "pka\r\n" + listing + IdPrompt);
        const std::string out = Run(std::to_string(row));
        // The start of the output is spelled out with its raw colour code because the hexadecimal
        // text after it is not known in advance; it runs from here to the next line break.
        const std::string lead = std::to_string(row) + "\r\n\x1b[92m\r\nАтестат ключа сформовано: ";
        const std::size_t end = out.find("\r\n", lead.size());
        // Without the expected start or a closing line break there is nothing to cut out, so the
        // output is reported in printable form and an empty string returned.
        if (!out.starts_with(lead) || end == std::string::npos) {
            ADD_FAILURE() << PtyProcess::Printable(out);
            return {};
        }
        const std::string hex = out.substr(lead.size(), end - lead.size());
        // Now that the text is known, the complete output is compared again, which also covers the
        // closing colour code and the save question.
        EXPECT_EQ(out, std::to_string(row) + "\r\n" + Green("\nАтестат ключа сформовано: " + hex + "\n") + SavePrompt);
        // The save question is still waiting at this point: the caller has to answer it before it
        // runs another command.
        return hex;
    }

    // "vpka" with the line typed at its prompt.
    std::string Vpka(const std::string& line)
    {
        auto& pty = session_->Pty();
        // Taken before the command is typed, so the returned output covers both the echoed command
        // with its question and the answer. VpkaEcho builds that same beginning.
        const auto mark = pty.Mark();
        pty.Type("vpka");
        pty.Press(Key::Enter);
        // The line is typed only after the question has appeared, so it is read as the answer to
        // it.
        EXPECT_TRUE(Shown(pty.WaitFor(VpkaPrompt, mark, 10s)));
        pty.Type(line);
        pty.Press(Key::Enter);
        return session_->WaitPrompt(mark);
    }
    std::string VpkaEcho(const std::string& line) const { return "vpka\r\n" + VpkaPrompt + line + "\r\n"; }

    std::uint32_t serial_ = 0;
    std::string files_;
    // Null until StartKey runs; Run and Vpka use it without a check.
    std::unique_ptr<OrvantaSession> session_;
};

}  // namespace

TEST_F(Attest, NoKeyToAttest)
{
    // Both keys are of symmetric ciphers, AES and Kalyna, and the other objects are no keys, so no
    // row qualifies even after a login.
    StartKey(1234567, {"--key", "3:11,label=AES", "--key", "4:13,access=public,label=Kalyna", "--page",
                       "20:public:12:20:300", "--page", "30:private:8:30:150", "--page", "40:public:4:40:168"});
    EXPECT_EQ(Run("pka"), "pka\r\n" + Red("Помилка: КЕ ORVANTA не відкрито\n") + "> ");
    Open();
    LogIn();
    // Marked after the login, so that only what "pka" itself sends is examined.
    const auto mark = Env().LogMark();
    // The table header is printed even when no row follows it.
    EXPECT_EQ(Run("pka"), "pka\r\n" + Line(Header()) + Red("Помилка: Відсутні ключі для фомування атестату\n") +
                              Prompt("[K]"));
    // The refusal is decided from the object list alone; the key is not asked for an attestation.
    EXPECT_FALSE(Sent(Env().Apdus(mark), 241));
}

TEST_F(Attest, OnlyAsymmetricKeysAreOfferedAndChosenByRow)
{
    StartEcdsaKey();
    Open();
    const std::string listing = Line(Header()) + Line(EcdsaRow(1, "Підпис", PublicId, true));
    EXPECT_EQ(Run("pka"), "pka\r\n" + listing + IdPrompt);
    // Text that is no number repeats the question, while a number outside the table ends the
    // command, as the next lines show.
    EXPECT_EQ(Run("abc"), "abc\r\n" + IdPrompt);
    // Rows count from 1, so 0 lies just below the range; with one row listed, 2 lies just above
    // it.
    EXPECT_EQ(Run("0"), "0\r\n" + NotFound + Prompt());
    EXPECT_EQ(Run("pka"), "pka\r\n" + listing + IdPrompt);
    EXPECT_EQ(Run("2"), "2\r\n" + NotFound + Prompt());

    // Before a login no device certificate is known: nothing is asked of the key.
    const auto mark = Env().LogMark();
    EXPECT_EQ(Run("pka"), "pka\r\n" + listing + IdPrompt);
    EXPECT_EQ(Run("1"), "1\r\n" + Red("\nВідсутній сетрифікат пристрою\n") + Prompt());
    EXPECT_FALSE(Sent(Env().Apdus(mark), 241));
}

TEST_F(Attest, AttestationShownSavedAndVerifiedWithNoKeyOpen)
{
    StartEcdsaKey();
    Open();
    LogIn();
    // Once the user is in, the private key is row 2.
    const std::string listing = Line(Header()) + Line(EcdsaRow(1, "Підпис", PublicId, true)) +
                                Line(EcdsaRow(2, "Приватний", PrivateId, false));
    // Counts the entries in the folder, to show that a refused save creates nothing, and to number
    // the saved files.
    const auto filesNow = [&] {
        return std::distance(std::filesystem::directory_iterator(files_), std::filesystem::directory_iterator());
    };

    // The answer is taken as typed: " yes" with a leading blank does not count as yes, and an
    // empty line falls back to the default, no.
    struct Case {
        std::string Answer;
        bool Saves;
    } cases[] = {{"Y", true}, {"yes", true}, {"так", true}, {"no", false}, {"ні", false}, {"", false}, {" yes", false}};
    // Ends up as the last saved path and is verified further down, once the key is closed.
    std::string saved;
    for (const Case& c : cases) {
        SCOPED_TRACE("answer '" + c.Answer + "'");
        const std::string hex = AttestRow(1, listing);
        const std::vector<std::uint8_t> bytes = Hex::HexStringToByteArray(hex);
        // One leading byte, one length byte, 20 bytes of identifier and 204 bytes of signature and
        // certificate make 226 bytes, hence 452 digits.
        EXPECT_EQ(hex.size(), 452u);
        // The round trip shows that the text is in the converter's own form, with the same letter
        // case and no separators.
        EXPECT_EQ(Hex::ByteArrayToHexString(bytes, 0, static_cast<std::int32_t>(bytes.size())), hex);
        std::vector<std::uint8_t> id;
        // Checked through the library as well: it returns the device's certificate and fills in
        // the identifier of the attested key.
        const HsmCert cert = BaseHsm::VerifyKeyAttestate(bytes, id);
        EXPECT_EQ(Hex::ByteArrayToHexString(id, 0, static_cast<std::int32_t>(id.size())), PublicId);
        EXPECT_EQ(cert.Serial, 7654321u);
        EXPECT_EQ(cert.Type, 1u);

        const auto before = filesNow();
        if (!c.Saves) {
            // After a refusal the prompt returns at once, without a question about the file name.
            EXPECT_EQ(Run(c.Answer), c.Answer + "\r\n\r\n" + Prompt("[K]"));
            EXPECT_EQ(filesNow(), before);
            continue;
        }
        // The count grows with each save, so the three accepted answers write saved-0, saved-1 and
        // saved-2 and none overwrites another.
        const std::string path = files_ + "/saved-" + std::to_string(before) + ".pka";
        EXPECT_EQ(Run(c.Answer), c.Answer + "\r\n\r\n" + NamePrompt);
        EXPECT_EQ(Run(path), path + "\r\n" + Green("Атестат ключа успішно збережено у файл " + path + "\n") +
                                 Prompt("[K]"));
        // The file holds the raw 226 bytes, not the hexadecimal text shown on the screen.
        EXPECT_EQ(FileBytes(path), bytes);
        saved = path;
    }

    AttestRow(1, listing);
    // An empty file name calls the save off even after a yes.
    EXPECT_EQ(Run("yes"), "yes\r\n\r\n" + NamePrompt);
    EXPECT_EQ(Run(""), "\r\n" + Red("Атестат ключа не збережено\n") + Prompt("[K]"));

    // A file that cannot be written: the system's reason, after the attestation was shown.
    const std::string unwritable = files_ + "/no-such-folder/a.pka";
    AttestRow(1, listing);
    Run("yes");
    EXPECT_EQ(Run(unwritable),
              unwritable + "\r\n" +
                  Red("\nCannot write file '" + unwritable + "': No such file or directory\n") + Prompt("[K]"));

    // An existing file is replaced whole.
    const std::string existing = files_ + "/existing.pka";
    // Longer than an attestation on purpose: if the old content were not dropped, 774 of these
    // bytes would remain after the new 226.
    WriteFile(existing, std::vector<std::uint8_t>(1000, 'x'));
    const std::string replacing = AttestRow(1, listing);
    Run("yes");
    EXPECT_TRUE(Run(existing).ends_with(Prompt("[K]")));
    EXPECT_EQ(FileBytes(existing), Hex::HexStringToByteArray(replacing));

    // A 32-byte identifier gives 476 characters.
    const std::string hex32 = AttestRow(2, listing);
    // The identifier is 12 bytes longer than the other, which adds 24 digits to 452.
    EXPECT_EQ(hex32.size(), 476u);
    Run("no");

    // From here on no key is open. The mark follows the close, so the closing commands are not
    // counted against "vpka".
    EXPECT_EQ(Run("close"), "close\r\n\r\n> ");
    const auto mark = Env().LogMark();
    const std::string good = Verified(PublicId, "ключ електронний ORVANTA", 7654321) + "> ";
    EXPECT_EQ(Vpka(saved), VpkaEcho(saved) + good);
    // All 226 bytes of the file as text: 452 digits, the shortest line taken as an attestation
    // rather than a file name.
    const std::string shown = Hex::ByteArrayToHexString(FileBytes(saved), 0, 226);
    EXPECT_EQ(Vpka(shown), VpkaEcho(shown) + good);
    std::string lower = hex32;
    for (char& ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Lower-case digits are accepted, and the identifier is still printed in upper case.
    EXPECT_EQ(Vpka(lower), VpkaEcho(lower) + Verified(PrivateId, "ключ електронний ORVANTA", 7654321) + "> ");

    // Up to 451 characters a line names a file; from 452 on it is text.
    const std::string base = files_ + "/";
    // A single path component may not exceed 255 bytes on common Linux file systems, so a path of
    // about 450 characters needs a long folder in between. The file name then fills up whatever
    // length is left.
    const std::string dir = base + std::string(200, 'd');
    std::filesystem::create_directory(dir);
    for (std::size_t length : {451u, 452u}) {
        const std::string path = dir + "/" + std::string(length - dir.size() - 1, 'f');
        ASSERT_EQ(path.size(), length);
        // Both paths hold the same good attestation, so the length of the line alone decides the
        // outcome. At 452 the path is parsed as hexadecimal digits and fails.
        std::filesystem::copy_file(saved, path);
        const std::string out = Vpka(path);
        if (length == 451)
            EXPECT_EQ(out, VpkaEcho(path) + good);
        else
            EXPECT_EQ(out, VpkaEcho(path) + Red("\nIndex was outside the bounds of the array.\n") + "> ");
    }
    const std::string missing = files_ + "/missing.pka";
    EXPECT_EQ(Vpka(missing),
              VpkaEcho(missing) + Red("\nCannot read file '" + missing + "': No such file or directory\n") + "> ");
    EXPECT_TRUE(Env().Apdus(mark).empty()) << "vpka talks to no key";
}

TEST_F(Attest, VpkaWithNoKeyOpen)
{
    // The key is attached but not opened in this test.
    StartKey(1234567, {});
    const std::string none = Red("Атестат ключа не вказано\n") + "> ";
    EXPECT_EQ(Vpka(""), VpkaEcho("") + none);
    const std::string shortFile = files_ + "/short.pka";
    // One byte short of the 226 that an attestation with a 20-byte identifier takes.
    WriteFile(shortFile, std::vector<std::uint8_t>(225, 1));
    EXPECT_EQ(Vpka(shortFile), VpkaEcho(shortFile) + Red("\nНеправильний формат атестату ключа\n") + "> ");

    // Certificates of other device types, made here under the build's issuer.
    const tt::EcKey* issuer = tt::TrustedIssuer();
    // The certificates below must be signed by the issuer this build trusts; without its private
    // half they cannot be made.
    if (!issuer)
        ORVANTA_SKIP("the issuer key of this build has no private half here");
    const tt::Bytes id(20, 0x5A);
    std::string idHex;
    for (int i = 0; i < 20; ++i)
        idHex += "5A";
    // Type 1 is covered by the simulated key's own attestation. Types 0 and 4 lie on either side
    // of the named ones and still verify, with the device shown as unknown.
    struct Case {
        std::uint32_t Type;
        const char* Name;
    } cases[] = {{2, "криптомодуль VARDO mini"}, {3, "криптомодуль VARDO"}, {4, "невідомо"}, {0, "невідомо"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Type);
        // The device key signs the identifier and its public half goes into a certificate signed
        // by the issuer, so both links of the chain hold in each round.
        const tt::EcKey device = tt::EcKey::Generate();
        // Layout: the byte 1, the identifier's length, the identifier, the signature over it, then
        // the device certificate.
        tt::Bytes attestation = {1, 20};
        attestation.insert(attestation.end(), id.begin(), id.end());
        // The 20 bytes of the identifier are signed as they are, in place of a digest, with no
        // hashing before.
        const tt::Bytes signature = device.SignDigest(id);
        attestation.insert(attestation.end(), signature.begin(), signature.end());
        // The serial number 4000000000 is above 2147483647, so printing it as a signed 32-bit
        // number would show a negative value.
        const tt::Bytes cert = tt::Certificate(4000000000u, c.Type, 1, device.PublicXY(), issuer);
        attestation.insert(attestation.end(), cert.begin(), cert.end());
        const std::string path = files_ + "/type-" + std::to_string(c.Type) + ".pka";
        WriteFile(path, attestation);
        EXPECT_EQ(Vpka(path), VpkaEcho(path) + Verified(idHex, c.Name, 4000000000u) + "> ");
    }
}

TEST_F(Attest, ASavedAttestationIsWholeOrNothing)
{
    // Set before the session starts, because a child process inherits the umask. It applies to the
    // whole test process, hence the restoration at the end.
    const mode_t umask = ::umask(027);
    StartEcdsaKey();
    Open();
    LogIn();
    const std::string listing = Line(Header()) + Line(EcdsaRow(1, "Підпис", PublicId, true)) +
                                Line(EcdsaRow(2, "Приватний", PrivateId, false));
    // Answers yes and gives the path; returns the hexadecimal text shown together with the
    // utility's last output, so each caller judges the outcome itself.
    const auto save = [&](const std::string& path) {
        const std::string hex = AttestRow(1, listing);
        EXPECT_EQ(Run("yes"), "yes\r\n\r\n" + NamePrompt);
        return std::make_pair(hex, Run(path));
    };

    // Everyone may read an attestation, less the umask, new or replaced.
    const std::string path = files_ + "/a.pka";
    for (const char* round : {"new", "replaced"}) {
        SCOPED_TRACE(round);
        const auto [hex, out] = save(path);
        EXPECT_EQ(out, path + "\r\n" + Green("Атестат ключа успішно збережено у файл " + path + "\n") + Prompt("[K]"));
        EXPECT_EQ(FileBytes(path), Hex::HexStringToByteArray(hex));
        // 0666 less the umask 027 gives 0640.
        EXPECT_EQ(static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777u, 0640u);
        // Narrows the file between the rounds: the second round gets 0640 again only if the mode
        // of the replaced file is not carried over.
        std::filesystem::permissions(path, std::filesystem::perms(0600));
    }

    // A read-only folder, for root too: the old file stays.
    const std::string folder = files_ + "/ro";
    std::filesystem::create_directory(folder);
    const std::string old = folder + "/a.pka";
    // Written before the folder is mounted read-only over itself; afterwards it could not be
    // created.
    WriteFile(old, {'o', 'l', 'd'});
    const BindMount readOnly(folder, folder, true);
    EXPECT_EQ(save(old).second,
              old + "\r\n" + Red("\nCannot write file '" + old + "': Read-only file system\n") + Prompt("[K]"));
    EXPECT_EQ(FileText(old), "old");
    // One entry means that the failed save left no partial or temporary file beside the old one.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
    ::umask(umask);
}

TEST_F(Attest, VpkaReadsNoMoreThanAnAttestationFromARegularFile)
{
    StartKey(1234567, {});
    // Nobody writes to this pipe, so a plain blocking open for reading would hang; the expected
    // answer is an immediate error.
    const std::string fifo = files_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A pipe, an endless device and a folder: none is a regular file, and only the folder gets a
    // reason of its own.
    for (const std::string& name : {fifo, std::string("/dev/zero"), files_}) {
        SCOPED_TRACE(name);
        const std::string reason = name == files_ ? "Is a directory" : "Invalid argument";
        EXPECT_EQ(Vpka(name), VpkaEcho(name) + Red("\nCannot read file '" + name + "': " + reason + "\n") + "> ");
    }

    // The longest attestation and one byte more, then a sparse tail: what is
    // read of them is one byte too long.
    std::vector<std::uint8_t> longest(238, 0x11);
    // A plausible beginning, identifier length 32 included, so that the extra byte is what makes
    // the file wrong: 2 + 32 + 204 = 238, and the byte appended below makes 239.
    longest[0] = 1;
    longest[1] = 32;
    longest.push_back(0);
    const std::string path = files_ + "/long.pka";
    for (const std::uintmax_t size : {std::uintmax_t{239}, std::uintmax_t{8} << 30}) {
        SCOPED_TRACE(size);
        WriteFile(path, longest);
        // 239 leaves the file as written; 8 GiB extends it with a hole that takes almost no disk
        // space but would be costly to read whole.
        std::filesystem::resize_file(path, size);
        EXPECT_EQ(Vpka(path), VpkaEcho(path) + Red("\nНеправильний формат атестату ключа\n") + "> ");
    }
}

// What the README's walk-through shows a new user on the demo's first key.
TEST_F(Attest, DemoWalkThrough)
{
    std::vector<std::string> demo = DemoObjects();
    demo.insert(demo.end(), {"--model", "2000"});
    StartKey(1234567, demo);
    Open();
    // Before the login only the public objects are listed: no key to offer.
    EXPECT_EQ(Run("pka"), "pka\r\n" + Line(Header()) + Red("Помилка: Відсутні ключі для фомування атестату\n") +
                              Prompt());
    LogIn();
    const std::string listed = Run("pka");
    // The position of row 1 is kept, to compare its identifier with the saved file at the end.
    const std::size_t first = listed.find(" 1: Вхід");
    EXPECT_NE(first, std::string::npos) << PtyProcess::Printable(listed);
    EXPECT_NE(listed.find(" 2: Підпис"), std::string::npos);
    EXPECT_EQ(listed.find(" 3: "), std::string::npos) << "neither the AES key nor the data file";
    EXPECT_TRUE(listed.ends_with(IdPrompt));
    EXPECT_TRUE(Run("1").ends_with(SavePrompt));
    const std::string path = files_ + "/vhid.pka";
    EXPECT_EQ(Run("yes"), "yes\r\n\r\n" + NamePrompt);
    // The listing is the same as before: making an attestation changes nothing in the table.
    EXPECT_TRUE(Run(path).ends_with(Prompt("[K]")));
    // "Підпис" may be exported: the key does not attest it.
    EXPECT_EQ(Run("pka"), listed);
    EXPECT_EQ(Run("2"), "2\r\n" + Red("\nПомилка формування атестата ключа\n") + Prompt("[K]"));
    EXPECT_EQ(Run("close"), "close\r\n\r\n> ");

    const std::vector<std::uint8_t> saved = FileBytes(path);
    ASSERT_EQ(saved.size(), 226u);
    // Skips the leading byte and the length byte and takes the 20 bytes of the identifier.
    const std::string id = Hex::ByteArrayToHexString(saved, 2, 20);
    // The earlier check of the position lets the test go on after a failure, but taking a
    // substring from npos would throw.
    ASSERT_NE(first, std::string::npos);
    const std::string row1 = listed.substr(first, listed.find("\r\n", first) - first);
    // Row 1 shows the first 24 of 40 digits and "..", 26 characters in a column of 27, so a single
    // blank separates them from the application "demo".
    EXPECT_NE(row1.find(" " + id.substr(0, 24) + ".. demo"), std::string::npos) << "the identifier of row 1";
    EXPECT_EQ(Vpka(path), VpkaEcho(path) + Verified(id, "ключ електронний ORVANTA", 1234567) + "> ");
}

// A copy made by "export" came into the key by import: though it may not be
// exported again, the key does not attest it.
TEST_F(Attest, ACopyOfAKeyIsNotAttested)
{
    std::vector<std::string> demo = DemoObjects();
    demo.insert(demo.end(), {"--model", "2000"});
    StartKey(1234567, demo);
    Open();
    LogIn();
    // "Підпис" is row 4 of the object table; the copy goes onto the open key.
    EXPECT_TRUE(Run("export").ends_with(": "));
    EXPECT_TRUE(Run("4").ends_with(": "));
    // Chooses the key that is already open as the destination, so no second password is asked.
    EXPECT_TRUE(Run("1").ends_with(": "));
    EXPECT_TRUE(Run("Копія").ends_with(": "));
    // The empty answer gives the copy no attributes, so it may not be exported again.
    EXPECT_EQ(Run(""), "\r\n" + Green("Ключ успішно експортовано\n") + Prompt("[K]"));

    const std::string listed = Run("pka");
    // The copy is offered with "*" alone among its attributes; being listed does not mean that the
    // key will attest it.
    EXPECT_NE(listed.find(" 1: " + Fill("Копія", 33) + "ключ " + Fill("*    ", 9)), std::string::npos)
        << PtyProcess::Printable(listed);
    EXPECT_NE(listed.find(" 2: Вхід"), std::string::npos) << PtyProcess::Printable(listed);
    EXPECT_EQ(Run("1"), "1\r\n" + Red("\nПомилка формування атестата ключа\n") + Prompt("[K]"));
    EXPECT_EQ(Run("pka"), listed);
    // The key made on the device is still attested in the same session, so the refusal concerns
    // the copy and not the state of the key.
    EXPECT_TRUE(Run("2").ends_with(SavePrompt));
    EXPECT_EQ(Run("no"), "no\r\n\r\n" + Prompt("[K]"));
}

// What the host makes of a key that answers badly, through the whole stack.
TEST_F(Attest, BadAnswersOfTheKey)
{
    StartEcdsaKey();
    const std::string listing = Line(Header()) + Line(EcdsaRow(1, "Підпис", PublicId, true)) +
                                Line(EcdsaRow(2, "Приватний", PrivateId, false));
    // Options for the simulator and the message they should lead to. The first two spoil the
    // answer to command 241 itself; with the last one an attestation arrives, but the host's own
    // check rejects it before anything is shown.
    struct Case {
        std::vector<std::string> Serve;
        std::string Message;
    } cases[] = {
        {{"--data-length", "241:63"}, "Помилка формування атестата ключа"},
        {{"--fail", "241:9"}, "Помилка формування атестата ключа"},
        {{"--attest-hashed"}, "Невалідний атестат ключа"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Serve[0]);
        // The simulator is restarted with other options while the utility keeps running, which is
        // why each round opens the key and logs in anew and closes the key at its end.
        Env().StopSim(0);
        Env().StartSim(0, c.Serve);
        Open();
        LogIn();
        EXPECT_EQ(Run("pka"), "pka\r\n" + listing + IdPrompt);
        // Row 2 is the key with the 32-byte identifier. The error ends the command, and the user
        // stays logged in.
        EXPECT_EQ(Run("2"), "2\r\n" + Red("\n" + c.Message + "\n") + Prompt("[K]"));
        EXPECT_EQ(Run("close"), "close\r\n\r\n> ");
    }
}
