// The key's event log.
#include "token/BaseHsm.h"

#include "crypto/Pack.h"
#include "token/HsmException.h"

namespace {

// Reads the event log entry by entry and turns each 16-byte entry into a LogRecord. ReadLog asks
// for index 0, 1, 2 and so on until the device answers with the end-of-log status, and returns the
// records in that order. OpcodeToStr supplies the operation names.
constexpr std::uint8_t EndOfLog = 97;
constexpr std::size_t EntrySize = 16;
constexpr std::uint32_t NoKey = 0xFFFFFFFF;

// The epoch of the key's clock and of its log times.
constexpr std::chrono::sys_days KeyEpoch = std::chrono::year(2020) / std::chrono::January / 1;

} // namespace

// Known names are padded to seven characters so that they line up in columns. An unknown opcode
// gives an empty string, not an error.
std::string BaseHsm::OpcodeToStr(std::int32_t opcode)
{
    switch (opcode) {
    case 2:
        return "INIT CO";
    case 38:
        return "LOGIN  ";
    case 39:
        return "LOGIN U";
    case 40:
        return "LOGIN S";
    case 64:
        return "PASSWD ";
    case 66:
        return "GEN KEY";
    case 68:
        return "IMP KEY";
    case 70:
        return "EXP KEY";
    case 72:
        return "DEL KEY";
    case 76:
        return "CP KEY ";
    case 100:
        return "INIT SO";
    case 102:
        return "SET SP ";
    case 104:
        return "UNLOCK ";
    default:
        return "";
    }
}

std::vector<LogRecord> BaseHsm::ReadLog()
{
    // Older firmware logs every operation on a key as a key generation.
    const bool relabel = FirmwareMajor <= 8 && FirmwareMinor <= 2;
    std::vector<LogRecord> records;
    // The count is not known beforehand: the loop ends only by the end status or an exception. The
    // index goes low byte first, so 258 is sent as 02 01 00 00.
    for (std::uint32_t index = 0;; ++index) {
        const std::uint8_t request[] = {
            static_cast<std::uint8_t>(index & 0xFF),
            static_cast<std::uint8_t>((index >> 8) & 0xFF),
            static_cast<std::uint8_t>((index >> 16) & 0xFF),
            static_cast<std::uint8_t>(index >> 24),
        };
        std::vector<std::uint8_t> entry;
        const std::uint8_t status = HsmTransact(HsmCommand::ReadLog, request, EntrySize, entry);
        // Tested before the general status check, which would treat this non-zero status as a
        // failure.
        if (status == EndOfLog)
            return records;
        // The exception drops the records read so far; no partial log is returned.
        if (status != 0 || entry.size() != EntrySize)
            throw HsmException("Помилка зчитування журналу", status);

        LogRecord r;
        r.Number = Pack::LE_To_UInt32(entry, 0);
        // The entry holds seconds since the start of 2020: 86400 becomes 2 January 2020, 00:00.
        r.Time = KeyEpoch + std::chrono::seconds(Pack::LE_To_UInt32(entry, 4));
        r.Opcode = entry[8];
        r.Operation = OpcodeToStr(r.Opcode);
        r.Page = entry[9];
        r.Aux = entry[10];
        r.Parameter = entry[11];
        r.KeyId = Pack::LE_To_UInt32(entry, 12);
        // Entries without a key keep their own opcode. For the others the name is looked up again,
        // so that Opcode and Operation agree.
        if (relabel && r.KeyId != NoKey) {
            r.Opcode = static_cast<std::int32_t>(HsmCommand::GenerateKey);
            r.Operation = OpcodeToStr(r.Opcode);
        }
        records.push_back(std::move(r));
    }
}
