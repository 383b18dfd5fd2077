// File objects: writing across pages, reading back and deleting.
#include "ObjectPages.h"
#include "TokenTestSupport.h"

#include "token/HsmException.h"
#include "token/OrvantaToken.h"

#include <numeric>

using namespace tt;

namespace {

const Bytes LoginKey = Hex("00112233445566778899AABBCCDDEEFF");
const Bytes LoginCounter = Hex("0000000000000000000000000000ABCD");
const std::string Id40 = "00112233445566778899AABBCCDDEEFF01020304";
const std::string Id64 = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";

// Opcode and first data byte of a frame (-1 without data, and for the clock,
// whose data is the time).
using Exchange = std::pair<std::uint8_t, int>;

// A private page in use that no listing without the user's login reads.
const FakeMemory::Page Used = {PageByte0(8, false), 0xFF, Bytes(10)};

// A memory of count entries whose free entries are those given, every other
// page in use.
FakeMemory WithFree(const std::vector<std::size_t>& free, std::size_t count = 64)
{
    FakeMemory m;
    m.Count = count;
    for (std::size_t i = 0; i < count; ++i)
        if (std::find(free.begin(), free.end(), i) == free.end())
            m.Pages[i] = Used;
    return m;
}

template <class T = std::uint8_t>
std::vector<T> Range(std::size_t from, std::size_t to)
{
    std::vector<T> pages(to - from + 1u);
    std::iota(pages.begin(), pages.end(), static_cast<T>(from));
    return pages;
}

std::vector<std::uint8_t> Down(std::uint8_t from, std::uint8_t to)
{
    // Takes the higher page first, so Down(63, 31) is Range(31, 63) reversed.
    std::vector<std::uint8_t> pages = Range(to, from);
    std::reverse(pages.begin(), pages.end());
    return pages;
}

Bytes Pattern(std::size_t n)
{
    // i * 7 alone repeats every 256 bytes; adding i / 256 shifts each block by one (byte 0 is 0,
    // byte 256 is 1), so swapped or misplaced chunks show up in a comparison.
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    return data;
}

class FileTest : public FakeKeyTest {
protected:
    void SetUp() override
    {
        FakeKeyTest::SetUp();
        hsm_ = OpenAs<OrvantaToken>();
        // Erases are preceded by a clock command (160), so it must succeed for the erase to be
        // sent.
        key_->On[160] = [](const Frame&) { return FakeKey::Result{0, {}}; };
    }

    // The memory that page writes (74) and erases (72) change; the map,
    // page reads and key records answer what it holds at the time. A page
    // in FailWrite or FailErase answers that status and stays as it was
    // (a write in FailWrite is made all the same with WrittenAnyway).
    void Serve(FakeMemory memory)
    {
        // Replaces the whole memory, so each Serve starts a case afresh. The fault maps are left
        // alone and keep their entries until a test changes them.
        memory_ = std::make_shared<FakeMemory>(std::move(memory));
        memory_->Install(*key_);
        FakeKey* key = key_.get();
        key_->On[74] = [this, key](const Frame& f) {
            // The data of a page write is the page number, the type byte, the link, two length
            // bytes and then the chunk, which is why the stored content starts at offset 5.
            const std::uint8_t page = f.Data.at(0);
            const auto it = FailWrite.find(page);
            if (it == FailWrite.end() || WrittenAnyway) {
                memory_->Pages[page] = {f.Data.at(1), f.Data.at(2), Bytes(f.Data.begin() + 5, f.Data.end())};
                // Installed again after the change so that later answers are drawn from the new
                // pages.
                memory_->Install(*key);
            }
            return FakeKey::Result{it == FailWrite.end() ? std::uint8_t{0} : it->second, {}};
        };
        key_->On[72] = [this, key](const Frame& f) {
            const std::uint8_t page = f.Data.at(0);
            // Returns before the page is dropped, so a failed erase leaves its content in place.
            if (auto it = FailErase.find(page); it != FailErase.end())
                return FakeKey::Result{it->second, {}};
            memory_->Pages.erase(page);
            memory_->Install(*key);
            return FakeKey::Result{0, {}};
        };
    }

