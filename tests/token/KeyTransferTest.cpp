// Key export and import.
#include "ObjectPages.h"
#include "TokenTestSupport.h"

#include "token/HsmException.h"
#include "token/OrvantaToken.h"

#include <set>
#include <stdexcept>

using namespace tt;

namespace {

// The key's memory: the pages not named free are private data files, which
// the listing skips while no role is logged in.
FakeMemory WithFreePages(const std::set<std::size_t>& free, std::size_t count = 64)
{
    FakeMemory m;
    m.Count = count;
    for (std::size_t i = 0; i < count; ++i)
        if (!free.contains(i))
            m.Pages[i] = {PageByte0(8, false), static_cast<std::uint8_t>(i), FileHeader(0, {}, "file" + std::to_string(i))};
    return m;
}

std::set<std::size_t> Entries(std::size_t from, std::size_t to)
{
    std::set<std::size_t> entries;
    for (std::size_t i = from; i <= to; ++i)
        entries.insert(i);
    return entries;
}

HsmFileInfo KeyInfo(HsmMechanism mechanism, std::uint16_t parameter, std::uint32_t size, std::uint8_t flags,
                    std::string label, std::string application = {})
{
    HsmFileInfo info;
    info.Label = std::move(label);
    info.Application = std::move(application);
    info.Id = "00112233445566778899AABBCCDDEEFF00112233";
    info.Type = HsmFileType::Key;
    info.Mechanism = mechanism;
    info.Flags = HsmKeyFlags(flags);
    info.Parameter = parameter;
    info.Size = size;
    // Page 12 stands for the page the key came from. A successful import replaces it with the new
    // page and a failed one must leave it, so the tests read the outcome from this list.
    info.Pages = {12};
    return info;
}

// A 32-byte text field, zero after the text.
Bytes Field(std::string_view text)
{
    // The length is counted in bytes: 16 Cyrillic letters in UTF-8 fill all 32 and leave no zero
    // at the end. Longer text would be cut, so callers stay within 32 bytes.
    Bytes f(text.begin(), text.end());
    f.resize(32, 0);
    return f;
}

const Bytes Blob = testenv::SpacedHex("C0FFEE 0102030405060708090A0B0C0D0E0F");

// Each test gets a freshly opened token whose key accepts the clock command and answers an import
// with 132 bytes. Exports have no answer here, so a test calls AnswerExport first, and imports
// also need a FakeMemory installed for the page map and the listing.
class KeyTransferTest : public FakeKeyTest {
protected:
    void SetUp() override
    {
        FakeKeyTest::SetUp();
        hsm_ = OpenAs<OrvantaToken>();
        key_->On[160] = [](const Frame&) { return FakeKey::Result{0, {}}; };
        AnswerImport(0, Bytes(132, 0x5A));
    }

    void AnswerImport(std::uint8_t status, Bytes data)
    {
        // The handler keeps its own copy of the data, as it runs long after this call has
        // returned.
        key_->On[68] = [status, data](const Frame&) { return FakeKey::Result{status, data}; };
    }

    void AnswerExport(std::uint8_t status, Bytes data)
    {
        key_->On[70] = [status, data](const Frame&) { return FakeKey::Result{status, data}; };
    }

    std::vector<std::uint8_t> Opcodes()
    {
        // Taking the frames empties the fake's list, so each call reports only what was sent since
        // the last one. A loop over cases relies on this to start every case from nothing.
        std::vector<std::uint8_t> out;
        for (const Frame& f : TakeReceived())
            out.push_back(f.Opcode);
        return out;
    }

