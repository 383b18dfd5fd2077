// Test switches: the ways the simulated key misbehaves on purpose.
#pragma once

#include "device/sim/SimBytes.h"
#include "device/sim/SimState.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// Which frames a switch touches: those of one opcode (or of any), leaving
// the first `skip` of them alone and then touching `count` of them (0: all
// the rest).
struct FrameMatch {
    int opcode = -1;  // -1: any opcode
    unsigned count = 0;
    unsigned skip = 0;
    unsigned seen = 0;

    // Called once per frame; true when this frame is touched.
    bool Take(std::uint8_t op);
};

struct StatusFault {
    FrameMatch match;
    std::uint8_t status = 0;
};

struct LengthFault {
    FrameMatch match;
    std::size_t length = 0;
};

enum class PointFault { None, OffCurve, XIsP, YIsP };

struct Faults {
    // The command is not run; the answer is this status and no data.
    std::vector<StatusFault> fail;
    // The answer data is cut or padded with zeros to this length, then
    // MACed and encrypted as usual.
    std::vector<LengthFault> dataLength;
    // The whole answer, as it would go out, cut to this many bytes.
    std::vector<LengthFault> truncate;
    // One bit of the answer's MAC flipped.
    std::vector<FrameMatch> badMac;
    // Every answer with a non-zero status MACed under the default key.
    bool errorMacDefault = false;
    // After answering this many frames the card is pulled: the connection
    // closed, the socket removed, the process ended. 0: at the first frame,
    // unanswered.
    std::optional<unsigned> vanishAfter;
    // After answering this many frames, the next answer is garbage: the
    // command runs and keeps its changes, but the MAC and data of its answer
    // go out as random bytes (length and trailer as they were).
    std::optional<unsigned> garbageAfter;
    // The ATR presented instead of the key's own.
    std::optional<Bytes> atr;
    // The first device session number; the next ones count up from it.
    std::optional<std::uint16_t> firstSession;

    // Device authentication.
    PointFault point = PointFault::None;
    std::optional<std::uint32_t> certIssuer;
    std::optional<std::uint32_t> certSerial;
    std::optional<std::uint32_t> certType;
    bool certBadSignature = false;
    bool authBadSignature = false;
    // Ephemeral keys are drawn until the shared x has a leading zero byte.
    bool shortSharedX = false;

    // Key attestation: SHA-256 of the identifier signed instead of the
    // identifier itself.
    bool attestHashed = false;

    // The certificate must be signed anew for these switches.
    bool NeedsIssuerKey() const { return certIssuer || certSerial || certType; }
};

// The key held in its n-th state write since it started (from 1) at one
// step, until it is killed; for tests of a key that dies in a write.
struct WriteHold {
    unsigned write = 1;
    WriteStep step = WriteStep::Part;
};
// "N:part", "N:whole" or "N:renamed"; throws std::invalid_argument.
WriteHold ParseWriteHold(const std::string& text);
const char* WriteStepName(WriteStep step);

// "OP[:COUNT[:SKIP]]", "OP:VALUE[:COUNT[:SKIP]]"; OP is a number (decimal or
// 0x hexadecimal) or "*". Throw std::invalid_argument on bad text.
FrameMatch ParseMatch(const std::string& text);
StatusFault ParseStatusFault(const std::string& text);
LengthFault ParseLengthFault(const std::string& text);
// A number, decimal or 0x hexadecimal, at most max.
std::uint64_t ParseNumber(const std::string& text, std::uint64_t max);
// The colon-separated fields of a switch or option, empty ones included.
std::vector<std::string> Split(const std::string& text);

}  // namespace sim
