// The event log: entries appended by the operations, read by index (162),
// and the entries given at provisioning.
#include "device/sim/SimLog.h"

#include "device/sim/SimDevice.h"
#include "device/sim/SimFaults.h"
#include "device/sim/SimProtocol.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

std::uint32_t Device::ClockNow() const
{
    // Until SetClock has run, the time is 0, and so are the times of entries logged meanwhile.
    if (!clock_)
        return 0;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - clockSetAt_);
    // Added in 64 bits, so that a sum beyond 32 bits stops at 0xFFFFFFFF below instead of wrapping
    // to a small time.
    const std::uint64_t now = static_cast<std::uint64_t>(*clock_) + static_cast<std::uint64_t>(elapsed.count());
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(now, 0xFFFFFFFFu));
}

// Writes to the state it is passed, not to the device's own, so that an operation can put its
// change and its entry into one Commit.
void Device::AppendLog(KeyState& k, std::uint8_t opcode, std::uint8_t page, std::uint8_t parameter,
                       std::uint32_t keyId) const
{
    LogEntry e;
    // Numbers go on from the last entry, not from the count: after number 7 comes 8, and an empty
    // log starts at 1.
    e.number = k.log.empty() ? 1 : k.log.back().number + 1;
    e.time = ClockNow();
    e.opcode = opcode;
    e.page = page;
    e.parameter = parameter;
    e.keyId = keyId;
    k.log.push_back(e);
}

Device::Reply Device::ReadLog(Session* s, const Secret& data)
{
    if (data.size() != 4)
        return {Status::BadLength, {}, {}};
    if (!s || s->role == Role::None)
        return {Status::AccessDenied, {}, {}};
    // The index is a position from 0, not the entry's number. The first index past the end answers
    // EndOfLog, so a host can read upwards until it meets that status.
    const std::uint32_t index = Le32(data.data());
    if (index >= state_.log.size())
        return {Status::EndOfLog, {}, {}};
    const auto entry = state_.log[index].Encode();
    return {Status::Ok, Bytes(entry.begin(), entry.end()), {}};
}

LogEntry ParseLogEntry(const std::string& text)
{
    const std::vector<std::string> f = Split(text);
    if (f.size() < 2 || f.size() > 6)
        throw std::invalid_argument("log entry \"" + text + "\": expected OP:TIME[:PAGE[:PARAMETER[:KEYID[:AUX]]]]");
    auto byteOrNone = [](const std::string& field) {
        return field == "none" ? std::uint8_t{0xFF} : static_cast<std::uint8_t>(ParseNumber(field, 255));
    };
    LogEntry e;
    e.opcode = static_cast<std::uint8_t>(ParseNumber(f[0], 255));
    e.time = static_cast<std::uint32_t>(ParseNumber(f[1], 0xFFFFFFFFu));
    // An empty field keeps the entry's default, so a later one can be given without those before
    // it, as in "70:100:::5".
    if (f.size() > 2 && !f[2].empty())
        e.page = byteOrNone(f[2]);
    if (f.size() > 3 && !f[3].empty())
        e.parameter = byteOrNone(f[3]);
    if (f.size() > 4 && !f[4].empty() && f[4] != "none")
        e.keyId = static_cast<std::uint32_t>(ParseNumber(f[4], 0xFFFFFFFFu));
    if (f.size() > 5 && !f[5].empty())
        e.aux = static_cast<std::uint8_t>(ParseNumber(f[5], 255));
    return e;
}

std::vector<LogEntry> SampleLog(std::size_t count, std::size_t before)
{
    static constexpr std::uint8_t named[] = {2, 38, 39, 40, 64, 66, 68, 70, 72, 76, 100, 102, 104};
    // 2023-01-01T00:00:00Z on the key's clock.
    constexpr std::uint32_t start = 94694400;
    std::vector<LogEntry> log(count);
    for (std::size_t n = 0; n < count; ++n) {
        // Counting from `before` lets one batch follow another: with before = 3 the first entry
        // has opcode 40 and time 94694400 + 183.
        const std::size_t at = before + n;
        LogEntry& e = log[n];
        e.opcode = named[at % std::size(named)];
        e.time = static_cast<std::uint32_t>(start + 61 * at);
        e.page = static_cast<std::uint8_t>(at % 64);
        if (e.opcode == Op::SetSecurityParams)
            e.parameter = static_cast<std::uint8_t>(at % 100 + 1);
        // Of the opcodes above, this range takes 66, 68, 70, 72 and 76, and leaves out 64.
        if (e.opcode >= 66 && e.opcode <= 76)
            e.keyId = static_cast<std::uint32_t>(at);
    }
    return log;
}

}  // namespace sim