    std::vector<Exchange> Exchanges()
    {
        // Uses up the recorded frames, as Writes does. Whichever of the two is called first leaves
        // nothing for the other, so a test picks one per step.
        std::vector<Exchange> out;
        for (const Frame& f : TakeReceived())
            out.emplace_back(f.Opcode, f.Data.empty() || f.Opcode == 160 ? -1 : f.Data[0]);
        return out;
    }

    // The page writes since the last call, in order.
    std::vector<Frame> Writes()
    {
        std::vector<Frame> out;
        for (const Frame& f : TakeReceived())
            if (f.Opcode == 74)
                out.push_back(f);
        return out;
    }

    void Write(std::string_view label, const Bytes& data, bool isPublic = false, std::string_view keyId = {},
               HsmFileType type = HsmFileType::Data, std::string_view application = {})
    {
        // WriteFile takes the key identifier before the label; this helper puts the label first so
        // that the rest can default.
        hsm_->WriteFile(keyId, label, application, isPublic, type, data);
    }

    std::unique_ptr<OrvantaToken> hsm_;
    std::shared_ptr<FakeMemory> memory_;
    // Page number to the status it answers. The handlers look here at the time of each command, so
    // a change takes effect without another Serve.
    std::map<std::uint8_t, std::uint8_t> FailWrite;
    std::map<std::uint8_t, std::uint8_t> FailErase;
    bool WrittenAnyway = false;
};

TEST_F(FileTest, ChunksGoFromTheHighestFreePageDownEachLinkedToTheFirst)
{
    struct Case {
        const char* Name;
        std::vector<std::size_t> Free;
        std::size_t Length;
        std::vector<std::uint8_t> Pages;
        std::vector<std::size_t> Chunks;
        std::size_t Count = 64;
    } cases[] = {
        {"absent data: the header alone", Range<std::size_t>(0, 63), 0, {63}, {104}},
        {"1936 bytes fill one page", Range<std::size_t>(0, 63), 1936, {63}, {2040}},
        {"1937 bytes take two", Range<std::size_t>(0, 63), 1937, {63, 62}, {2040, 1}},
        {"free pages 60, 41 and 40", {60, 41, 40}, 5000, {60, 41, 40}, {2040, 2040, 1024}},
        {"two free pages hold 3976 bytes", {9, 2}, 3976, {9, 2}, {2040, 2040}},
        {"the longest object", Range<std::size_t>(31, 63), 65535, Down(63, 31), {}},
        {"page 0, the only free page", {0}, 100, {0}, {204}},
        {"a later page on page 0", {1, 0}, 3000, {1, 0}, {2040, 1064}},
        // Page 255 as a first page would link its pages to 0xFF, "none".
        {"one page may take page 255", {255, 254}, 100, {255}, {204}, 256},
        {"two pages start below 255", {255, 254, 253}, 3000, {254, 253}, {2040, 1064}, 256},
        // Entries past 255 name no page: the write starts at 255, not at
        // page 299 - 256 = 43, which is in use.
        {"300 entries, one page", Range<std::size_t>(64, 299), 100, {255}, {204}, 300},
        {"300 entries, two pages", Range<std::size_t>(64, 299), 3000, {254, 253}, {2040, 1064}, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Serve(WithFree(c.Free, c.Count));
        const Bytes data = Pattern(c.Length);
        Write("file", data, true);

        // Chunk k to page k of the list, the first page (with the header)
        // first.
        const std::vector<Frame> writes = Writes();
        ASSERT_EQ(writes.size(), c.Pages.size());
        Bytes stored;
        for (std::size_t k = 0; k < writes.size(); ++k) {
            const Bytes& d = writes[k].Data;
            EXPECT_EQ(d.at(0), c.Pages[k]);
            EXPECT_EQ(d.at(1), PageByte0(8, true));
            EXPECT_EQ(d.at(2), c.Pages.front()) << "every page links to the first";
            EXPECT_EQ(static_cast<std::size_t>(d.at(3) | d.at(4) << 8), d.size() - 5);
            if (!c.Chunks.empty()) {
                EXPECT_EQ(d.size() - 5, c.Chunks[k]);
            }
            stored.insert(stored.end(), d.begin() + 5, d.end());
        }
        EXPECT_EQ(stored, Concat({FileHeader(static_cast<std::uint16_t>(c.Length), {}, "file"), data}));

        // The listing finds the object whole and reads it back.
        const auto list = hsm_->ListFiles();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].Pages, c.Pages);
        EXPECT_EQ(list[0].Size, c.Length);
        EXPECT_EQ(hsm_->ReadFile(list[0]), data);
    }
}

