// The rows and the header of the event log table, byte for byte, on a
// machine whose time zone is far from UTC.
#include <gtest/gtest.h>

#include "shell/TextCase.h"
#include "shell/Util.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

namespace {

using namespace std::chrono;

// What a call writes to standard output (a file here, so no colours).
std::string Captured(const std::function<void()>& call)
{
    std::fflush(stdout);
    std::FILE* file = std::tmpfile();
    if (file == nullptr)
        throw std::runtime_error("tmpfile");
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(file), STDOUT_FILENO);
    call();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::string out;
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;)
        out.push_back(static_cast<char>(c));
    std::fclose(file);
    return out;
}

// UTC+14 and UTC-12: a conversion to the local zone would change the date.
class FarZone : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        if (const char* tz = std::getenv("TZ"))
            saved_ = tz;
        ::setenv("TZ", GetParam(), 1);
        ::tzset();
    }
    void TearDown() override
    {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

LogRecord Record(std::uint32_t number, sys_seconds time, std::int32_t opcode, const char* name, std::uint8_t page,
                 std::uint8_t parameter, std::uint32_t keyId)
{
    LogRecord r;
    r.Number = number;
    r.Time = time;
    r.Opcode = opcode;
    r.Operation = name;
    r.Page = page;
    r.Aux = 0x5A;
    r.Parameter = parameter;
    r.KeyId = keyId;
    return r;
}

const sys_seconds March4 = sys_days(2023y / March / 4) + 5h + 6min + 7s;
const sys_seconds Epoch = sys_days(2020y / January / 1);
const std::string Blank8(8, ' ');

TEST_P(FarZone, RowsFieldByField)
{
    struct Case {
        const char* what;
        LogRecord record;
        std::string row;
    } cases[] = {
        {"relabelled on 8.2 (opcode 70, key 0x1F): shows its page",
         Record(1, March4, 66, "GEN KEY", 7, 255, 0x1F),
         "     1: 2023-03-04 05:06:07 GEN KEY  " + Blank8 + "       7" + " 0000001F"},
        {"parameter 255, opcode 70, no key: ends after the page column",
         Record(2, Epoch, 70, "EXP KEY", 7, 255, 0xFFFFFFFF),
         "     2: 2020-01-01 00:00:00 EXP KEY  " + Blank8 + Blank8},
        {"parameter 0x0A", Record(3, March4, 102, "SET SP ", 0, 0x0A, 0xFFFFFFFF),
         "     3: 2023-03-04 05:06:07 SET SP         0A" + Blank8},
        {"opcode 72 shows its page", Record(4, March4, 72, "DEL KEY", 12, 255, 0xFFFFFFFF),
         "     4: 2023-03-04 05:06:07 DEL KEY  " + Blank8 + "      12"},
        {"opcode 70 does not", Record(5, March4, 70, "EXP KEY", 12, 255, 0xFFFFFFFF),
         "     5: 2023-03-04 05:06:07 EXP KEY  " + Blank8 + Blank8},
        {"opcodes 68 and 76 show it", Record(6, March4, 68, "IMP KEY", 255, 0x00, 0),
         "     6: 2023-03-04 05:06:07 IMP KEY        00     255 00000000"},
        {"", Record(7, March4, 76, "CP KEY ", 0, 0xFF, 0xABCDEF01),
         "     7: 2023-03-04 05:06:07 CP KEY   " + Blank8 + "       0 ABCDEF01"},
        {"an unnamed opcode: nine blanks", Record(8, March4, 160, "", 3, 0xFE, 0xFFFFFFFF),
         "     8: 2023-03-04 05:06:07 " + std::string(9, ' ') + "      FE" + Blank8},
        {"key 0x1F after one blank", Record(9, March4, 38, "LOGIN  ", 0, 255, 0x1F),
         "     9: 2023-03-04 05:06:07 LOGIN    " + Blank8 + Blank8 + " 0000001F"},
        {"six digits fill the column", Record(999999, March4, 38, "LOGIN  ", 0, 255, 0xFFFFFFFF),
         "999999: 2023-03-04 05:06:07 LOGIN    " + Blank8 + Blank8},
        {"seven digits widen the row by one", Record(1234567, March4, 72, "DEL KEY", 5, 255, 0x1F),
         "1234567: 2023-03-04 05:06:07 DEL KEY  " + Blank8 + "       5 0000001F"},
        {"the largest number and time",
         Record(4294967295u, Epoch + seconds(4294967295u), 40, "LOGIN S", 0, 255, 0xFFFFFFFE),
         "4294967295: 2156-02-07 06:28:15 LOGIN S  " + Blank8 + Blank8 + " FFFFFFFE"},
        {"the last second of a leap day",
         Record(10, sys_days(2024y / February / 29) + 23h + 59min + 59s, 2, "INIT CO", 0, 255, 0xFFFFFFFF),
         "    10: 2024-02-29 23:59:59 INIT CO  " + Blank8 + Blank8},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Captured([&] { Util::PrintLogInfo(c.record); }), c.row + "\n") << c.what;
}

TEST_P(FarZone, HeaderIs64CharactersOverTheColumns)
{
    // "N", "Дата" over the date, "Час" over the hour, then the columns' names.
    const std::string header = "N       " "Дата       Час      " "Операція Параметр Сторінка Ід.ключа ";
    EXPECT_EQ(Captured([] { Util::PrintLogHeader(); }), header + "\n");
    EXPECT_EQ(TextCase::Length(header), 64u);
}

INSTANTIATE_TEST_SUITE_P(Zones, FarZone, ::testing::Values("XYZ-14", "ABC+12"));

}  // namespace
