// Key flags, object records and the listing of the objects on the key.
#include "ObjectPages.h"
#include "TokenTestSupport.h"

#include "token/HsmException.h"
#include "token/OrvantaToken.h"

using namespace tt;

namespace {

const Bytes LoginKey = Hex("00112233445566778899AABBCCDDEEFF");
const Bytes LoginCounter = Hex("0000000000000000000000000000ABCD");

// Opens the token anew for each test and lets a test set the answers per opcode: 18 for the map,
// 50 for a page and 80 for a key record.
class ObjectTest : public FakeKeyTest {
protected:
    void SetUp() override
    {
        FakeKeyTest::SetUp();
        hsm_ = OpenAs<OrvantaToken>();
    }

    void AnswerRecord(std::uint8_t status, Bytes data)
    {
        // Gives the same answer whatever page is asked for, so the page in the request has to be
        // checked from the received frames.
        key_->On[80] = [status, data](const Frame&) { return FakeKey::Result{status, data}; };
    }

    // Opcode and first data byte of every frame since the last call.
    std::vector<std::pair<std::uint8_t, int>> Exchanges()
    {
        // A frame without data is given as -1, which no data byte can equal. The map request
        // therefore shows as {18, -1}, apart from a read of page 0.
        std::vector<std::pair<std::uint8_t, int>> out;
        for (const Frame& f : TakeReceived())
            out.emplace_back(f.Opcode, f.Data.empty() ? -1 : f.Data[0]);
        return out;
    }

    std::unique_ptr<OrvantaToken> hsm_;
};

// Decoding and encoding are not inverse. With both button bits set only 0x40 is written back, and
// Flag7 is read but not written, so 0xFF encodes as 0x55 and 0x80 as 0x00.
TEST(KeyFlags, DecodeEveryBitAndEncodeByTheButtonRule)
{
    struct Case {
        std::uint8_t Byte;
        bool Flag0, KeyAgreement, Exportable, ButtonToSign, ButtonEachSign, Flag7;
        std::uint8_t Encoded;
    } cases[] = {
        {0xFF, true, true, true, true, true, true, 0x55},
        {0x60, false, false, false, true, true, false, 0x40},
        {0x40, false, false, false, false, true, false, 0x40},
        {0x20, false, false, false, true, false, false, 0x20},
        {0x80, false, false, false, false, false, true, 0x00},
        {0x0A, false, false, false, false, false, false, 0x00},  // bits without a field
        {0x15, true, true, true, false, false, false, 0x15},
        {0x00, false, false, false, false, false, false, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ToHex(Bytes{c.Byte}));
        // Each flag is checked after decoding, and the same object is then encoded again, so a row
        // covers both directions.
        const HsmKeyFlags f(c.Byte);
        EXPECT_EQ(f.Flag0, c.Flag0);
        EXPECT_EQ(f.KeyAgreement, c.KeyAgreement);
        EXPECT_EQ(f.Exportable, c.Exportable);
        EXPECT_EQ(f.ButtonToSign, c.ButtonToSign);
        EXPECT_EQ(f.ButtonEachSign, c.ButtonEachSign);
        EXPECT_EQ(f.Flag7, c.Flag7);
        EXPECT_EQ(f.Flags(), c.Encoded);
    }
    EXPECT_EQ(HsmKeyFlags().Flags(), 0);
}

TEST_F(ObjectTest, KeyRecordFields)
{
    const Bytes id = Hex("00112233445566778899AABBCCDDEEFF01020304");
    // The 20-byte identifier is expected back as 40 hexadecimal digits, cut at its length and
    // without the zeros that fill the 32-byte field.
    AnswerRecord(0, KeyRecord(1, 0x75, 4, 32, id, "Підпис", "demo"));
    const HsmFileInfo info = hsm_->GetKeyInfo(9);
    EXPECT_EQ(info.Label, "Підпис");
    EXPECT_EQ(info.Application, "demo");
    EXPECT_EQ(info.Id, "00112233445566778899AABBCCDDEEFF01020304");
    // A key record has no link to a first page, so the field keeps 0xFF and Pages holds just the
    // page that was asked for.
    EXPECT_EQ(info.FirstPage, 0xFF);
    EXPECT_EQ(info.Size, 32u);
    EXPECT_EQ(info.Type, HsmFileType::Key);
    EXPECT_EQ(info.Mechanism, HsmMechanism::Ecdsa);
    EXPECT_EQ(info.Flags, HsmKeyFlags(0x75));
    EXPECT_EQ(info.Parameter, 4);
    // The record carries no access code, so a single query reports the key as not public. The
    // listing below reports a public key on page 25 as public.
    EXPECT_FALSE(info.IsPublic);
    EXPECT_EQ(info.Pages, std::vector<std::uint8_t>{9});

    const Frame f = TakeReceived().back();
    EXPECT_EQ(f.Opcode, 80);
    EXPECT_EQ(f.Data, Hex("09"));
    // 104 bytes of record and 6 more for the MAC and the trailer, the same surplus as in a log
    // request.
    EXPECT_EQ(f.Le, 110u);
}

// The flag the host never writes back is still read from the key's record.
TEST_F(ObjectTest, KeyRecordKeepsFlag0x80)
{
    for (std::uint8_t flags : {0x80, 0xFF}) {
        SCOPED_TRACE(int(flags));
        AnswerRecord(0, KeyRecord(1, flags, 4, 32, {}, "k"));
        const HsmFileInfo info = hsm_->GetKeyInfo(2);
        EXPECT_TRUE(info.Flags.Flag7);
        EXPECT_EQ(info.Flags, HsmKeyFlags(flags));
    }
}

// Mechanisms 7 and 8 take the size from the parameter and ignore the size byte, even a plausible
// 0x20. The others use the size byte as it stands, so 0xFF gives 255 and not the parameter's 33.
TEST_F(ObjectTest, KeySizeComesFromTheParameterForRsaOnly)
{
    struct Case {
        std::uint8_t Mechanism;
        std::uint16_t Parameter;
        std::uint8_t SizeByte;
        std::uint32_t Size;
    } cases[] = {
        {7, 2048, 0xFF, 2048}, {8, 4096, 0xFF, 4096}, {8, 1024, 0x20, 1024},
        {1, 4, 32, 32},        {11, 0x1234, 16, 16},   {3, 33, 0xFF, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.Mechanism));
        AnswerRecord(0, KeyRecord(c.Mechanism, 0, c.Parameter, c.SizeByte, {}, "k"));
        const HsmFileInfo info = hsm_->GetKeyInfo(1);
        EXPECT_EQ(info.Size, c.Size);
        EXPECT_EQ(info.Parameter, c.Parameter);
        EXPECT_EQ(static_cast<int>(info.Mechanism), c.Mechanism);
    }
}