TEST_F(FileTest, ObjectHeaderAsWritten)
{
    const std::string label = "АБВГДЕЖЗИЙКЛМНОП";  // 16 letters, 32 bytes
    const std::string application = "abcdefghijklmnopqrstuvwxyz012345";
    struct Case {
        std::string KeyId;
        HsmFileType Type;
        bool Public;
        std::uint8_t IdLength;
        Bytes Id;
    } cases[] = {
        {"", HsmFileType::Data, false, 0, {}},
        {Id40, HsmFileType::Certificate, true, 20, Hex(Id40)},
        {"0011223344556677889900aabbccddeeff012345", HsmFileType::Certificate, false, 20,
         Hex("0011223344556677889900AABBCCDDEEFF012345")},
        {Id64, HsmFileType::PublicKey, false, 32, Hex(Id64)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.KeyId);
        Serve(FakeMemory{});
        hsm_->WriteFile(c.KeyId, label, application, c.Public, c.Type, Hex("0102"));
        const std::vector<Frame> writes = Writes();
        ASSERT_EQ(writes.size(), 1u);
        const Bytes header(writes[0].Data.begin() + 5, writes[0].Data.begin() + 5 + 104);
        EXPECT_EQ(header[0], 0xFF);
        EXPECT_EQ(header[1], 0xFF);
        EXPECT_EQ(header[7], 0xFF);
        EXPECT_EQ(header[4], c.IdLength);
        Bytes idField = c.Id;
        idField.resize(32);
        EXPECT_EQ(Bytes(header.begin() + 8, header.begin() + 40), idField);
        EXPECT_EQ(header, FileHeader(2, c.Id, label, application));
        EXPECT_EQ(Bytes(writes[0].Data.begin() + 5 + 104, writes[0].Data.end()), Hex("0102"));
        EXPECT_EQ(writes[0].Data[1], PageByte0(static_cast<std::uint8_t>(c.Type), c.Public));
    }
}

