// The object table: its header, its rows byte for byte on every model, the
// size-or-parameters texts and curve names, and "ls" on a fake key.
#include "ObjectPages.h"
#include "TokenTestSupport.h"

#include "shell/Util.h"
#include "token/HsmException.h"
#include "token/OrvantaToken.h"

#include <gtest/gtest.h>

namespace {

using tt::Bytes;
using tt::FakeMemory;
using tt::PageByte0;

// Checks the listing of a key's objects from single cells up to the complete "ls". File and Key
// build records that go directly to the printing functions of Util, and the expected rows are put
// together from texts and runs of blanks, so column widths can be read off. The Ls tests place
// pages in a FakeMemory instead, install it on the fake key and compare both the output and the
// returned records. Util::Hsm is shared state that affects the layout: Open sets it for the wanted
// model before a row is printed, and TearDown clears it.
std::string B(std::size_t n)
{
    return std::string(n, ' ');
}

const std::string Id40 = "0123456789ABCDEF0123456789ABCDEF01234567";
// The cell shows the first 24 of the 40 digits, two dots and a blank, 27 characters together.
const std::string Id40Cell = "0123456789ABCDEF01234567.." + B(1);

// The defaults describe a private object without identifier or application. Private objects get
// the star in the attributes column, so a row without one needs isPublic set.
HsmFileInfo File(HsmFileType type, std::uint32_t size, std::string label, std::string id = {}, bool isPublic = false,
                 std::string application = {})
{
    HsmFileInfo r;
    r.Type = type;
    r.Size = size;
    r.Label = std::move(label);
    r.Id = std::move(id);
    r.IsPublic = isPublic;
    r.Application = std::move(application);
    return r;
}

// What size and parameter mean depends on the mechanism. For 1 and 3 to 6 the parameter is a curve
// code; for 7 and 8 the size is already in bits; for 11 to 14 it is in bytes, so 16 is shown as
// AES-128.
HsmFileInfo Key(std::int32_t mechanism, std::uint8_t flags, std::uint16_t parameter, std::uint32_t size,
                std::string label = "k", std::string id = Id40, bool isPublic = false, std::string application = {})
{
    HsmFileInfo r = File(HsmFileType::Key, size, std::move(label), std::move(id), isPublic, std::move(application));
    // The cast lets a case use numbers that have no text of their own, such as 2 or 255.
    r.Mechanism = static_cast<HsmMechanism>(mechanism);
    r.Flags = HsmKeyFlags(flags);
    r.Parameter = parameter;
    return r;
}

class ObjectTable : public tt::FakeKeyTest {
protected:
    // Replaces the open token by one of the given model. The old one is released first, because a
    // single test may go through several models on the same fake key.
    void Open(std::uint32_t model)
    {
        Util::Hsm.reset();
        Info.Model = model;
        Util::Hsm = OpenAs<OrvantaToken>();
    }
    void TearDown() override
    {
        // The token goes first, while the fake key it was opened on still exists.
        Util::Hsm.reset();
        tt::FakeKeyTest::TearDown();
    }
    // Runs the callable and returns what it wrote to standard output. An exception passes through
    // to the caller, and the text written before it is lost.
    template <class F>
    static std::string Printed(F&& print)
    {
        ::testing::internal::CaptureStdout();
        // The capture has to be ended on the failing path too: GoogleTest allows one capture of
        // standard output at a time, and the next test that starts one would abort.
        try {
            print();
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            throw;
        }
        return ::testing::internal::GetCapturedStdout();
    }
};

// The columns are 4, 33, 5, 9, 20, 27 and 16 characters wide, 114 in total. The rows below are
// padded to the same widths.
const std::string Header = "ID  Назва" + B(28) + "Тип  Атрибути Розмір/параметри" + B(4) + "Ідентифікатор ключа" +
                           B(8) + "Додаток" + B(9) + "\n";

TEST_F(ObjectTable, HeaderLine)
{
    EXPECT_EQ(Printed([] { Util::PrintFileInfoHeader(); }), Header);
}

// Rows cover the limits of the columns. Padding counts characters, not bytes: 16 Cyrillic letters
// get 17 blanks, as 32 bytes of them still fill only 16 places. A character outside the BMP counts
// as two, so the emoji label of four characters is followed by 28 blanks instead of 29. Text too
// wide for its column is not cut: 22 characters of parameters push the rest of the row two places
// to the right.
TEST_F(ObjectTable, RowsByteForByte)
{
    struct Case {
        const char* Name;
        // Models 1000 and 2000 have five attribute places: star, blank, e, d and h. Models 3000
        // and 4000 add b and s, with two blanks fewer behind them. There flag 0x20 shows b alone
        // and 0x40 shows both letters, while on the older layout the two flags leave no mark.
        std::uint32_t Model;
        // Counted from 0 and printed from 1, right-aligned to two places, so position 99 gives
        // "100" and widens the row by one.
        std::int32_t Position;
        HsmFileInfo Record;
        // The identifier is shown for keys and certificates; for a data object it stays blank even
        // when the record has one. The two dots follow an identifier of 10 characters as well,
        // although nothing was cut off.
        std::string Row;
    } cases[] = {
        {"private data object", 2000, 0, File(HsmFileType::Data, 100, "report"),
         " 1: report" + B(27) + "дані " + "* " + B(7) + "100 байт" + B(12) + B(27) + B(16)},
        {"public certificate", 2000, 1, File(HsmFileType::Certificate, 1234, "CA", Id40, true),
         " 2: CA" + B(31) + "серт " + B(9) + "1234 байт" + B(11) + Id40Cell + B(16)},
        {"exportable ECDSA key, model 1000", 1000, 2, Key(1, 0x10, 4, 32, "Підпис", Id40, false, "demo"),
         " 3: Підпис" + B(27) + "ключ " + "* e  " + B(4) + "ECDSA, ЕК P256" + B(6) + Id40Cell + "demo" + B(12)},
        {"exportable ECDSA key, model 2000", 2000, 2, Key(1, 0x10, 4, 32, "Підпис", Id40, false, "demo"),
         " 3: Підпис" + B(27) + "ключ " + "* e  " + B(4) + "ECDSA, ЕК P256" + B(6) + Id40Cell + "demo" + B(12)},
        {"exportable ECDSA key, model 3000", 3000, 2, Key(1, 0x10, 4, 32, "Підпис", Id40, false, "demo"),
         " 3: Підпис" + B(27) + "ключ " + "* e    " + B(2) + "ECDSA, ЕК P256" + B(6) + Id40Cell + "demo" + B(12)},
        {"exportable ECDSA key, model 4000", 4000, 2, Key(1, 0x10, 4, 32, "Підпис", Id40, false, "demo"),
         " 3: Підпис" + B(27) + "ключ " + "* e    " + B(2) + "ECDSA, ЕК P256" + B(6) + Id40Cell + "demo" + B(12)},
        {"button for every signature, model 3000", 3000, 0, Key(1, 0x50, 4, 32),
         " 1: k" + B(32) + "ключ " + "* e  bs" + B(2) + "ECDSA, ЕК P256" + B(6) + Id40Cell + B(16)},
        {"button to sign, model 4000", 4000, 0, Key(1, 0x20, 4, 32),
         " 1: k" + B(32) + "ключ " + "*    b " + B(2) + "ECDSA, ЕК P256" + B(6) + Id40Cell + B(16)},
        {"button to sign, model 1000", 1000, 0, Key(1, 0x20, 4, 32),
         " 1: k" + B(32) + "ключ " + "*    " + B(4) + "ECDSA, ЕК P256" + B(6) + Id40Cell + B(16)},
        {"button for every signature, model 2000", 2000, 0, Key(1, 0x40, 4, 32),
         " 1: k" + B(32) + "ключ " + "*    " + B(4) + "ECDSA, ЕК P256" + B(6) + Id40Cell + B(16)},
        {"flag 0x80, model 2000", 2000, 0, Key(1, 0x80, 4, 32),
         " 1: k" + B(32) + "ключ " + "*   h" + B(4) + "ECDSA, ЕК P256" + B(6) + Id40Cell + B(16)},
        {"flag 0x80, model 4000", 4000, 0, Key(1, 0x80, 4, 32),
         " 1: k" + B(32) + "ключ " + "*   h  " + B(2) + "ECDSA, ЕК P256" + B(6) + Id40Cell + B(16)},
        {"every flag, model 3000", 3000, 0, Key(1, 0xFF, 4, 32, "k", Id40, true),
         " 1: k" + B(32) + "ключ " + "  edhbs" + B(2) + "ECDSA, ЕК P256" + B(6) + Id40Cell + B(16)},
        {"public key without identifier", 2000, 0, File(HsmFileType::PublicKey, 168, "pub", "", true),
         " 1: pub" + B(30) + "пуб.к" + B(9) + "168 байт" + B(12) + B(27) + B(16)},
        {"data object with an identifier", 2000, 0, File(HsmFileType::Data, 5, "d", Id40, true),
         " 1: d" + B(32) + "дані " + B(9) + "5 байт" + B(14) + B(27) + B(16)},
        {"object type without a name", 2000, 0, File(HsmFileType{6}, 5, "d", Id40, true),
         " 1: d" + B(32) + "дані " + B(9) + "5 байт" + B(14) + B(27) + B(16)},
        {"RSA", 2000, 0, Key(7, 0, 2048, 2048),
         " 1: k" + B(32) + "ключ " + "*    " + B(4) + "RSA, 2048 біт" + B(7) + Id40Cell + B(16)},
        {"RSA (CRT)", 2000, 0, Key(8, 0, 2048, 2048),
         " 1: k" + B(32) + "ключ " + "*    " + B(4) + "RSA (CRT), 2048 біт" + B(1) + Id40Cell + B(16)},
        {"AES-128", 2000, 0, Key(11, 0, 0, 16),
         " 1: k" + B(32) + "ключ " + "*    " + B(4) + "AES-128" + B(13) + Id40Cell + B(16)},
        {"Калина-256/256", 2000, 0, Key(13, 0, 0, 32),
         " 1: k" + B(32) + "ключ " + "*    " + B(4) + "Калина-256/256" + B(6) + Id40Cell + B(16)},
        {"ДСТУ ГОСТ 28147", 2000, 0, Key(15, 0, 0, 32),
         " 1: k" + B(32) + "ключ " + "*    " + B(4) + "ДСТУ ГОСТ 28147" + B(5) + Id40Cell + B(16)},
        {"mechanism 2", 2000, 0, Key(2, 0, 4, 32),
         " 1: k" + B(32) + "ключ " + "*    " + B(4) + "невідомий" + B(11) + Id40Cell + B(16)},
        {"curve 37", 2000, 0, Key(1, 0, 37, 32),
         " 1: k" + B(32) + "ключ " + "*    " + B(4) + "ECDSA, ЕК невідомо" + B(2) + Id40Cell + B(16)},
        {"mechanism 5 on curve 41", 2000, 0, Key(5, 0, 41, 32),
         " 1: k" + B(32) + "ключ " + "*    " + B(4) + "ДСТУ 4145, ЕК B233" + B(2) + Id40Cell + B(16)},
        {"22 characters shift the row", 2000, 0, Key(3, 0, 99, 32, "k", Id40, false, "app"),
         " 1: k" + B(32) + "ключ " + "*    " + B(4) + "ДСТУ 4145, ЕК невідомо" + Id40Cell + "app" + B(13)},
        {"label of 32 characters", 2000, 0, File(HsmFileType::Data, 1, "abcdefghijklmnopqrstuvwxyz012345"),
         " 1: abcdefghijklmnopqrstuvwxyz012345" + B(1) + "дані " + "* " + B(7) + "1 байт" + B(14) + B(27) + B(16)},
        {"Cyrillic label of 32 bytes", 2000, 0, File(HsmFileType::Data, 1, "ЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖ", "", false, "Додаток"),
         " 1: ЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖ" + B(17) + "дані " + "* " + B(7) + "1 байт" + B(14) + B(27) + "Додаток" + B(9)},
        {"label outside the BMP", 2000, 0, File(HsmFileType::Data, 1, "\xF0\x9F\x98\x80key"),
         " 1: \xF0\x9F\x98\x80key" + B(28) + "дані " + "* " + B(7) + "1 байт" + B(14) + B(27) + B(16)},
        {"identifier of 10 characters", 2000, 0, Key(11, 0, 0, 32, "k", "0123456789"),
         " 1: k" + B(32) + "ключ " + "*    " + B(4) + "AES-256" + B(13) + "0123456789.." + B(15) + B(16)},
        {"identifier of 24 characters", 2000, 0, Key(11, 0, 0, 32, "k", Id40.substr(0, 24)),
         " 1: k" + B(32) + "ключ " + "*    " + B(4) + "AES-256" + B(13) + Id40Cell + B(16)},
        {"row 10", 2000, 9, File(HsmFileType::Data, 1, "d", "", true),
         "10: d" + B(32) + "дані " + B(9) + "1 байт" + B(14) + B(27) + B(16)},
        {"row 100", 2000, 99, File(HsmFileType::Data, 1, "d", "", true),
         "100: d" + B(32) + "дані " + B(9) + "1 байт" + B(14) + B(27) + B(16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Opened anew for each case, since the model is read from the token and not from the
        // record.
        Open(c.Model);
        EXPECT_EQ(Printed([&] { Util::PrintFileInfo(c.Position, c.Record); }), c.Row + "\n");
    }
}

// Labels and application names are whoever wrote the object's: nothing of
// them reaches the terminal as a control, and the columns stay where they are.
TEST_F(ObjectTable, ControlsInNamesAreShownAsReplacementCharacters)
{
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        const char* Name;
        HsmFileInfo Record;
        std::string Row;
    } cases[] = {
        {"terminal title and clear screen",
         File(HsmFileType::Data, 1, "\x1B]0;owned\x07\x1B[2J", "", true, "\x1B]52;c;aGk=\x07"),
         " 1: " + R + "]0;owned" + R + R + "[2J" + B(19) + "дані " + B(9) + "1 байт" + B(14) + B(27) + R +
             "]52;c;aGk=" + R + B(4)},
        {"line feed, carriage return, NUL and DEL",
         File(HsmFileType::Data, 1, std::string("a\nb\rc\0d", 7), "", true, "\x7F"),
         " 1: a" + R + "b" + R + "c" + R + "d" + B(26) + "дані " + B(9) + "1 байт" + B(14) + B(27) + R + B(15)},
        {"C1 controls and bidirectional controls in a key",
         Key(1, 0x10, 4, 32, "\xC2\x9B" "2J\xC2\x85", Id40, false, "\xE2\x80\xAE" "abc\xE2\x81\xA6\xE2\x81\xA9"),
         " 1: " + R + "2J" + R + B(29) + "ключ " + "* e  " + B(4) + "ECDSA, ЕК P256" + B(6) + Id40Cell + R + "abc" +
             R + R + B(10)},
    };
    Open(2000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Printed([&] { Util::PrintFileInfo(0, c.Record); }), c.Row + "\n");
    }
}

// Needs no token, as the text depends on the record alone. Objects other than keys show their size
// in bytes, and mechanisms without a name show "невідомий". In the case with 0x20000002 bytes,
// eight times the size is 0x100000010, of which 32 bits keep 0x10, hence "AES-16".
TEST(ParametersToString, EveryMechanismAndType)
{
    struct Case {
        HsmFileInfo Record;
        std::string Text;
    } cases[] = {
        {File(HsmFileType::Data, 0, "d"), "0 байт"},
        {File(HsmFileType::Certificate, 65535, "c"), "65535 байт"},
        {File(HsmFileType::PublicKey, 64, "p"), "64 байт"},
        {File(HsmFileType{0}, 7, "x"), "7 байт"},
        {Key(0, 0, 4, 32), "невідомий"},
        {Key(1, 0, 8, 48), "ECDSA, ЕК P384"},
        {Key(3, 0, 32, 32), "ДСТУ 4145, ЕК M233"},
        {Key(4, 0, 47, 32), "ДСТУ 4145, ЕК B571"},
        {Key(6, 0, 16, 32), "ДСТУ 4145, ЕК P521"},
        {Key(7, 0, 4096, 4096), "RSA, 4096 біт"},
        {Key(9, 0, 4, 32), "невідомий"},
        {Key(10, 0, 4, 32), "невідомий"},
        {Key(11, 0, 4, 24), "AES-192"},
        {Key(12, 0, 0, 32), "Калина-128/256"},
        {Key(14, 0, 0, 64), "Калина-512/512"},
        {Key(16, 0, 0, 32), "невідомий"},
        {Key(255, 0, 0, 32), "невідомий"},
        // The bit count is taken in 32 bits.
        {Key(11, 0, 0, 0x20000002), "AES-16"},
        // The size is not shown for curves, the parameter not for the rest.
        {Key(1, 0, 4, 999), "ECDSA, ЕК P256"},
        {Key(7, 0, 4, 1024), "RSA, 1024 біт"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Util::ParametersToString(c.Record), c.Text) << c.Text;
}

TEST(CurveToString, TheCurveTable)
{
    const std::pair<std::uint16_t, const char*> named[] = {
        {4, "P256"},  {8, "P384"},  {16, "P521"}, {32, "M233"}, {33, "M257"}, {34, "M307"},
        {35, "M367"}, {36, "M431"}, {40, "K233"}, {41, "B233"}, {42, "K283"}, {43, "B283"},
        {44, "K409"}, {45, "B409"}, {46, "K571"}, {47, "B571"},
    };
    for (const auto& [code, name] : named)
        EXPECT_EQ(Util::CurveToString(code), name) << code;
    // Gaps between the named codes and values beyond them. 0x104 has the low byte 4, so a lookup
    // that cut the code to one byte would wrongly answer P256.
    for (std::uint16_t code : {0, 1, 5, 17, 31, 37, 38, 39, 48, 0x104, 0xFFFF})
        EXPECT_EQ(Util::CurveToString(code), "невідомо") << code;
}

TEST_F(ObjectTable, LsWithoutAKeyPrintsTheErrorAlone)
{
    // The stale entry makes the emptiness checked below the work of Ls and not of a list that was
    // empty from the start.
    std::vector<HsmFileInfo> list{File(HsmFileType::Data, 1, "stale")};
    // Nothing has been opened in this test, so Ls reports the error as text without throwing, and
    // no header comes before it.
    EXPECT_EQ(Printed([&] { list = Util::Ls(); }), "Помилка: КЕ ORVANTA не відкрито\n\n");
    EXPECT_TRUE(list.empty());
}

TEST_F(ObjectTable, LsPrintsTheListingAndReturnsItsRecords)
{
    FakeMemory m;
    // Pages 63 and 62 both carry 63 as their second value and are listed as one object of 3000
    // bytes, whose first page holds the header with size and label.
    m.Pages[63] = {PageByte0(8, true), 63, tt::Concat({tt::FileHeader(3000, {}, "big"), Bytes(1936)})};
    m.Pages[62] = {PageByte0(8, true), 63, Bytes(1168)};
    // A key takes a single page here. Flags 0x14 are 0x10 for e and 0x04 for d, which gives the
    // cell "  ed " without a star, as the page is marked public.
    m.Pages[0] = {PageByte0(3, true), 0xFF, tt::KeyRecord(11, 0x14, 0, 32, tt::Hex("00112233445566778899"), "aes")};
    // The pages have to be in place before Open and Ls send their requests to the fake key.
    m.Install(*key_);
    Open(2000);
    std::vector<HsmFileInfo> list;
    const std::string out = Printed([&] { list = Util::Ls(); });
    // The second line end at the close is the empty line that finishes a successful listing.
    EXPECT_EQ(out, Header + " 1: big" + B(30) + "дані " + B(9) + "3000 байт" + B(11) + B(27) + B(16) + "\n" +
                       " 2: aes" + B(30) + "ключ " + "  ed " + B(4) + "AES-256" + B(13) + "00112233445566778899.." +
                       B(5) + B(16) + "\n" + "\n");
    ASSERT_EQ(list.size(), 2u);
    // The page with the header comes first, then the one that continues it.
    EXPECT_EQ(list[0].Pages, (std::vector<std::uint8_t>{63, 62}));
    EXPECT_EQ(list[1].Pages, std::vector<std::uint8_t>{0});
    EXPECT_EQ(list[1].Flags, HsmKeyFlags(0x14));
}

// Flag 0x80 of a key's record reaches its row as "h".
TEST_F(ObjectTable, LsShowsFlag0x80OfAKeyRecord)
{
    FakeMemory m;
    m.Pages[0] = {PageByte0(3, true), 0xFF, tt::KeyRecord(1, 0x80, 4, 32, tt::Hex(Id40), "key")};
    m.Install(*key_);
    Open(4000);
    EXPECT_EQ(Printed([] { Util::Ls(); }), Header + " 1: key" + B(30) + "ключ " + "    h  " + B(2) + "ECDSA, ЕК P256" +
                                               B(6) + Id40Cell + B(16) + "\n" + "\n");
}

TEST_F(ObjectTable, LsOfAnEmptyKeyIsTheHeaderAndAnEmptyLine)
{
    FakeMemory().Install(*key_);
    Open(2000);
    std::vector<HsmFileInfo> list{File(HsmFileType::Data, 1, "stale")};
    // A key without objects is no error: the header and the closing empty line still appear, which
    // tells this case from a key that is not open.
    EXPECT_EQ(Printed([&] { list = Util::Ls(); }), Header + "\n");
    EXPECT_TRUE(list.empty());
}

TEST_F(ObjectTable, AFailedListingLeavesTheHeaderAlone)
{
    FakeMemory m;
    // A readable file beside the failing key. Its label must not show up in the output, which
    // proves that rows are held back until the whole listing has been collected.
    m.Pages[10] = {PageByte0(8, true), 10, tt::FileHeader(1, {}, "first")};
    m.Pages[5] = {PageByte0(3, true), 0xFF, tt::KeyRecord(1, 0, 4, 32, {}, "key")};
    m.Install(*key_);
    // Set after Install so that this answer is the one in force for opcode 80. A status other than
    // 0 makes the query about the key on page 5 fail.
    key_->On[80] = [](const tt::Frame&) { return tt::FakeKey::Result{0x6A, {}}; };
    Open(2000);
    std::string out;
    // Printed is of no use here, as it discards the text when the call throws, and this test needs
    // both the exception and the text. The capture is ended once on either path.
    try {
        ::testing::internal::CaptureStdout();
        Util::Ls();
        out = ::testing::internal::GetCapturedStdout();
        ADD_FAILURE() << "no error";
    } catch (const HsmException& e) {
        // Taken before the check of the message, so that the capture is over by the time a failure
        // is reported.
        out = ::testing::internal::GetCapturedStdout();
        EXPECT_STREQ(e.what(), "Помилка отримання інформації про ключ на сторінці 5");
    }
    // Neither a row nor the closing empty line follows the header.
    EXPECT_EQ(out, Header);
}

}  // namespace