    std::unique_ptr<OrvantaToken> hsm_;
};

TEST_F(KeyTransferTest, ExportSendsTheFirstPageAndDropsTheRecord)
{
    // Multiplying by 7 gives a pattern that repeats only after 256 bytes, so a cut a few bytes
    // away from 104 would not compare equal.
    Bytes answer(2048);
    for (std::size_t i = 0; i < answer.size(); ++i)
        answer[i] = static_cast<std::uint8_t>(i * 7);
    AnswerExport(0, answer);
    HsmFileInfo info = KeyInfo(HsmMechanism::Ecdsa, 4, 32, 0x10, "k");
    // Only the first page goes into the request, as 0C; page 40 must not appear there.
    info.Pages = {12, 40};
    const Bytes blob = hsm_->ExportKey(info);
    EXPECT_EQ(blob, Bytes(answer.begin() + 104, answer.end()));

    const std::vector<Frame> sent = TakeReceived();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Opcode, 70);
    EXPECT_EQ(sent[0].Data, Hex("0C"));
    EXPECT_EQ(sent[0].Le, 2046u);  // 2040 and the MAC
}

TEST_F(KeyTransferTest, ExportAnswers)
{
    // The first 104 bytes of the answer are a record that is dropped, so 104 is the shortest
    // accepted length and gives an empty blob. The status is judged before the length: 0x6A
    // without data reports 0x6A and the page, not code 8.
    struct Case {
        const char* Name;
        std::uint8_t Status;
        std::size_t Length;
        std::uint8_t Code;
        std::string Message;  // empty: the blob is the answer past byte 104
    } cases[] = {
        {"exactly the record", 0, 104, 0, ""},
        {"a byte more", 0, 105, 0, ""},
        {"one byte short", 0, 103, 8, "Помилка експорту ключа"},
        {"no data", 0, 0, 8, "Помилка експорту ключа"},
        {"refused", 0x6A, 0, 0x6A, "Помилка експорту ключа зі сторінки 12"},
        {"refused with data", 0x33, 200, 0x33, "Помилка експорту ключа зі сторінки 12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const Bytes answer(c.Length, 0x77);
        AnswerExport(c.Status, answer);
        const HsmFileInfo info = KeyInfo(HsmMechanism::Ecdsa, 4, 32, 0x10, "k");
        if (c.Message.empty())
            EXPECT_EQ(hsm_->ExportKey(info), Bytes(c.Length - 104, 0x77));
        else
            ExpectHsmError([&] { hsm_->ExportKey(info); }, c.Code, c.Message);
    }
}

TEST_F(KeyTransferTest, ExportOfARecordWithoutPagesSendsNothing)
{
    HsmFileInfo info = KeyInfo(HsmMechanism::Ecdsa, 4, 32, 0x10, "k");
    info.Pages.clear();
    // An empty page list fails while the request is being built, as a standard exception and not
    // an HsmException.
    EXPECT_THROW(hsm_->ExportKey(info), std::out_of_range);
    EXPECT_TRUE(key_->Received.empty());
}

TEST_F(KeyTransferTest, ModelAndFirmwareDecideTheMechanisms)
{
    // In these cases model 1000 takes only mechanism 1 up to firmware 6, and gains 3, 11 and 15
    // from firmware 7. It refuses 7 and 8 even on later firmware. The other models take what is
    // tried whatever their firmware, down to 0.
    struct Case {
        std::uint32_t Model;
        std::uint8_t FirmwareMajor;
        std::int32_t Mechanism;
        bool Taken;
    } cases[] = {
        {1000, 6, 1, true},   {1000, 6, 3, false},  {1000, 6, 7, false},  {1000, 6, 11, false},
        {1000, 6, 15, false}, {1000, 1, 1, true},   {1000, 7, 1, true},   {1000, 7, 3, true},
        {1000, 7, 11, true},  {1000, 7, 15, true},  {1000, 7, 7, false},  {1000, 7, 8, false},
        {1000, 9, 8, false},  {2000, 6, 7, true},   {2000, 1, 8, true},   {3000, 6, 11, true},
        {4000, 0, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Model) + " firmware " + std::to_string(c.FirmwareMajor) + " mechanism " +
                     std::to_string(c.Mechanism));
        // Page 30 is the only free one, so it must appear in the record after a success.
        WithFreePages({30}).Install(*key_);
        hsm_->Model = c.Model;
        hsm_->FirmwareMajor = c.FirmwareMajor;
        HsmFileInfo info = KeyInfo(static_cast<HsmMechanism>(c.Mechanism), 4, 32, 0x10, "copy");
        if (c.Taken) {
            hsm_->ImportKey(info, Blob);
            // The map is read twice: first to find a free page, then again as the start of the
            // listing that looks for an equal label. The clock is set next, and the key goes last.
            EXPECT_EQ(Opcodes(), (std::vector<std::uint8_t>{18, 18, 160, 68}));
            EXPECT_EQ(info.Pages, std::vector<std::uint8_t>{30});
        } else {
            ExpectHsmError([&] { hsm_->ImportKey(info, Blob); }, 99, "Непідтримуваний алгоритм");
            // The mechanism is checked before anything else, so an unsupported one costs no
            // exchange with the key.
            EXPECT_TRUE(Opcodes().empty());
            EXPECT_EQ(info.Pages, std::vector<std::uint8_t>{12});
        }
    }
}