TEST_F(FileTest, RefusalsComeBeforeAnyPageWrite)
{
    const std::vector<std::size_t> all = Range<std::size_t>(0, 63);
    struct Case {
        const char* Name;
        std::vector<std::size_t> Free;
        std::string KeyId, Label, Application;
        HsmFileType Type;
        std::size_t Length;
        std::uint8_t Code;
        const char* Message;
        std::vector<Exchange> Sent;
        std::size_t Count = 64;
    } cases[] = {
        {"key", all, "", "a", "", HsmFileType::Key, 1, 5, "Недопустимий тип файлу", {}},
        {"free type", all, "", "a", "", HsmFileType::Free, 1, 5, "Недопустимий тип файлу", {}},
        {"3977 bytes in two pages", {5, 6}, "", "a", "", HsmFileType::Data, 3977, 4, "Недостатньо пам'яті", {{18, -1}}},
        {"no free page", {}, "", "a", "", HsmFileType::Data, 0, 4, "Недостатньо пам'яті", {{18, -1}}},
        // Memory is checked before the identifier.
        {"memory first", {}, "0", "a", "", HsmFileType::Data, 0, 4, "Недостатньо пам'яті", {{18, -1}}},
        {"39 digits", all, Id40.substr(1), "a", "", HsmFileType::Certificate, 1, 5, "Недопустимий keyId", {{18, -1}}},
        {"41 digits", all, Id40 + "0", "a", "", HsmFileType::Certificate, 1, 5, "Недопустимий keyId", {{18, -1}}},
        {"32 digits", all, Id40.substr(8), "a", "", HsmFileType::Certificate, 1, 5, "Недопустимий keyId", {{18, -1}}},
        {"17 Cyrillic letters", all, "", "АБВГДЕЖЗИЙКЛМНОПР", "", HsmFileType::Data, 1, 5, "Занадто довга назва",
         {{18, -1}}},
        {"33-byte application", all, "", "a", std::string(33, 'x'), HsmFileType::Data, 1, 5,
         "Занадто довгий назва додатку", {{18, -1}}},
        {"label before application", all, "", std::string(33, 'x'), std::string(33, 'x'), HsmFileType::Data, 1, 5,
         "Занадто довга назва", {{18, -1}}},
        // The two pages pass the count of free space, but a file of two
        // pages cannot start on page 255.
        {"two pages on 255 and 254", {255, 254}, "", "a", "", HsmFileType::Data, 3000, 4, "Недостатньо пам'яті",
         {{18, -1}, {18, -1}}, 256},
        // Entries past 255 are not counted as free space.
        {"free entries past 255 only", Range<std::size_t>(256, 299), "", "a", "", HsmFileType::Data, 0, 4,
         "Недостатньо пам'яті", {{18, -1}}, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Serve(WithFree(c.Free, c.Count));
        ExpectHsmError([&] { Write(c.Label, Pattern(c.Length), false, c.KeyId, c.Type, c.Application); }, c.Code,
                       c.Message);
        EXPECT_EQ(Exchanges(), c.Sent);
    }
}

// The label check covers only what the session can list. Without a role the private "secret" is
// hidden, so writing the same label succeeds; once the user is logged in it is refused. "Notes"
// against "notes" shows that case counts.
TEST_F(FileTest, DuplicateLabelsAmongTheVisibleObjects)
{
    FakeMemory m;
    m.Pages[40] = {PageByte0(8, true), 40, FileHeader(0, {}, "notes")};
    m.Pages[30] = {PageByte0(12, false), 30, FileHeader(0, {}, "secret")};
    struct Case {
        SessionState Role;
        const char* Label;
        bool Refused;
    } cases[] = {
        {SessionState::None, "notes", true},  {SessionState::None, "Notes", false},
        {SessionState::None, "secret", false}, {SessionState::User, "secret", true},
        {SessionState::User, "notes", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Label) + " role " + std::to_string(static_cast<int>(c.Role)));
        // The role carries over from row to row and nothing here logs out, so the rows without a
        // role have to come first.
        if (c.Role != hsm_->SessionState)
            LogIn(*hsm_, LoginKey, LoginCounter, c.Role);
        // Serve takes its own copy, so a file written in one row does not turn up as a duplicate
        // in the next.
        Serve(m);
        if (c.Refused) {
            ExpectHsmError([&] { Write(c.Label, Hex("00"), true); }, 191, "Помилка: файл з такою назвою вже існує");
            EXPECT_TRUE(Writes().empty());
        } else {
            Write(c.Label, Hex("00"), true);
            EXPECT_EQ(Writes().size(), 1u);
        }
    }
}

TEST_F(FileTest, DataAbove65535BytesIsAnArgumentErrorBeforeAnyWrite)
{
    // 33 free pages pass the memory check for 65536 bytes.
    Serve(WithFree(Range<std::size_t>(31, 63)));
    EXPECT_THROW(Write("big", Bytes(65536)), std::invalid_argument);
    EXPECT_EQ(Exchanges(), (std::vector<Exchange>{{18, -1}, {18, -1}}));
    // A bad identifier digit is refused before any write too.
    EXPECT_THROW(Write("id", Bytes(1), false, std::string(39, '0') + "G", HsmFileType::Certificate), std::out_of_range);
    EXPECT_TRUE(Writes().empty());
}

