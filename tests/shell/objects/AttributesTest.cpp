// The attribute letters of a key's copy, from the question of its mechanism
// to the flag byte of the import request on a fake key.
#include "ObjectPages.h"
#include "TokenTestSupport.h"

#include "shell/Util.h"
#include "tests/shell/StdinFrom.h"
#include "token/OrvantaToken.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using tt::Bytes;

// Asked for mechanisms 1, 3 and 6, the ones that offer the letter d.
const std::string Asymmetric = "Введіть артибути ключа (e - експортуємий, d - дозволено узгодження ключів, b - для "
                               "підпису потрібне використання кнопки, s - використання кнопки для кожного підпису): ";
// Asked for mechanisms 7 and 8: the same question without d.
const std::string Rsa = "Введіть артибути ключа (e - експортуємий, b - для підпису потрібне використання кнопки, s - "
                        "використання кнопки для кожного підпису): ";
// Asked for mechanisms 11 and 15, where only e counts.
const std::string Symmetric = "Введіть артибути ключа (e - експортуємий): ";

class Attributes : public tt::FakeKeyTest {
protected:
    void SetUp() override
    {
        tt::FakeKeyTest::SetUp();
        Info.Model = 2000;
        Util::Hsm = OpenAs<OrvantaToken>();
        // Both handlers answer with status 0. Opcode 68 is the import request whose data the test
        // inspects.
        key_->On[160] = [](const tt::Frame&) { return tt::FakeKey::Result{0, {}}; };
        key_->On[68] = [](const tt::Frame&) { return tt::FakeKey::Result{0, Bytes(104)}; };
    }
    void TearDown() override
    {
        // Util::Hsm outlives the test object, so the token is released before the fake key it was
        // opened on is torn down.
        Util::Hsm.reset();
        tt::FakeKeyTest::TearDown();
    }
};

TEST_F(Attributes, LettersByMechanismOnTheWire)
{
    struct Case {
        std::int32_t Mechanism;
        std::optional<std::string> Typed;  // none: the input has ended
        std::string Question;              // empty: nothing is asked
        std::uint8_t Wire;
    } cases[] = {
        {1, "e s\n", Asymmetric, 0x50},
        {1, "E\n", Asymmetric, 0x00},
        {1, "s,e,d\n", Asymmetric, 0x54},
        {1, "b\n", Asymmetric, 0x20},
        {1, "bx, dd\n", Asymmetric, 0x24},
        {1, "\xD0\xB5\n", Asymmetric, 0x00},  // a Cyrillic е
        {1, "\n", Asymmetric, 0x00},
        {1, std::nullopt, Asymmetric, 0x00},
        {3, "d\n", Asymmetric, 0x04},
        {6, "eb\n", Asymmetric, 0x30},
        {7, "d\n", Rsa, 0x00},
        {7, "e b\n", Rsa, 0x30},
        {8, "sd\n", Rsa, 0x40},
        {11, "edbs\n", Symmetric, 0x10},
        {11, "dbs\n", Symmetric, 0x00},
        {15, "e\n", Symmetric, 0x10},
        {0, "e\n", "", 0x00},
        {2, "e\n", "", 0x00},
        {9, "e\n", "", 0x00},
        {10, "edbs\n", "", 0x00},
        {16, "e\n", "", 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Mechanism) + " " + c.Typed.value_or("(end of input)"));
        tt::FakeMemory memory;
        memory.Install(*key_);
        HsmFileInfo record;
        record.Type = HsmFileType::Key;
        record.Mechanism = static_cast<HsmMechanism>(c.Mechanism);
        record.Label = "copy";
        record.Pages = {9};

        StdinFrom input(c.Typed.value_or(""));
        ::testing::internal::CaptureStdout();
        const HsmKeyFlags flags = Util::GetAttributes(c.Mechanism);
        // After the end of input the next text starts on a line of its own.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  c.Question.empty() || c.Typed ? c.Question : c.Question + "\n");
        if (c.Question.empty()) {
            EXPECT_EQ(Util::ReadLine(), c.Typed->substr(0, c.Typed->size() - 1)) << "the line is left unread";
        }
        // At the end of input the copy goes on, with no flag.
        record.Flags = flags;
        EXPECT_FALSE(record.Flags.Flag0);
        EXPECT_FALSE(record.Flags.Flag7);

        key_->Received.clear();
        Util::Hsm->ImportKey(record, Bytes{1, 2, 3});
        ASSERT_FALSE(key_->Received.empty());
        const tt::Frame& request = key_->Received.back();
        ASSERT_EQ(request.Opcode, 68);
        EXPECT_EQ(request.Data.at(2), c.Wire);
    }
}

}  // namespace
