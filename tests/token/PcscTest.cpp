// The PC/SC layer: reading the reader list, and the test of whether a context
// can still be used.
#include "TokenTestSupport.h"

#include "token/Pcsc.h"

#include <gtest/gtest-spi.h>

using namespace tt;
using scripted::Script;

namespace {

class PcscTest : public ScriptedTest {};

// A reader with nothing set but its name, which is enough here: these tests compare names or
// expect a frame to go unanswered.
scripted::Reader Named(std::string name)
{
    scripted::Reader r;
    r.Name = std::move(name);
    return r;
}

using Names = std::vector<std::string>;

// One reader list as raw bytes, with the names to be read from it. FilledLength, when set, stands
// for a reported length that differs from the data's own size.
struct ListCase {
    const char* Name;
    std::string Multi;
    std::optional<DWORD> FilledLength;
    Names Expected;
    // GoogleTest finds this by argument-dependent lookup and shows the case's name on a failure
    // instead of the struct's bytes.
    friend void PrintTo(const ListCase& c, std::ostream* os) { *os << c.Name; }
};

class MalformedListTest : public PcscTest, public ::testing::WithParamInterface<ListCase> {};

} // namespace

TEST_P(MalformedListTest, IsReadWithinTheBuffer)
{
    const ListCase& c = GetParam();
    // Copied into a buffer of its own size, so that a read past it is seen
    // by the sanitizers.
    Script::SetReaderList(c.Multi, c.FilledLength);
    EXPECT_EQ(PcscListReaders(context_), c.Expected);
}

// Each list is built with an explicit size, since a plain literal would end at its first NUL.
// Reading stops at the empty name, the reported length or the end of the buffer, whichever comes
// first: a length of 3 over A, NUL, B, C covers only A, NUL and B, so the second name is B, while
// a length of 4096 over four bytes still gives BC.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedListTest,
    ::testing::Values(
        ListCase{"WellFormed", std::string("A\0B\0\0", 5), std::nullopt, {"A", "B"}},
        ListCase{"NoEmptyNameAtTheEnd", std::string("A\0B\0", 4), std::nullopt, {"A", "B"}},
        ListCase{"LastNameWithoutItsNul", std::string("A\0BC", 4), std::nullopt, {"A", "BC"}},
        ListCase{"LengthBeyondTheBuffer", std::string("A\0BC", 4), 4096, {"A", "BC"}},
        ListCase{"LengthShorterThanTheData", std::string("A\0BC\0\0", 6), 3, {"A", "B"}},
        ListCase{"NothingAfterTheEmptyName", std::string("A\0\0junk", 7), std::nullopt, {"A"}},
        ListCase{"OnlyTheEmptyName", std::string("\0", 1), std::nullopt, {}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(PcscTest, AReaderPluggedInWhileListingIsListedToo)
{
    Script::AddReader(Named("first"));
    // Between the call that sizes the buffer and the one that fills it.
    Script::BeforeNth("SCardListReaders", 2, [] { Script::AddReader(Named("second")); });
    EXPECT_EQ(PcscListReaders(context_), (Names{"first", "second"}));
    // Two rounds of sizing and filling. The first sizes for one name, 7 characters with its NUL
    // and the closing one; both names need 14, so that fill is refused and the size has to be
    // asked for again.
    const auto calls = Script::CallsOf("SCardListReaders");
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1].Result, SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(calls[2].LengthQuery);
}

TEST_F(PcscTest, ReadersThatNeverStopComingEndTheListingWithAnError)
{
    Script::AddReader(Named("r"));
    // Sizing and filling calls alternate, so the even calls are the fills. A new reader before
    // each of them makes the size just obtained too small every time, for up to 32 rounds.
    for (int n = 2; n <= 64; n += 2)
        Script::BeforeNth("SCardListReaders", n, [n] { Script::AddReader(Named("r" + std::to_string(n))); });
    try {
        PcscListReaders(context_);
        ADD_FAILURE() << "listed";
    } catch (const PcscError& e) {
        EXPECT_EQ(e.Code(), SCARD_E_INSUFFICIENT_BUFFER);
    }
    // Fewer than 64 calls shows that the listing gave up by its own limit while readers were still
    // arriving, not because the scripted arrivals ran out.
    EXPECT_LT(Script::CallsOf("SCardListReaders").size(), 64u);
}

namespace {

struct ValidityCase {
    const char* Name;
    const char* Failing;  // the function made to fail, or none
    // Used only when Failing names a function.
    LONG Result;
    bool Readers;
    bool Valid;
    friend void PrintTo(const ValidityCase& c, std::ostream* os) { *os << c.Name; }
};

class ValidityTest : public PcscTest, public ::testing::WithParamInterface<ValidityCase> {};

} // namespace

TEST_P(ValidityTest, AsksTheResourceManager)
{
    const ValidityCase& c = GetParam();
    // A context of its own beside the fixture's, made before any failure is scripted so that its
    // construction is not what fails.
    PcscContext context;
    if (c.Readers)
        Script::AddReader(Named("r"));
    if (c.Failing)
        Script::FailNth(c.Failing, 1, c.Result);
    EXPECT_EQ(context.IsValid(), c.Valid);
}

// A context without readers still counts as valid. The cases that fail SCardListReaders expect
// false although SCardIsValidContext is left alone, so a check that asked only the latter would
// not pass them.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidityTest,
    ::testing::Values(ValidityCase{"ReadersListed", nullptr, 0, true, true},
                      ValidityCase{"NoReaders", nullptr, 0, false, true},
                      // pcsc-lite's answers for a context whose daemon has gone.
                      ValidityCase{"NoService", "SCardListReaders", SCARD_E_NO_SERVICE, true, false},
                      ValidityCase{"CommunicationError", "SCardListReaders", SCARD_F_COMM_ERROR, true, false},
                      ValidityCase{"UnknownToTheResourceManager", "SCardListReaders", SCARD_E_INVALID_HANDLE, true,
                                   false},
                      ValidityCase{"UnknownToTheClient", "SCardIsValidContext", SCARD_E_INVALID_HANDLE, true, false}),
    [](const auto& info) { return std::string(info.param.Name); });

// Tests the fixture itself: without the fault handler set in SetUp, a wrong frame could go
// unnoticed in other tests.
TEST_F(PcscTest, AFrameThatNothingAnswersFailsTheTest)
{
    Script::AddReader(Named("r"));
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnect(context_, "r", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol), SCARD_S_SUCCESS);
    const std::uint8_t frame[] = {0xFF, 0x10};
    std::uint8_t answer[16];
    DWORD length = sizeof answer;
    // The macro catches the failure that the fault handler adds and passes only if there is
    // exactly one, nonfatal and containing this text.
    EXPECT_NONFATAL_FAILURE(SCardTransmit(card, SCARD_PCI_T1, frame, sizeof frame, nullptr, answer, &length),
                            "unexpected frame FF10 to r");
}