TEST_F(FileTest, AWriteRefusedPartWayLeavesThePagesBeforeItAndTakesNothingBack)
{
    const Bytes data = Pattern(5000);
    struct Case {
        const char* Name;
        std::uint8_t FailedPage;
        std::vector<Exchange> Writes;
        std::vector<std::uint8_t> Left;
        // The key wrote the failing page; only its answer was lost.
        bool WrittenAnyway = false;
    } cases[] = {
        {"the first page", 63, {{74, 63}}, {}},
        {"the second page", 62, {{74, 63}, {74, 62}}, {63}},
        {"the last page", 61, {{74, 63}, {74, 62}, {74, 61}}, {63, 62}},
        {"the last page written, its answer lost", 61, {{74, 63}, {74, 62}, {74, 61}}, {63, 62, 61}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        FailWrite = {{c.FailedPage, 0x6A}};
        WrittenAnyway = c.WrittenAnyway;
        Serve(FakeMemory{});
        TakeReceived();
        ExpectHsmError([&] { Write("file", data, true); }, 0x6A,
                       "Помилка запису сторінки " + std::to_string(c.FailedPage));
        // No clock, no erase: the pages written stay.
        const std::vector<Exchange> sent = Exchanges();
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(std::vector<Exchange>(sent.begin() + 2, sent.end()), c.Writes);
        std::vector<std::uint8_t> left;
        for (const auto& [page, content] : memory_->Pages)
            left.insert(left.begin(), static_cast<std::uint8_t>(page));
        EXPECT_EQ(left, c.Left);

        // What was written lists as the object, with the pages it has; a
        // read that would come short is refused, and the deletion frees them.
        const auto list = hsm_->ListFiles();
        if (c.Left.empty()) {
            EXPECT_TRUE(list.empty());
            continue;
        }
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].Label, "file");
        EXPECT_EQ(list[0].Size, data.size());
        EXPECT_EQ(list[0].Pages, c.Left);
        if (c.Left.size() == 3) {
            EXPECT_EQ(hsm_->ReadFile(list[0]), data);
        } else {
            EXPECT_THROW(hsm_->ReadFile(list[0]), std::invalid_argument);
        }
        hsm_->DeleteFile(list[0]);
        EXPECT_TRUE(memory_->Pages.empty());
        EXPECT_TRUE(hsm_->ListFiles().empty());
    }
}

// A device that takes no public pages refuses a public file at its first
// page write, before that write is sent, and nothing follows it.
class CryptoModule : public HsmCcid {
public:
    using HsmCcid::HsmCcid;
    HsmType GetHsmType() const override { return HsmType::CryptoModuleMini; }
};

TEST_F(FakeKeyTest, APublicFileRefusedByACryptoModuleSendsNoPageCommand)
{
    auto module = OpenAs<CryptoModule>();
    FakeMemory{}.Install(*key_);
    for (const std::size_t length : {0, 3000}) {
        SCOPED_TRACE(length);
        ExpectHsmError([&] { module->WriteFile("", "file", "", true, HsmFileType::Data, Pattern(length)); }, 5,
                       "Криптомодулі не підтримують неприватні дані");
        EXPECT_EQ(key_->Opcodes(), (std::vector<std::uint8_t>{18, 18}));
        key_->Received.clear();
    }
}

// 60, 41 and 40 hold one private object of 5000 bytes.
FakeMemory ThreePageObject(const Bytes& data)
{
    // 5104 bytes in all, cut at 2040 and 4080, which leaves 1024 for page 40. The three pages link
    // to 60, the page with the header.
    const Bytes stored = Concat({FileHeader(5000, {}, "big"), data});
    FakeMemory m;
    m.Pages[60] = {PageByte0(8, false), 60, Bytes(stored.begin(), stored.begin() + 2040)};
    m.Pages[41] = {PageByte0(8, false), 60, Bytes(stored.begin() + 2040, stored.begin() + 4080)};
    m.Pages[40] = {PageByte0(8, false), 60, Bytes(stored.begin() + 4080, stored.end())};
    return m;
}

