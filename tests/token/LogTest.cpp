// The key's event log: the requests, the entries and the names of the operations.
#include "TokenTestSupport.h"

#include "token/HsmException.h"
#include "token/OrvantaToken.h"

using namespace tt;
using namespace std::chrono;

namespace {

// A 16-byte entry: number, time, opcode, page, kept byte, parameter, key identifier.
Bytes Entry(std::uint32_t number, std::uint32_t time, std::uint8_t opcode, std::uint8_t page, std::uint8_t aux,
            std::uint8_t parameter, std::uint32_t keyId)
{
    Bytes e(16);
    // The three 32-bit fields go in low byte first, at offsets 0, 4 and 12. A time of 0x05F6F0BF
    // becomes BF F0 F6 05 in bytes 4 to 7.
    for (int i = 0; i < 4; ++i) {
        e[i] = static_cast<std::uint8_t>(number >> (8 * i));
        e[4 + i] = static_cast<std::uint8_t>(time >> (8 * i));
        e[12 + i] = static_cast<std::uint8_t>(keyId >> (8 * i));
    }
    e[8] = opcode;
    e[9] = page;
    e[10] = aux;
    e[11] = parameter;
    return e;
}

// Reads the index a log request carries, low byte first: 02 00 00 00 is 2. A request of another
// size fails the test and gives 0xFFFFFFFF, which is past the end of these logs, so the handler
// set by Log answers 97 instead of serving an entry.
std::uint32_t Index(const Frame& f)
{
    EXPECT_EQ(f.Data.size(), 4u);
    // EXPECT_EQ only records the failure and carries on, so this check is what keeps the reads
    // below inside the data.
    if (f.Data.size() != 4)
        return 0xFFFFFFFF;
    return static_cast<std::uint32_t>(f.Data[0] | f.Data[1] << 8 | f.Data[2] << 16 | f.Data[3] << 24);
}

class LogTest : public FakeKeyTest {
protected:
    // The defaults stand for firmware 8.3, which leaves opcodes as the key logged them (see the
    // Import83 case below). Tests that do not care about relabelling can therefore compare opcodes
    // directly.
    void Open(std::uint8_t major = 8, std::uint8_t minorDigit = '3')
    {
        Info.FirmwareMajor = major;
        hsm_ = OpenAs<OrvantaToken>(KeyAtr(minorDigit));
    }

    // The key's log: entries by index, then status 97. failAt: that index
    // is answered with the given status and no data.
    void Log(std::vector<Bytes> entries, std::optional<std::pair<std::uint32_t, std::uint8_t>> failAt = std::nullopt)
    {
        // The handler owns the entries, so it can be called long after Log has returned. It
        // answers by the index in the request and keeps no position of its own, so a skipped or
        // repeated index shows up in the records.
        key_->On[162] = [entries = std::move(entries), failAt](const Frame& f) {
            const std::uint32_t i = Index(f);
            // Tested before the end of the log, so a failure can also be placed at an index that
            // has no entry, as in a log with no entries that fails at 0.
            if (failAt && failAt->first == i)
                return FakeKey::Result{failAt->second, {}};
            if (i >= entries.size())
                return FakeKey::Result{97, {}};
            return FakeKey::Result{0, entries[i]};
        };
    }

    // Runs the call and requires an HsmException with this code and the log's own message. An
    // exception of another type is not caught here and fails the test through the framework.
    template <class F>
    void ExpectLogError(F&& call, std::uint8_t code)
    {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const HsmException& e) {
            EXPECT_EQ(e.Code, code);
            EXPECT_STREQ(e.what(), "Помилка зчитування журналу");
        }
    }

    std::unique_ptr<OrvantaToken> hsm_;
};

