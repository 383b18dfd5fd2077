// Memory pages and the memory map.
#include "TokenTestSupport.h"

#include "token/HsmException.h"
#include "token/OrvantaToken.h"

using namespace tt;
using scripted::Script;

namespace {

// Opens the token on the scripted key and lets opcode 160, the clock command, succeed by default,
// so that a test scripts just the opcode it is about. An opcode with no handler is answered with
// status 0x6E.
class PageTest : public FakeKeyTest {
protected:
    void SetUp() override
    {
        // Must come first: it resets the script and creates key_, which the next lines use.
        FakeKeyTest::SetUp();
        hsm_ = OpenAs<OrvantaToken>();
        key_->On[160] = [](const Frame&) { return FakeKey::Result{0, {}}; };
    }

    void Answer(std::uint8_t opcode, std::uint8_t status, Bytes data)
    {
        // Status and data are captured by value because the handler runs long after this call has
        // returned. A second call for the same opcode replaces the first answer.
        key_->On[opcode] = [status, data](const Frame&) { return FakeKey::Result{status, data}; };
    }

    std::unique_ptr<OrvantaToken> hsm_;
};

TEST_F(PageTest, MapHasOneEntryPerWholeFourBytes)
{
    struct Case {
        std::size_t Length;
        std::size_t Pages;
    };
    // Bytes left over after the last whole entry are dropped: 6 bytes give one entry, and 1 or 3
    // give none without an error. Entries of 0xFF are all free, so 256 bytes make 64 pages of 2040
    // bytes, 130560 in total.
    for (const Case c : {Case{1, 0}, Case{3, 0}, Case{4, 1}, Case{6, 1}, Case{8, 2}, Case{256, 64}}) {
        Answer(18, 0, Bytes(c.Length, 0xFF));
        const auto map = hsm_->GetMemoryMap();
        EXPECT_EQ(map.size(), c.Pages) << c.Length << " bytes";
        EXPECT_EQ(BaseHsm::GetFreeSpace(map), 2040u * c.Pages);
    }
    // Opcode 18, no data, 256 bytes expected: an extended frame.
    const Frame& f = key_->Received.back();
    EXPECT_EQ(f.Opcode, 18);
    EXPECT_TRUE(f.Data.empty());
    EXPECT_TRUE(f.Extended);
    // 256 data bytes plus the 6 bytes of the MAC, which is more than a one-byte Le can ask for.
    EXPECT_EQ(f.Le, 262u);
}

TEST_F(PageTest, MapEntriesDecodeInPageOrder)
{
    Answer(18, 0, testenv::SpacedHex("FF FF 00 00  8C 00 10 02  83 01 F8 07  35 03 00 01  2F 07 01 00"));
    const auto map = hsm_->GetMemoryMap();
    ASSERT_EQ(map.size(), 5u);
    EXPECT_EQ(map[1].Length, 0x0210);
    EXPECT_EQ(map[2].FirstPage, 1);
    EXPECT_EQ(map[2].Length, 2040);
    EXPECT_EQ(map[3].FirstPage, 3);
    EXPECT_EQ(BaseHsm::GetFreeSpace(map), 4080u);
}

TEST_F(PageTest, MapErrors)
{
    Answer(18, 0x6A, Bytes(8, 0xFF));
    ExpectHsmError([&] { hsm_->GetMemoryMap(); }, 0x6A, "Помилка зчитування файлової системи");
    // Status 0 without any data is an error too, and the exception then carries that status, 0, as
    // its code. A handler of nothing but callers checking for a non-zero code would miss it.
    Answer(18, 0, {});
    ExpectHsmError([&] { hsm_->GetMemoryMap(); }, 0, "Помилка зчитування файлової системи");
}

// One header byte and what must be read from it; the other three bytes are the same for each case.
struct HeaderCase {
    std::uint8_t Byte0;
    bool Free;
    bool Public;
    std::int32_t Type;
};

class PageHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(PageHeaderTest, AccessCodeAloneDecidesFreeAndPublic)
{
    const HeaderCase& c = GetParam();
    const Bytes header = {c.Byte0, 0xFF, 0x34, 0x12};
    const HsmPageInfo info = HsmPageInfo::FromHeader(header, 0);
    EXPECT_EQ(info.IsFree, c.Free);
    EXPECT_EQ(info.IsPublic, c.Public);
    EXPECT_EQ(static_cast<std::int32_t>(info.Type), c.Type);
    // The first page is taken from header byte 1, not from the 0 passed as the second argument.
    // The length follows with its low byte first, so 34 12 is 0x1234.
    EXPECT_EQ(info.FirstPage, 0xFF);
    EXPECT_EQ(info.Length, 0x1234);
}

// The low nibble decides: F is free, C is public, and 3, 5 and 0 are neither. The high nibble is
// just the type: 0x2F is free although its type is 2, and 0x8C and 0x83 share type 8 while only
// the first is public.
INSTANTIATE_TEST_SUITE_P(Headers, PageHeaderTest,
                         ::testing::Values(HeaderCase{0xFF, true, false, 15}, HeaderCase{0x2F, true, false, 2},
                                           HeaderCase{0x8C, false, true, 8}, HeaderCase{0x83, false, false, 8},
                                           HeaderCase{0x35, false, false, 3}, HeaderCase{0xC0, false, false, 12}));

TEST(FreeSpace, CountsFreePagesOnly)
{
    std::vector<HsmPageInfo> map(5);
    // Three free pages of 2040 bytes make 6120. The public page and the untouched one add nothing,
    // so a new entry must start out as not free.
    map[0].IsFree = map[2].IsFree = map[4].IsFree = true;
    map[1].IsPublic = true;
    EXPECT_EQ(BaseHsm::GetFreeSpace(map), 6120u);
    EXPECT_EQ(BaseHsm::GetFreeSpace({}), 0u);
}

TEST_F(PageTest, ReadPageReturnsExactlyTheLengthFieldsBytes)
{
    struct Case {
        std::uint16_t Length;
        std::size_t Extra;
    };
    // Extra bytes follow the stated length in the answer and must not reach the caller: with {5,
    // 3} the key sends 8 bytes and 5 come back.
    for (const Case c : {Case{0, 0}, Case{5, 0}, Case{5, 3}, Case{2040, 0}}) {
        Bytes data(c.Length + c.Extra);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::uint8_t>(i * 3);
        Answer(50, 0, Concat({Bytes{0x8C, 0x04, static_cast<std::uint8_t>(c.Length), static_cast<std::uint8_t>(c.Length >> 8)}, data}));
        HsmPageInfo info;
        const auto page = hsm_->ReadPage(4, info);
        EXPECT_EQ(page, Bytes(data.begin(), data.begin() + c.Length));
        EXPECT_TRUE(info.IsPublic);
        EXPECT_EQ(static_cast<std::int32_t>(info.Type), 8);
        EXPECT_EQ(info.FirstPage, 4);
        EXPECT_EQ(info.Length, c.Length);
    }
    const Frame& f = key_->Received.back();
    EXPECT_EQ(f.Opcode, 50);
    EXPECT_EQ(f.Data, Hex("04"));
    // The largest answer is asked for whatever the page holds: 4 header bytes, 2040 data bytes and
    // the 6-byte MAC.
    EXPECT_EQ(f.Le, 2050u);
}

TEST_F(PageTest, ReadPageErrorsLeaveTheCallersHeader)
{
    HsmPageInfo info;
    info.FirstPage = 0x77;
    Answer(50, 0x33, Hex("8C000000"));
    ExpectHsmError([&] { hsm_->ReadPage(7, info); }, 0x33, "Помилка читання сторінки 7");
    Answer(50, 0x01, {});
    ExpectHsmError([&] { hsm_->ReadPage(200, info); }, 0x01, "Помилка читання сторінки 200");
    for (const Bytes& answer : {Bytes{}, Hex("8C0000"), testenv::SpacedHex("8C000500 01020304"), testenv::SpacedHex("8C00FFFF 00")})
        ExpectHsmError(
            [&] {
                Answer(50, 0, answer);
                hsm_->ReadPage(1, info);
            },
            8, "Невірний заголовок сторінки");
    EXPECT_EQ(info.FirstPage, 0x77);
}

TEST_F(PageTest, WritePageSendsTheHeaderLayoutAndTheData)
{
    Answer(74, 0, {});
    struct Case {
        bool Public;
        HsmFileType Type;
        std::uint8_t Byte1;
    };
    for (const Case c : {Case{true, HsmFileType::Data, 0x8C}, Case{false, HsmFileType::Certificate, 0xC3},
                         Case{false, HsmFileType::PublicKey, 0x43}}) {
        const Bytes data = Hex("DEADBEEF01");
        hsm_->WritePage(9, c.Public, c.Type, 6, data);
        const Frame& f = key_->Received.back();
        EXPECT_EQ(f.Opcode, 74);
        EXPECT_EQ(f.Data, Concat({Bytes{9, c.Byte1, 6, 5, 0}, data}));
        EXPECT_EQ(f.Le, 6u);
    }
    // No clock before a page write.
    EXPECT_EQ(key_->Opcodes(), (std::vector<std::uint8_t>{74, 74, 74}));

    hsm_->WritePage(2, false, HsmFileType::Data, 0xFF, {});
    EXPECT_EQ(key_->Received.back().Data, testenv::SpacedHex("02 83 FF 00 00"));

    const Bytes full(2040, 0xA5);
    hsm_->WritePage(3, false, HsmFileType::Data, 3, full);
    EXPECT_EQ(key_->Received.back().Data, Concat({testenv::SpacedHex("03 83 03 F8 07"), full}));
    EXPECT_TRUE(key_->Received.back().Extended);
}

TEST_F(PageTest, WritePageChecksComeFirstAndSendNothing)
{
    // The key would accept the write, so the errors below can only come from the checks made
    // before sending.
    Answer(74, 0, {});
    ExpectHsmError([&] { hsm_->WritePage(1, false, HsmFileType::Key, 1, Hex("00")); }, 5,
                   "Для імпорту ключа використовуйте ImportKey");
    ExpectHsmError([&] { hsm_->WritePage(1, false, HsmFileType::Free, 1, Hex("00")); }, 5,
                   "Неприпустимий параметр dataType");
    // The type checks come before the length check.
    ExpectHsmError([&] { hsm_->WritePage(1, true, HsmFileType::Key, 1, Bytes(3000)); }, 5,
                   "Для імпорту ключа використовуйте ImportKey");
    ExpectHsmError([&] { hsm_->WritePage(1, true, HsmFileType::Data, 1, Bytes(2041)); }, 5, "Дані занадто довгі");
    EXPECT_TRUE(key_->Received.empty());
}

TEST_F(PageTest, WritePageStatusNamesThePage)
{
    Answer(74, 0x6A, {});
    ExpectHsmError([&] { hsm_->WritePage(12, false, HsmFileType::Data, 12, Hex("00")); }, 0x6A,
                   "Помилка запису сторінки 12");
}

class CryptoModuleKey : public HsmCcid {
public:
    using HsmCcid::HsmCcid;
    HsmType GetHsmType() const override
    {
        ++TypeAsked;
        return Type;
    }
    HsmType Type = HsmType::CryptoModuleMini;
    mutable int TypeAsked = 0;
};

TEST_F(FakeKeyTest, CryptoModulesRefusePublicPages)
{
    auto module = OpenAs<CryptoModuleKey>();
    key_->On[74] = [](const Frame&) { return FakeKey::Result{0, {}}; };
    try {
        module->WritePage(1, true, HsmFileType::Data, 1, Hex("00"));
        FAIL() << "no error";
    } catch (const HsmException& e) {
        EXPECT_EQ(e.Code, 5);
        EXPECT_STREQ(e.what(), "Криптомодулі не підтримують неприватні дані");
    }
    // The device rule comes before the length rule.
    module->Type = HsmType::CryptoModule;
    ExpectHsmError([&] { module->WritePage(1, true, HsmFileType::Data, 1, Bytes(2041)); }, 5,
                   "Криптомодулі не підтримують неприватні дані");
    EXPECT_TRUE(key_->Received.empty());
    module->WritePage(1, false, HsmFileType::Data, 1, Hex("00"));
    EXPECT_EQ(key_->Opcodes(), std::vector<std::uint8_t>{74});
    EXPECT_EQ(module->TypeAsked, 3) << "the type is asked on every call";
}

TEST_F(PageTest, ErasePageSetsTheClockFirst)
{
    Answer(72, 0, {});
    clock_->Now = std::chrono::sys_days(std::chrono::year(2023) / 1 / 1);
    hsm_->ErasePage(17);
    ASSERT_EQ(key_->Opcodes(), (std::vector<std::uint8_t>{160, 72}));
    // Seconds since the start of 2020 with the low byte first: 1096 days * 86400 = 94694400 =
    // 0x05A4EC00.
    EXPECT_EQ(key_->Received[0].Data, Hex("00ECA405"));
    EXPECT_EQ(key_->Received[1].Data, Hex("11"));
    EXPECT_EQ(key_->Received[1].Le, 6u);

    // A refused clock does not stop the erase; a refused erase names the page.
    key_->On[160] = [](const Frame&) { return FakeKey::Result{0x6A, {}}; };
    Answer(72, 0x35, {});
    ExpectHsmError([&] { hsm_->ErasePage(17); }, 0x35, "Помилка стирання сторінки 17");
    // Two frames from each call: the second erase was sent although the clock before it was
    // refused.
    EXPECT_EQ(key_->Opcodes().size(), 4u);
}

TEST_F(PageTest, ErasePageWithAClockBefore2020SendsNothing)
{
    Answer(72, 0, {});
    clock_->Now = std::chrono::sys_days(std::chrono::year(2019) / 6 / 1);
    // The count of seconds from 2020 would be negative in 2019, so the call throws before even the
    // clock frame goes out.
    EXPECT_THROW(hsm_->ErasePage(1), std::overflow_error);
    EXPECT_TRUE(key_->Received.empty());
    // Commands that do not set the clock still work.
    Answer(18, 0, Hex("FF000000"));
    EXPECT_EQ(hsm_->GetMemoryMap().size(), 1u);
}

} // namespace