HsmFileInfo Record(std::vector<std::uint8_t> pages, std::uint32_t size, std::uint8_t link = 60)
{
    // Built by hand instead of taken from a listing, so that the tests can pass page lists and
    // sizes that disagree with the memory.
    HsmFileInfo info;
    info.Label = "big";
    info.Type = HsmFileType::Data;
    info.FirstPage = link;
    info.Size = size;
    info.Pages = std::move(pages);
    return info;
}

TEST_F(FileTest, ReadingChecksTheLinkOnEveryPage)
{
    const Bytes data = Pattern(5000);
    for (std::uint8_t wrong : {60, 41, 40}) {
        SCOPED_TRACE(int(wrong));
        FakeMemory m = ThreePageObject(data);
        // One page at a time answers with link 61 while the record says 60.
        m.Pages[wrong].ReadLink = 61;
        Serve(m);
        ExpectHsmError([&] { hsm_->ReadFile(Record({60, 41, 40}, 5000)); }, 8,
                       "Помилка зчитування файлу (не співпадають ідентифікатори)");
        // Reading follows the record's order and stops at the first wrong link: with page 41
        // wrong, 60 and 41 are read and 40 is not.
        std::vector<Exchange> want;
        for (std::uint8_t page : {60, 41, 40}) {
            want.emplace_back(50, page);
            if (page == wrong)
                break;
        }
        EXPECT_EQ(Exchanges(), want);
    }
}

TEST_F(FileTest, ReadingTakesTheRecordsSize)
{
    const Bytes data = Pattern(5000);
    Serve(ThreePageObject(data));
    EXPECT_EQ(hsm_->ReadFile(Record({60, 41, 40}, 5000)), data);
    EXPECT_TRUE(hsm_->ReadFile(Record({}, 0)).empty());
    Exchanges();
    // Fewer bytes on the pages than the size, as a write cut short leaves
    // them: refused once the last page has been read, not filled with zeros.
    for (const auto& pages : {std::vector<std::uint8_t>{60, 41}, std::vector<std::uint8_t>{60}, {}}) {
        SCOPED_TRACE(pages.size());
        EXPECT_THROW(hsm_->ReadFile(Record(pages, 5000)), std::invalid_argument);
        std::vector<Exchange> read;
        for (const std::uint8_t page : pages)
            read.emplace_back(50, page);
        EXPECT_EQ(Exchanges(), read);
    }
    // A wrong link on a page of a short record is still the link's error.
    FakeMemory wrongLink = ThreePageObject(data);
    wrongLink.Pages[41].ReadLink = 61;
    Serve(wrongLink);
    ExpectHsmError([&] { hsm_->ReadFile(Record({60, 41}, 5000)); }, 8,
                   "Помилка зчитування файлу (не співпадають ідентифікатори)");
    // More bytes on the pages than the size.
    Serve(ThreePageObject(data));
    EXPECT_THROW(hsm_->ReadFile(Record({60, 41, 40}, 4999)), std::invalid_argument);
    // A first page without a whole header.
    FakeMemory shortFirst;
    shortFirst.Pages[60] = {PageByte0(8, false), 60, Bytes(103)};
    Serve(shortFirst);
    EXPECT_THROW(hsm_->ReadFile(Record({60}, 0)), std::invalid_argument);
    // A read error names the page.
    key_->On[50] = [](const Frame&) { return FakeKey::Result{0x33, {}}; };
    ExpectHsmError([&] { hsm_->ReadFile(Record({60}, 0)); }, 0x33, "Помилка читання сторінки 60");
}