TEST_F(KeyTransferTest, ImportRequestLayout)
{
    struct Case {
        const char* Name;
        std::int32_t Mechanism;
        std::uint16_t Parameter;
        std::uint32_t Size;
        std::uint8_t Flags;
        std::string Label, Application;
        // The size travels in one byte: 0x20 for 32, FF for the RSA sizes, and only the low byte
        // for AES, so 0x120 gives 0x20. The flags are reduced too. Bit 0x80 is not sent, and 0x20
        // gives way when 0x40 is also set, so E0 becomes 40 while 24 passes unchanged.
        std::uint8_t SizeByte, FlagByte;
    } cases[] = {
        {"ECDSA, both button flags", 1, 4, 32, 0xE0, "Підпис", "demo", 0x20, 0x40},
        {"ECDSA, every flag", 1, 4, 32, 0xFF, "k", "", 0x20, 0x55},
        {"RSA", 7, 2048, 2048, 0x90, "rsa", "app", 0xFF, 0x10},
        {"RSA with CRT", 8, 4096, 4096, 0x00, "crt", "", 0xFF, 0x00},
        {"AES, low byte of the size", 11, 0x0102, 0x120, 0x24, "aes", "", 0x20, 0x24},
        {"16 Cyrillic letters", 3, 41, 32, 0x10, "АБВГДЕЖЗИЙКЛМНОП", "абвгдежзийклмноп", 0x20, 0x10},
        {"empty label", 1, 4, 32, 0x10, "", "", 0x20, 0x10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Pages 5 and 60 are free: keys take the lowest.
        WithFreePages({5, 60}).Install(*key_);
        HsmFileInfo info = KeyInfo(static_cast<HsmMechanism>(c.Mechanism), c.Parameter, c.Size, c.Flags, c.Label,
                                   c.Application);
        // Model 2000 accepts the RSA mechanisms 7 and 8, which model 1000 would refuse before any
        // request was built.
        hsm_->Model = 2000;
        const Bytes answer = hsm_->ImportKey(info, Blob);
        EXPECT_EQ(answer, Bytes(132, 0x5A));
        EXPECT_EQ(info.Pages, std::vector<std::uint8_t>{5});

        const std::vector<Frame> sent = TakeReceived();
        ASSERT_EQ(sent.size(), 4u);
        EXPECT_EQ(sent[2].Opcode, 160);
        const Frame& f = sent[3];
        EXPECT_EQ(f.Opcode, 68);
        EXPECT_EQ(f.Le, 2046u);
        // Nine bytes, beginning with the chosen page. The parameter goes low byte first, so 0x0102
        // is sent as 02 01. The two text lengths count bytes and not letters: the six-letter
        // Cyrillic label gives 12.
        const Bytes head = {
            5,
            static_cast<std::uint8_t>(c.Mechanism),
            c.FlagByte,
            static_cast<std::uint8_t>(c.Parameter),
            static_cast<std::uint8_t>(c.Parameter >> 8),
            0,
            static_cast<std::uint8_t>(c.Label.size()),
            static_cast<std::uint8_t>(c.Application.size()),
            c.SizeByte,
        };
        // After the head come three fields of 32 bytes, the first all FF; the record's Id is not
        // sent. That makes 9 + 96 = 105 bytes, which is why the blob starts at offset 105 in every
        // import.
        EXPECT_EQ(ToHex(f.Data), ToHex(Concat({head, Bytes(32, 0xFF), Field(c.Label), Field(c.Application), Blob})));
        EXPECT_EQ(key_->BadMacs, 0);
    }
}

// Keys take the lowest free page the host can name: page 0 included, and
// none past 255.
TEST_F(KeyTransferTest, TheLowestFreePageOfTheFirst256)
{
    struct Case {
        const char* Name;
        std::set<std::size_t> Free;
        std::size_t Count;
        int Page;  // -1: refused for want of memory
    } cases[] = {
        {"page 0, the only free page", {0}, 64, 0},
        {"page 0 below others", {0, 1, 63}, 64, 0},
        {"300 entries, pages 0 to 99 in use", Entries(100, 299), 300, 100},
        {"300 entries, only pages past 255 free", Entries(256, 299), 300, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        WithFreePages(c.Free, c.Count).Install(*key_);
        HsmFileInfo info = KeyInfo(HsmMechanism::Ecdsa, 4, 32, 0x10, "copy");
        if (c.Page < 0) {
            ExpectHsmError([&] { hsm_->ImportKey(info, Blob); }, 4, "Недостатньо пам'яті");
            EXPECT_EQ(Opcodes(), std::vector<std::uint8_t>{18});
            EXPECT_EQ(info.Pages, std::vector<std::uint8_t>{12});
            continue;
        }
        hsm_->ImportKey(info, Blob);
        EXPECT_EQ(info.Pages, std::vector<std::uint8_t>{static_cast<std::uint8_t>(c.Page)});
        const Frame f = TakeReceived().back();
        ASSERT_EQ(f.Opcode, 68);
        EXPECT_EQ(f.Data.at(0), c.Page);
    }
}

// The longest blob fills the longest command; one byte more is the
// transport's refusal, and nothing is stored.
TEST_F(KeyTransferTest, BlobLengthMeetsTheCommandLimit)
{
    // The sizes are linked: 2048 bytes of answer less the 104-byte record leave 1944, and 105
    // bytes of header bring the import to 2049. A key exported at full length can therefore be
    // imported again.
    Bytes exported(2048, 0x3C);
    AnswerExport(0, exported);
    const Bytes longest = hsm_->ExportKey(KeyInfo(HsmMechanism::Ecdsa, 4, 32, 0x10, "k"));
    ASSERT_EQ(longest.size(), 1944u);
    WithFreePages({20}).Install(*key_);
    HsmFileInfo info = KeyInfo(HsmMechanism::Ecdsa, 4, 32, 0x10, "copy");
    hsm_->ImportKey(info, longest);
    const Frame f = TakeReceived().back();
    EXPECT_EQ(f.Opcode, 68);
    EXPECT_EQ(f.Data.size(), 2049u);
    EXPECT_EQ(Bytes(f.Data.begin() + 105, f.Data.end()), longest);

    // One byte more makes 2050 bytes of data, over the limit.
    Bytes tooLong(1945, 0x3C);
    info.Pages = {12};
    try {
        hsm_->ImportKey(info, tooLong);
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Надто довгий блок даних для передачі");
    }
    // The length is not checked until the import command itself is sent, so the map, the listing
    // and the clock have already gone out. Command 68 has not, and the record keeps page 12.
    EXPECT_EQ(Opcodes(), (std::vector<std::uint8_t>{18, 18, 160}));
    EXPECT_EQ(info.Pages, std::vector<std::uint8_t>{12});
}

TEST_F(KeyTransferTest, OnlyModel1000Firmware1CutsA136ByteAnswer)
{
    struct Case {
        std::uint32_t Model;
        std::uint8_t FirmwareMajor;
        std::size_t Length, Returned;
    } cases[] = {
        {1000, 1, 136, 132}, {1000, 2, 136, 136}, {1000, 0, 136, 136}, {2000, 1, 136, 136},
        {1000, 1, 135, 135}, {1000, 1, 137, 137}, {1000, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Model) + " firmware " + std::to_string(c.FirmwareMajor) + ", " +
                     std::to_string(c.Length) + " bytes");
        Bytes answer(c.Length);
        for (std::size_t i = 0; i < answer.size(); ++i)
            answer[i] = static_cast<std::uint8_t>(i);
        AnswerImport(0, answer);
        WithFreePages({7}).Install(*key_);
        hsm_->Model = c.Model;
        hsm_->FirmwareMajor = c.FirmwareMajor;
        HsmFileInfo info = KeyInfo(HsmMechanism::Ecdsa, 4, 32, 0x10, "copy");
        EXPECT_EQ(hsm_->ImportKey(info, Blob), Bytes(answer.begin(), answer.begin() + c.Returned));
    }
}

TEST_F(KeyTransferTest, ImportRefusalsLeaveTheRecordAndTheMemory)
{
    const std::string cyrillic17 = "АБВГДЕЖЗИЙКЛМНОПР";  // 34 bytes
    struct Case {
        const char* Name;
        FakeMemory Memory;
        std::string Label, Application;
        std::uint8_t ImportStatus;
        Bytes ImportAnswer;
        std::uint8_t Code;
        std::string Message;
        std::vector<std::uint8_t> Opcodes;
    };
    FakeMemory duplicate = WithFreePages({9});
    duplicate.Pages[40] = {PageByte0(8, true), 40, FileHeader(0, {}, "copy")};
    FakeMemory privateTwin = WithFreePages({9});
    privateTwin.Pages[40] = {PageByte0(8, false), 40, FileHeader(0, {}, "copy")};
    FakeMemory otherCase = WithFreePages({9});
    otherCase.Pages[40] = {PageByte0(8, true), 40, FileHeader(0, {}, "Copy")};
    const Case cases[] = {
        {"no free page", WithFreePages({}), "copy", "", 0, {}, 4, "Недостатньо пам'яті", {18}},
        {"no space before a long label", WithFreePages({}), cyrillic17, "", 0, {}, 4, "Недостатньо пам'яті", {18}},
        {"17 Cyrillic letters", WithFreePages({9}), cyrillic17, "", 0, {}, 5, "Занадто довгий label", {18}},
        {"33 bytes of application", WithFreePages({9}), "copy", std::string(33, 'a'), 0, {}, 5,
         "Занадто довгий application", {18}},
        {"label and application both too long", WithFreePages({9}), cyrillic17, std::string(33, 'a'), 0, {}, 5,
         "Занадто довгий label", {18}},
        {"a listed label", duplicate, "copy", "", 0, {}, 191, "Помилка: файл з таким label вже існує", {18, 18, 50}},
        {"key refuses", WithFreePages({9}), "copy", "", 0x6A, {}, 0x6A, "Помилка імпорту ключа",
         {18, 18, 160, 68}},
        {"key refuses with data", WithFreePages({9}), "copy", "", 0x35, Bytes(132), 0x35, "Помилка імпорту ключа",
         {18, 18, 160, 68}},
        {"no answer data", WithFreePages({9}), "copy", "", 0, {}, 0, "Помилка імпорту ключа", {18, 18, 160, 68}},
        // Passing cases: a private label is not listed without a login, and
        // labels compare with their case.
        {"a private label", privateTwin, "copy", "", 0, Bytes(132), 0, "", {18, 18, 160, 68}},
        {"another case", otherCase, "copy", "", 0, Bytes(132), 0, "", {18, 18, 50, 160, 68}},
        {"32 bytes of application", WithFreePages({9}), "copy", std::string(32, 'a'), 0, Bytes(132), 0, "",
         {18, 18, 160, 68}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Memory.Install(*key_);
        AnswerImport(c.ImportStatus, c.ImportAnswer);
        HsmFileInfo info = KeyInfo(HsmMechanism::Ecdsa, 4, 32, 0x10, c.Label, c.Application);
        if (c.Message.empty()) {
            hsm_->ImportKey(info, Blob);
            EXPECT_EQ(info.Pages, std::vector<std::uint8_t>{9});
        } else {
            ExpectHsmError([&] { hsm_->ImportKey(info, Blob); }, c.Code, c.Message);
            EXPECT_EQ(info.Pages, std::vector<std::uint8_t>{12});
        }
        EXPECT_EQ(Opcodes(), c.Opcodes);
    }
}

TEST_F(KeyTransferTest, ErrorsOfTheMapAndTheListingPassThrough)
{
    // The very first map read fails, and its status must reach the caller under the map's own
    // message, not as an import error.
    key_->On[18] = [](const Frame&) { return FakeKey::Result{0x2E, {}}; };
    HsmFileInfo info = KeyInfo(HsmMechanism::Ecdsa, 4, 32, 0x10, "copy");
    ExpectHsmError([&] { hsm_->ImportKey(info, Blob); }, 0x2E, "Помилка зчитування файлової системи");

    FakeMemory m = WithFreePages({9});
    m.Pages[40] = {PageByte0(3, true), 0xFF, KeyRecord(1, 0, 4, 32, {}, "key")};
    m.Install(*key_);
    // This must follow Install, so that the refusal replaces the memory's own answer for command
    // 80. Page 40 holds a visible key, so the listing has to ask about it.
    key_->On[80] = [](const Frame&) { return FakeKey::Result{0x6A, {}}; };
    ExpectHsmError([&] { hsm_->ImportKey(info, Blob); }, 0x6A, "Помилка отримання інформації про ключ на сторінці 40");
    EXPECT_EQ(info.Pages, std::vector<std::uint8_t>{12});
}

// While the user is logged in the request travels encrypted and private
// labels count as listed.
TEST_F(KeyTransferTest, ImportWhileLoggedIn)
{
    // Twelve pages: 9 and 10 are free and 11 holds a private key. Without a login its label would
    // be skipped and the first import below would succeed.
    FakeMemory m = WithFreePages({9, 10}, 12);
    m.Pages[11] = {PageByte0(3, false), 0xFF, KeyRecord(1, 0x10, 4, 32, {}, "private")};
    m.Install(*key_);
    LogIn(*hsm_, Hex("00112233445566778899AABBCCDDEEFF"), Hex("0000000000000000000000000000ABCD"));
    HsmFileInfo twin = KeyInfo(HsmMechanism::Ecdsa, 4, 32, 0x10, "private");
    ExpectHsmError([&] { hsm_->ImportKey(twin, Blob); }, 191, "Помилка: файл з таким label вже існує");
    HsmFileInfo info = KeyInfo(HsmMechanism::Ecdsa, 4, 32, 0x10, "copy");
    hsm_->ImportKey(info, Blob);
    // Of the two free pages the lower is taken, and the refused attempt before it has used up
    // neither.
    EXPECT_EQ(info.Pages, std::vector<std::uint8_t>{9});
    const Frame f = TakeReceived().back();
    EXPECT_EQ(f.Opcode, 68);
    // Received holds the decrypted request, so the blob appears in clear at its usual offset
    // although it was encrypted on the wire.
    EXPECT_EQ(Bytes(f.Data.begin() + 105, f.Data.end()), Blob);
    EXPECT_EQ(key_->BadMacs, 0);
}

} // namespace