TEST_F(ObjectTest, KeyRecordErrors)
{
    // The record itself is well formed, so the error can come only from the status, which becomes
    // the exception's code. The message names the page in decimal.
    AnswerRecord(0x35, KeyRecord(1, 0, 4, 32, {}, "k"));
    ExpectHsmError([&] { hsm_->GetKeyInfo(17); }, 0x35, "Помилка отримання інформації про ключ на сторінці 17");
    // The length must be exactly 104: a longer answer is refused just like a shorter one. The
    // status is 0 here, so code 8 is set by the host and does not come from the key.
    for (std::size_t length : {0, 103, 105, 2040}) {
        SCOPED_TRACE(length);
        Bytes record = KeyRecord(1, 0, 4, 32, {}, "k");
        record.resize(length);
        AnswerRecord(0, record);
        ExpectHsmError([&] { hsm_->GetKeyInfo(3); }, 8, "Невірний заголовок ключа");
    }
}

// Both kinds of header read identifier, label and application name alike.
TEST_F(ObjectTest, TextFieldsOfBothHeaders)
{
    Bytes full(32);
    // Gives the bytes A0 to BF, all different, so that a wrong offset or a wrong cut shows in the
    // hexadecimal text.
    for (std::size_t i = 0; i < full.size(); ++i)
        full[i] = static_cast<std::uint8_t>(0xA0 + i);
    const std::string cyrillic32 = "АБВГДЕЖЗИЙКЛМНОП";  // 16 letters, 32 bytes
    // The length bytes are given apart from the contents, so they can be 0, too short or above 32.
    // In malformed text each bad byte turns into one U+FFFD, the bytes EF BF BD: C0 AF gives two
    // of them. A length of 3 cuts the four bytes of "Жж" inside the second letter, which leaves
    // "Ж" and one U+FFFD.
    struct Case {
        const char* Name;
        std::uint8_t IdLength, LabelLength, ApplicationLength;
        Bytes Id;
        std::string Label, Application;
        std::string WantId, WantLabel, WantApplication;
    } cases[] = {
        {"lengths of 0", 0, 0, 0, full, "label", "app", "", "", ""},
        {"lengths above 32 read 32", 33, 200, 255, full, cyrillic32, "abcdefghijklmnopqrstuvwxyz012345", ToHex(full),
         cyrillic32, "abcdefghijklmnopqrstuvwxyz012345"},
        {"shorter lengths", 2, 3, 1, full, "label", "app", "A0A1", "lab", "a"},
        {"malformed UTF-8", 0, 4, 4, {}, "a\xFF" "b\xD0", "\xC0\xAFok", "", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD",
         "\xEF\xBF\xBD\xEF\xBF\xBDok"},
        {"a letter cut by the length", 0, 3, 0, {}, "Жж", "", "", "Ж\xEF\xBF\xBD", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Bytes key = KeyRecord(11, 0, 0, 16, c.Id, c.Label, c.Application);
        Bytes file = FileHeader(5, c.Id, c.Label, c.Application);
        // KeyRecord and FileHeader write the true lengths, so the case's own lengths have to be
        // put in afterwards.
        for (Bytes* header : {&key, &file}) {
            (*header)[4] = c.IdLength;
            (*header)[5] = c.LabelLength;
            (*header)[6] = c.ApplicationLength;
        }
        AnswerRecord(0, key);
        // The header is followed by 5 bytes of content to match the file length of 5. Only the
        // first 104 bytes matter to the fields compared here.
        key_->On[50] = [file](const Frame&) { return FakeKey::Result{0, PageAnswer(0x8C, 7, Concat({file, Bytes(5)}))}; };
        for (const HsmFileInfo& info : {hsm_->GetKeyInfo(7), hsm_->GetFileInfo(7)}) {
            EXPECT_EQ(info.Id, c.WantId);
            EXPECT_EQ(info.Label, c.WantLabel);
            EXPECT_EQ(info.Application, c.WantApplication);
        }
    }
}

TEST_F(ObjectTest, FileRecordFromTheFirstPage)
{
    // Bytes 0, 1 and 7 of a file's header are not read.
    Bytes header = FileHeader(0x0BB8, Hex("0102030405060708090A0B0C0D0E0F1011121314"), "cert", "app");
    // These are values a key record would use: mechanism 7, all flags and a size of 0x20. The
    // mechanism of 0 and the empty flags expected below prove that they are ignored for files.
    header[0] = 7;
    header[1] = 0xFF;
    header[7] = 0x20;
    key_->On[50] = [header](const Frame&) {
        // 104 + 1936 is a full page of 2040 bytes, while the file is 3000 long. In 0xC3 the high
        // nibble 12 makes it a certificate and the low nibble 3 makes it private.
        return FakeKey::Result{0, PageAnswer(0xC3, 0x28, Concat({header, Bytes(1936, 1)}))};
    };
    const HsmFileInfo info = hsm_->GetFileInfo(40);
    EXPECT_EQ(info.Label, "cert");
    EXPECT_EQ(info.Application, "app");
    EXPECT_EQ(info.Id, "0102030405060708090A0B0C0D0E0F1011121314");
    EXPECT_EQ(info.FirstPage, 0x28);
    // The size comes from the header, 0x0BB8, and not from the amount of data on this page.
    EXPECT_EQ(info.Size, 3000u);
    EXPECT_EQ(info.Type, HsmFileType::Certificate);
    EXPECT_EQ(info.Mechanism, HsmMechanism{0});
    EXPECT_EQ(info.Flags, HsmKeyFlags());
    EXPECT_EQ(info.Parameter, 0);
    EXPECT_FALSE(info.IsPublic);
    // A single query does not look for continuation pages; only the listing gathers them, from the
    // map.
    EXPECT_EQ(info.Pages, std::vector<std::uint8_t>{40});
    EXPECT_EQ(TakeReceived().back().Opcode, 50);
}

TEST_F(ObjectTest, FileRecordErrors)
{
    // One byte less than a header. The read itself succeeds with status 0, so the error is the
    // header's and not the page's.
    key_->On[50] = [](const Frame&) { return FakeKey::Result{0, PageAnswer(0x83, 5, Bytes(103))}; };
    ExpectHsmError([&] { hsm_->GetFileInfo(5); }, 8, "Невірний заголовок файла");
    key_->On[50] = [](const Frame&) { return FakeKey::Result{0x33, {}}; };
    ExpectHsmError([&] { hsm_->GetFileInfo(5); }, 0x33, "Помилка читання сторінки 5");
}

// 63, 62 and 61 one private file (links 63), 10 a public data file.
FakeMemory ThreePageFileAndPublicData()
{
    FakeMemory m;
    // The header takes 104 bytes of the first page, which leaves 1936. With 2040 and 1024 on the
    // next two pages that makes the 5000 bytes given in the header.
    const Bytes data(2040 - 104, 0x11);
    m.Pages[63] = {PageByte0(8, false), 63, Concat({FileHeader(5000, {}, "big"), data})};
    m.Pages[62] = {PageByte0(8, false), 63, Bytes(2040, 0x22)};
    m.Pages[61] = {PageByte0(8, false), 63, Bytes(1024, 0x33)};
    // The header promises 3 bytes that are not there, which does no harm here because the listing
    // needs only the header.
    m.Pages[10] = {PageByte0(8, true), 0xFF, FileHeader(3, {}, "notes")};
    return m;
}

TEST_F(ObjectTest, ListingByLoginState)
{
    ThreePageFileAndPublicData().Install(*key_);
    struct Case {
        decltype(BaseHsm::SessionState) Role;
        std::vector<std::string> Labels;
        std::vector<std::vector<std::uint8_t>> Pages;
        std::vector<std::pair<std::uint8_t, int>> Exchanges;
    } cases[] = {
        {SessionState::None, {"notes"}, {{10}}, {{18, -1}, {50, 10}}},
        {SessionState::SecurityOfficer, {"notes"}, {{10}}, {{18, -1}, {50, 10}}},
        {SessionState::User, {"big", "notes"}, {{63, 62, 61}, {10}}, {{18, -1}, {50, 63}, {50, 10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Role));
        // The cases share one token and nothing logs out between them, so the case without a login
        // has to come first.
        if (c.Role != SessionState::None)
            LogIn(*hsm_, LoginKey, LoginCounter, c.Role);
        const auto list = hsm_->ListFiles();
        std::vector<std::string> labels;
        std::vector<std::vector<std::uint8_t>> pages;
        for (const HsmFileInfo& info : list) {
            labels.push_back(info.Label);
            pages.push_back(info.Pages);
        }
        EXPECT_EQ(labels, c.Labels);
        EXPECT_EQ(pages, c.Pages);
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(list.back().IsPublic, true);
        // Objects are listed from the highest page down, so the private file on 63 comes first for
        // the user. For the other roles first and last are the same public file.
        EXPECT_EQ(list.front().IsPublic, c.Role != SessionState::User);
        EXPECT_EQ(list.front().FirstPage, c.Role == SessionState::User ? 63 : 0xFF);
        EXPECT_EQ(Exchanges(), c.Exchanges);
        EXPECT_EQ(key_->BadMacs, 0);
    }
}

TEST_F(ObjectTest, ListingJoinsContinuationPagesByLink)
{
    FakeMemory m;
    // 55 and 52 list no link in the map but name first page 50 in their own
    // headers, so page 40 (link 50) joins both. Page 45 names a first page
    // met later (30): it starts an object that 30 and 15 then join. Page 20
    // has no link and never joins; the key on 25 lists no link, so nothing
    // joins it either. Page 35 names a first page that is free (33), as an
    // erasure cut short leaves it: it starts an object too.
    m.Pages[55] = {PageByte0(8, true), 0xFF, FileHeader(1, {}, "first"), 50};
    m.Pages[52] = {PageByte0(12, true), 0xFF, FileHeader(1, {}, "second"), 50};
    m.Pages[45] = {PageByte0(8, true), 30, FileHeader(1, {}, "early")};
    m.Pages[40] = {PageByte0(8, true), 50, Bytes(10)};
    m.Pages[35] = {PageByte0(8, true), 33, FileHeader(1, {}, "orphan")};
    m.Pages[30] = {PageByte0(8, true), 30, FileHeader(1, {}, "late")};
    m.Pages[25] = {PageByte0(3, true), 0xFF, KeyRecord(1, 0, 4, 32, {}, "key")};
    m.Pages[20] = {PageByte0(8, true), 0xFF, FileHeader(1, {}, "unlinked")};
    m.Pages[15] = {PageByte0(8, true), 30, Bytes(10)};
    m.Pages[12] = {PageByte0(4, true), 12, FileHeader(64, {}, "public key")};
    m.Install(*key_);
    const auto list = hsm_->ListFiles();
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> got;
    for (const HsmFileInfo& info : list)
        got.emplace_back(info.Label, info.Pages);
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> want = {
        {"first", {55, 40}}, {"second", {52, 40}}, {"early", {45, 30, 15}}, {"orphan", {35}},
        {"key", {25}},       {"unlinked", {20}},   {"public key", {12}},
    };
    EXPECT_EQ(got, want);
    ASSERT_EQ(list.size(), want.size());
    EXPECT_EQ(list[1].Type, HsmFileType::Certificate);
    EXPECT_EQ(list[3].FirstPage, 33);
    EXPECT_EQ(list[4].Type, HsmFileType::Key);
    EXPECT_TRUE(list[4].IsPublic);
    EXPECT_EQ(list[6].Type, HsmFileType::PublicKey);
    EXPECT_EQ(Exchanges(), (std::vector<std::pair<std::uint8_t, int>>{
                               {18, -1}, {50, 55}, {50, 52}, {50, 45}, {50, 35}, {80, 25}, {50, 20}, {50, 12}}));
}

// A page that would start an object of its own but holds fewer bytes than a
// header: a later page of a file whose first page is gone is listed from the
// map alone, as a nameless data object of its length. Every other page reads
// its header.
TEST_F(ObjectTest, AStrayPageShorterThanAHeaderListsAsNamelessData)
{
    struct Case {
        const char* Name;
        FakeMemory::Page Page;
        // Empty: the listing fails with this header error.
        std::string Error;
        std::vector<std::pair<std::uint8_t, int>> Sent;
        SessionState Role = SessionState::None;
    } cases[] = {
        {"linked to a free page", {PageByte0(8, true), 40, Bytes(60, 0x41)}, "", {{18, -1}}},
        {"empty", {PageByte0(8, true), 40, {}}, "", {{18, -1}}},
        {"linked to itself", {PageByte0(8, true), 30, Bytes(60)}, "Невірний заголовок файла", {{18, -1}, {50, 30}}},
        {"without a link", {PageByte0(8, true), 0xFF, Bytes(60)}, "Невірний заголовок файла", {{18, -1}, {50, 30}}},
        {"a key page", {PageByte0(3, true), 40, Bytes(60)}, "Невірний заголовок ключа", {{18, -1}, {80, 30}}},
        {"private, a certificate's, the user logged in", {PageByte0(12, false), 40, Bytes(103, 0x41)}, "", {{18, -1}},
         SessionState::User},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Role != hsm_->SessionState)
            LogIn(*hsm_, LoginKey, LoginCounter, c.Role);
        FakeMemory m;
        m.Pages[30] = c.Page;
        m.Install(*key_);
        if (!c.Error.empty()) {
            ExpectHsmError([&] { hsm_->ListFiles(); }, 8, c.Error);
        } else {
            HsmFileInfo want;
            want.Type = HsmFileType::Data;
            want.Size = static_cast<std::uint32_t>(c.Page.Data.size());
            want.FirstPage = 40;
            want.IsPublic = (c.Page.Byte0 & 0x0F) == 0x0C;
            want.Pages = {30};
            EXPECT_EQ(hsm_->ListFiles(), std::vector<HsmFileInfo>{want});
        }
        EXPECT_EQ(Exchanges(), c.Sent);
    }
    // Seen by the login state like any other page.
    FakeMemory m;
    m.Pages[30] = {PageByte0(8, false), 40, Bytes(60)};
    m.Install(*key_);
    LogIn(*hsm_, LoginKey, LoginCounter, SessionState::SecurityOfficer);
    EXPECT_TRUE(hsm_->ListFiles().empty());
}

// A page number is one byte: map entries past 255 are no pages of the
// listing, and page i - 256 is not read in their place.
TEST_F(ObjectTest, ListingOfAMapOfMoreThan256Entries)
{
    FakeMemory m;
    m.Count = 300;
    for (std::size_t i = 0; i < 10; ++i)
        m.Pages[i] = {PageByte0(8, true), static_cast<std::uint8_t>(i), FileHeader(1, {}, "f" + std::to_string(i))};
    m.Pages[255] = {PageByte0(8, true), 0xFF, FileHeader(1, {}, "top")};
    for (std::size_t i = 256; i < 300; i += 5)
        m.Pages[i] = {PageByte0(8, true), static_cast<std::uint8_t>(i - 256), FileHeader(1, {}, "beyond")};
    m.Install(*key_);
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> got;
    for (const HsmFileInfo& info : hsm_->ListFiles())
        got.emplace_back(info.Label, info.Pages);
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> want = {{"top", {255}}};
    std::vector<std::pair<std::uint8_t, int>> sent = {{18, -1}, {50, 255}};
    for (std::uint8_t i = 10; i-- > 0;) {
        want.push_back({"f" + std::to_string(i), {i}});
        sent.emplace_back(50, i);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(Exchanges(), sent);
}

TEST_F(ObjectTest, ListingOfAnEmptyMapMakesNoFurtherExchange)
{
    // 3 bytes do not make up one map entry and count as no pages, 4 are one free page and 256 are
    // 64 free pages. Only a map of length 0 is an error.
    for (std::size_t length : {0, 3, 4, 256}) {
        SCOPED_TRACE(length);
        key_->On[18] = [length](const Frame&) { return FakeKey::Result{0, Bytes(length, 0xFF)}; };
        if (length == 0) {
            // No map at all is the map's own error.
            ExpectHsmError([&] { hsm_->ListFiles(); }, 0, "Помилка зчитування файлової системи");
        } else {
            EXPECT_TRUE(hsm_->ListFiles().empty());
        }
        EXPECT_EQ(Exchanges(), (std::vector<std::pair<std::uint8_t, int>>{{18, -1}}));
    }
}

TEST_F(ObjectTest, TheFirstFailingExchangeEndsTheListing)
{
    // Three objects, visited in the order 30, 20, 10, let the failure fall in the middle first and
    // then at the end.
    FakeMemory m;
    m.Pages[30] = {PageByte0(8, true), 30, FileHeader(1, {}, "a")};
    m.Pages[20] = {PageByte0(3, true), 0xFF, KeyRecord(1, 0, 4, 32, {}, "k")};
    m.Pages[10] = {PageByte0(8, true), 10, FileHeader(1, {}, "b")};
    m.Install(*key_);
    // Has to follow Install, which sets its own handler for opcode 80.
    key_->On[80] = [](const Frame&) { return FakeKey::Result{0x6A, {}}; };
    ExpectHsmError([&] { hsm_->ListFiles(); }, 0x6A, "Помилка отримання інформації про ключ на сторінці 20");
    // Page 10 is missing from the exchanges, so the listing stopped at the key on page 20.
    EXPECT_EQ(Exchanges(), (std::vector<std::pair<std::uint8_t, int>>{{18, -1}, {50, 30}, {80, 20}}));

    // Installing again brings back the working answer for opcode 80, so page 20 now succeeds and
    // the listing gets as far as page 10.
    m.Install(*key_);
    key_->On[50] = [](const Frame& f) {
        return f.Data[0] == 10 ? FakeKey::Result{0x33, {}} : FakeKey::Result{0, PageAnswer(0x8C, 30, FileHeader(1, {}, "a"))};
    };
    // Two objects had been read by then, but the caller gets the exception and no partial list.
    ExpectHsmError([&] { hsm_->ListFiles(); }, 0x33, "Помилка читання сторінки 10");
    EXPECT_EQ(Exchanges(), (std::vector<std::pair<std::uint8_t, int>>{{18, -1}, {50, 30}, {80, 20}, {50, 10}}));
}

} // namespace