TEST_F(FileTest, DeletionErasesEveryPageInListOrderAndStopsAtTheFirstFailure)
{
    const Bytes data = Pattern(5000);
    Serve(ThreePageObject(data));
    hsm_->DeleteFile(Record({60, 41, 40}, 5000));
    // The clock command comes before each erase, not once for the whole file.
    EXPECT_EQ(Exchanges(), (std::vector<Exchange>{{160, -1}, {72, 60}, {160, -1}, {72, 41}, {160, -1}, {72, 40}}));
    EXPECT_TRUE(memory_->Pages.empty());

    FailErase = {{41, 0x35}};
    Serve(ThreePageObject(data));
    ExpectHsmError([&] { hsm_->DeleteFile(Record({60, 41, 40}, 5000)); }, 0x35, "Помилка стирання сторінки 41");
    // Page 40 is not tried after 41 fails, unlike the rollback of a failed write, which goes on
    // past a failing later page. Page 60 is already gone, so the file is left without its header.
    EXPECT_EQ(Exchanges(), (std::vector<Exchange>{{160, -1}, {72, 60}, {160, -1}, {72, 41}}));
    std::vector<std::uint8_t> left;
    for (const auto& [page, content] : memory_->Pages)
        left.push_back(page);
    EXPECT_EQ(left, (std::vector<std::uint8_t>{40, 41}));

    // A key's record names its one page.
    FailErase.clear();
    FakeMemory withKey;
    // The page is private, which is why the login below has to come before the listing.
    withKey.Pages[7] = {PageByte0(3, false), 0xFF, KeyRecord(1, 0x10, 4, 32, {}, "key")};
    Serve(withKey);
    LogIn(*hsm_, LoginKey, LoginCounter);
    const auto list = hsm_->ListFiles();
    ASSERT_EQ(list.size(), 1u);
    // Drops the frames of the listing, so the last check sees the deletion alone.
    TakeReceived();
    hsm_->DeleteFile(list[0]);
    EXPECT_EQ(Exchanges(), (std::vector<Exchange>{{160, -1}, {72, 7}}));
}

// The pages a deletion cut short leaves have lower indexes than their erased
// first page: each is listed as the start of an object, and deleting that
// frees them.
TEST_F(FileTest, ADeletionCutShortLeavesThePagesAfterTheFailureListedForASecondDeletion)
{
    // The second chunk begins with bytes that read as a header.
    Bytes data = Pattern(5000);
    const Bytes lookalike = FileHeader(777, {}, "з даних", "app");
    std::copy(lookalike.begin(), lookalike.end(), data.begin() + 1936);
    FakeMemory twoPages = ThreePageObject(data);
    twoPages.Pages.erase(40);
    twoPages.Pages[41].Data.resize(60);
    struct Case {
        const char* Name;
        FakeMemory Memory;
        std::vector<std::uint8_t> Pages;
        // The object the pages left list as.
        std::string Label, Application;
        std::uint32_t Size;
        std::vector<std::uint8_t> Left;
        std::vector<Exchange> Listing;
    } cases[] = {
        {"a full page left: its header read from data", ThreePageObject(data), {60, 41, 40}, "з даних", "app", 777,
         {41, 40}, {{18, -1}, {50, 41}}},
        {"a page shorter than a header left: nameless, of its length", twoPages, {60, 41}, "", "", 60, {41},
         {{18, -1}}},
    };
    LogIn(*hsm_, LoginKey, LoginCounter);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        FailErase = {{41, 0x35}};
        Serve(c.Memory);
        ExpectHsmError([&] { hsm_->DeleteFile(Record(c.Pages, 5000)); }, 0x35, "Помилка стирання сторінки 41");
        FailErase.clear();
        TakeReceived();

        const auto list = hsm_->ListFiles();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].Label, c.Label);
        EXPECT_EQ(list[0].Application, c.Application);
        EXPECT_EQ(list[0].Id, "");
        EXPECT_EQ(list[0].Size, c.Size);
        EXPECT_EQ(list[0].Type, HsmFileType::Data);
        EXPECT_EQ(list[0].FirstPage, 60);
        EXPECT_EQ(list[0].Pages, c.Left);
        EXPECT_EQ(Exchanges(), c.Listing);

        hsm_->DeleteFile(list[0]);
        EXPECT_TRUE(memory_->Pages.empty());
        EXPECT_TRUE(hsm_->ListFiles().empty());
    }
}

} // namespace