TEST_F(LogTest, EmptyLogAfterOneExchange)
{
    Open();
    Log({});
    // An empty log is a normal result: status 97 at the very first index gives an empty list, not
    // an error.
    EXPECT_TRUE(hsm_->ReadLog().empty());
    const auto frames = TakeReceived();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Opcode, 162);
    EXPECT_EQ(frames[0].Data, Hex("00000000"));
    // 16 bytes of entry expected, with the MAC and the trailer.
    EXPECT_EQ(frames[0].Le, 22u);
    EXPECT_EQ(key_->BadMacs, 0);
}

TEST_F(LogTest, ThreeEntriesInFourExchangesWithTheirFields)
{
    Open();
    // The entry numbers 7, 8 and 0x01020304 differ from the indexes 0, 1 and 2, so a reader that
    // mixed up the two would be caught.
    Log({Entry(7, 0, 38, 0xFF, 0, 0xFF, 0xFFFFFFFF), Entry(8, 0x05F6F0BF, 102, 3, 0xA5, 0x0A, 0xFFFFFFFF),
         Entry(0x01020304, 0xFFFFFFFF, 72, 12, 1, 0xFF, 0xFFFFFFFF)});
    const auto records = hsm_->ReadLog();
    const auto frames = TakeReceived();
    ASSERT_EQ(frames.size(), 4u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].Opcode, 162);
        // The request counts up from 0 whatever numbers the entries bear. The fourth request,
        // index 3, is the one answered with 97.
        EXPECT_EQ(frames[i].Data, (Bytes{static_cast<std::uint8_t>(i), 0, 0, 0}));
    }
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].Number, 7u);
    // Time 0 is the start of the key's clock, 1 January 2020.
    EXPECT_EQ(records[0].Time, sys_days(2020y / January / 1));
    EXPECT_EQ(records[0].Opcode, 38);
    EXPECT_EQ(records[0].Operation, "LOGIN  ");
    const LogRecord& r = records[1];
    EXPECT_EQ(r.Number, 8u);
    // BF F0 F6 05.
    EXPECT_EQ(r.Time, sys_days(2023y / March / 4) + 5h + 6min + 7s);
    EXPECT_EQ(r.Opcode, 102);
    EXPECT_EQ(r.Operation, "SET SP ");
    EXPECT_EQ(r.Page, 3);
    EXPECT_EQ(r.Aux, 0xA5);
    EXPECT_EQ(r.Parameter, 0x0A);
    EXPECT_EQ(r.KeyId, 0xFFFFFFFFu);
    EXPECT_EQ(records[2].Number, 0x01020304u);
    // The clock's largest value.
    EXPECT_EQ(records[2].Time, sys_days(2156y / February / 7) + 6h + 28min + 15s);
    EXPECT_EQ(records[2].Page, 12);
}

// The index goes out whole, little-endian: past 65,535 its third byte counts.
TEST_F(LogTest, ALogLongerThanSixteenBitsOfIndex)
{
    Open();
    const Bytes entry = Entry(1, 0, 38, 0xFF, 0, 0xFF, 0xFFFFFFFF);
    const Bytes last = Entry(65537, 0, 64, 0xFF, 0, 0xFF, 0xFFFFFFFF);
    key_->On[162] = [&](const Frame& f) {
        const std::uint32_t i = Index(f);
        if (i > 65536)
            return FakeKey::Result{97, {}};
        return FakeKey::Result{0, i == 65536 ? last : entry};
    };
    const auto records = hsm_->ReadLog();
    ASSERT_EQ(records.size(), 65537u);
    EXPECT_EQ(records.back().Number, 65537u);
    EXPECT_EQ(records.back().Operation, "PASSWD ");
    ASSERT_EQ(key_->Received.size(), 65538u);
    EXPECT_EQ(key_->Received[65535].Data, Hex("FFFF0000"));
    EXPECT_EQ(key_->Received[65536].Data, Hex("00000100"));
    EXPECT_EQ(key_->Received[65537].Data, Hex("01000100"));
}

TEST_F(LogTest, EntriesTravelEncryptedWhileARoleIsLoggedIn)
{
    Open();
    // Logging in comes before the read, so the log requests and their answers pass through the
    // encrypted session.
    LogIn(*hsm_, Hex("000102030405060708090A0B0C0D0E0F"), Hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF"));
    Log({Entry(1, 100, 40, 0, 0, 0xFF, 0xFFFFFFFF), Entry(2, 200, 64, 0, 0, 0xFF, 0xFFFFFFFF)});
    const auto records = hsm_->ReadLog();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].Operation, "PASSWD ");
    EXPECT_EQ(records[1].Time, sys_days(2020y / January / 1) + 200s);
    // The fake key decrypted every index in step and every MAC verified.
    const auto frames = TakeReceived();
    ASSERT_EQ(frames.size(), 3u);
    // The last request holds index 2 in plain form once the fake key has decrypted it. A cipher
    // state that had drifted after the first two exchanges would give other bytes here.
    EXPECT_EQ(frames[2].Data, Hex("02000000"));
    EXPECT_EQ(key_->BadMacs, 0);
}

// One firmware version and one logged entry, with the opcode and name the record must show.
// MinorDigit is the character put into the ATR, so it is '2' and not 2. Name becomes part of the
// test's name, so it has to be unique and made of letters and digits.
struct RelabelCase {
    const char* Name;
    std::uint8_t Major;
    std::uint8_t MinorDigit;
    std::uint8_t Opcode;
    std::uint32_t KeyId;
    std::int32_t WantOpcode;
    const char* WantName;
};

class RelabelTest : public LogTest, public ::testing::WithParamInterface<RelabelCase> {};

TEST_P(RelabelTest, OlderFirmwareNamesEveryKeyEntryAKeyGeneration)
{
    const RelabelCase& c = GetParam();
    Open(c.Major, c.MinorDigit);
    Log({Entry(1, 0, c.Opcode, 5, 0, 0xFF, c.KeyId)});
    const auto records = hsm_->ReadLog();
    ASSERT_EQ(records.size(), 1u);
    // The opcode in the record is itself replaced, not just the text: 68 with key 0x1F on 8.2
    // reads back as 66.
    EXPECT_EQ(records[0].Opcode, c.WantOpcode);
    EXPECT_EQ(records[0].Operation, c.WantName);
    EXPECT_EQ(records[0].KeyId, c.KeyId);
    EXPECT_EQ(records[0].Page, 5);
}

// Versions 7.5, 8.3 and 9.2 keep the logged opcode; 9.2 shows that the minor digit alone does not
// decide. Identifier 0xFFFFFFFF means no key and blocks the relabelling even on 8.2, while
// identifier 0 counts as a key.
INSTANTIATE_TEST_SUITE_P(
    Firmware, RelabelTest,
    ::testing::Values(RelabelCase{"Import82", 8, '2', 68, 0x1F, 66, "GEN KEY"},
                      RelabelCase{"Export71", 7, '1', 70, 0, 66, "GEN KEY"},
                      RelabelCase{"Login80", 8, '0', 38, 0x1F, 66, "GEN KEY"},
                      RelabelCase{"Unnamed82", 8, '2', 160, 0x1F, 66, "GEN KEY"},
                      RelabelCase{"Import92", 9, '2', 68, 0x1F, 68, "IMP KEY"},
                      RelabelCase{"Import83", 8, '3', 68, 0x1F, 68, "IMP KEY"},
                      RelabelCase{"Import75", 7, '5', 68, 0x1F, 68, "IMP KEY"},
                      RelabelCase{"NoKey82", 8, '2', 68, 0xFFFFFFFF, 68, "IMP KEY"},
                      RelabelCase{"NoKeyExport82", 8, '2', 70, 0xFFFFFFFF, 70, "EXP KEY"}),
    [](const ::testing::TestParamInfo<RelabelCase>& i) { return i.param.Name; });

TEST_F(LogTest, OpcodeWithoutANameGivesTheEmptyText)
{
    Open();
    // Both entries carry no key and the firmware is 8.3, so the unnamed opcodes reach the name
    // lookup unchanged. Such entries are still listed.
    Log({Entry(1, 0, 160, 0, 0, 0xFF, 0xFFFFFFFF), Entry(2, 0, 42, 0, 0, 0xFF, 0xFFFFFFFF)});
    const auto records = hsm_->ReadLog();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].Opcode, 160);
    EXPECT_EQ(records[0].Operation, "");
    EXPECT_EQ(records[1].Operation, "");
}

TEST_F(LogTest, ErrorAtTheThirdRequestReturnsNothing)
{
    Open();
    const Bytes entry = Entry(1, 0, 38, 0, 0, 0xFF, 0xFFFFFFFF);
    // Indexes 0 and 1 succeed and index 2 gets status 5. A fourth entry is there to be fetched, so
    // a reader that went on after the error would make a further request.
    Log({entry, entry, entry, entry}, std::pair<std::uint32_t, std::uint8_t>{2, 5});
    // Starts with one blank record: if the call throws, the assignment does not happen and the
    // size stays 1. An empty or partial list returned by mistake would change it.
    std::vector<LogRecord> records = {LogRecord{}};
    ExpectLogError([&] { records = hsm_->ReadLog(); }, 5);
    EXPECT_EQ(records.size(), 1u) << "nothing returned";
    EXPECT_EQ(TakeReceived().size(), 3u) << "no request after the error";
}

TEST_F(LogTest, EntryOfAnyOtherLengthRaisesCodeZero)
{
    Open();
    // One byte short, one byte long and no data at all. The first entry is well formed, so the bad
    // one arrives when a record has already been read.
    for (std::size_t length : {15u, 17u, 0u}) {
        key_->On[162] = [length](const Frame& f) {
            if (Index(f) == 0)
                return FakeKey::Result{0, Entry(1, 0, 38, 0, 0, 0xFF, 0xFFFFFFFF)};
            return FakeKey::Result{0, Bytes(length, 0x11)};
        };
        // The status was 0, so the exception's code is 0 too. An empty answer with status 0 is an
        // error and does not end the log.
        ExpectLogError([&] { hsm_->ReadLog(); }, 0);
    }
}

TEST_F(LogTest, EndOfLogIsStatus97Only)
{
    Open();
    // Status 96 and 98 are errors like any other.
    for (std::uint8_t status : {96, 98}) {
        // The log has no entries, yet index 0 answers 96 or 98 because the handler looks at failAt
        // first.
        Log({}, std::pair<std::uint32_t, std::uint8_t>{0, status});
        ExpectLogError([&] { hsm_->ReadLog(); }, status);
    }
}

TEST(OpcodeToStr, NamesEveryLoggedOperationInSevenCharacters)
{
    const std::pair<std::int32_t, const char*> named[] = {
        {2, "INIT CO"},   {38, "LOGIN  "},  {39, "LOGIN U"}, {40, "LOGIN S"},  {64, "PASSWD "},
        {66, "GEN KEY"},  {68, "IMP KEY"},  {70, "EXP KEY"}, {72, "DEL KEY"},  {76, "CP KEY "},
        {100, "INIT SO"}, {102, "SET SP "}, {104, "UNLOCK "},
    };
    for (const auto& [opcode, name] : named) {
        EXPECT_EQ(BaseHsm::OpcodeToStr(opcode), name) << opcode;
        // Shorter names are padded with trailing spaces, as in "LOGIN  ", and the padding is part
        // of the result.
        EXPECT_EQ(BaseHsm::OpcodeToStr(opcode).size(), 7u) << opcode;
    }
    // 256 + 38 and -218 both have 38 as their low byte. They must give no name, so the opcode may
    // not be cut to a byte before the lookup.
    for (std::int32_t opcode : {0, 1, 42, -1, 160, 162, 256 + 38, -218})
        EXPECT_EQ(BaseHsm::OpcodeToStr(opcode), "") << opcode;
}

} // namespace
