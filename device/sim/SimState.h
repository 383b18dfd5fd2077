// The whole lasting state of one simulated key and its state file.
#pragma once

#include "device/sim/SimBytes.h"

#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

// Access codes of a page header's low nibble.
namespace Access {
constexpr std::uint8_t Private = 0x3;
constexpr std::uint8_t Public = 0xC;
constexpr std::uint8_t Free = 0xF;
}  // namespace Access

constexpr std::uint8_t kNoLink = 0xFF;
// Object type of a free page.
constexpr std::uint8_t kTypeFree = 0xF;
constexpr std::uint8_t kTypeKey = 3;

struct Page {
    std::uint8_t access = Access::Free;
    std::uint8_t type = kTypeFree;
    std::uint8_t link = kNoLink;
    Bytes data;
    // A key that came in by import: a copy of a key made elsewhere. Only the
    // key sets it; the host has no way to change it.
    bool imported = false;

    bool IsFree() const { return access == Access::Free; }
    bool IsPublic() const { return access == Access::Public; }
    // Byte 0: type in the high nibble, access in the low; byte 1: first-page
    // link; bytes 2-3: data length, little-endian.
    std::array<std::uint8_t, 4> Header() const;
    static Page MakeFree() { return Page{}; }
};

// "None" in a log entry's page, parameter and key identifier.
constexpr std::uint8_t kNoPage = 0xFF;
constexpr std::uint8_t kNoParameter = 0xFF;
constexpr std::uint32_t kNoKeyId = 0xFFFFFFFF;

// One entry of the event log.
struct LogEntry {
    std::uint32_t number = 0;
    std::uint32_t time = 0;  // seconds since 2020-01-01T00:00:00Z
    std::uint8_t opcode = 0;
    std::uint8_t page = kNoPage;
    std::uint8_t aux = 0;
    std::uint8_t parameter = kNoParameter;
    std::uint32_t keyId = kNoKeyId;

    // The 16 bytes of the answer to 162: number, time, opcode, page, aux,
    // parameter, key identifier, little-endian.
    std::array<std::uint8_t, 16> Encode() const;
};

struct RoleKeys {
    Secret k1;
    Secret k2;
};

struct KeyState {
    std::uint32_t serial = 0;
    std::uint32_t model = 2000;
    std::uint8_t firmwareMajor = 8;
    std::uint8_t firmwareMinor = 3;
    std::uint8_t memorySize = 64;
    std::uint16_t maxSessions = 4;
    std::uint32_t selfTest = 0;
    std::uint8_t loginLimit = 10;
    std::uint8_t usedLogins = 0;
    // Words of the information record the host keeps without reading them.
    std::uint16_t infoHalf14 = 0;
    std::uint32_t infoWord20 = 0;
    std::uint16_t infoHalf24 = 0;
    std::uint16_t infoHalf26 = 0;
    std::uint16_t infoHalf28 = 0;
    std::uint16_t infoBits30 = 0;
    // Empty: the ATR made from the firmware version (MakeAtr).
    Bytes atr;
    RoleKeys user;
    RoleKeys so;
    Secret devicePrivateKey;  // 32 bytes
    Bytes certificate;        // 140 bytes
    std::vector<Page> pages;
    std::vector<LogEntry> log;

    // The user is refused every login: the limit of wrong logins is reached
    // (255 means no limit).
    bool UserBlocked() const { return loginLimit != 255 && usedLogins >= loginLimit; }
};

// The 32-byte device information record.
Bytes InfoRecord(const KeyState& s);

// The 20-byte ATR of a key: T=1, fifteen historical bytes beginning
// 00 "ZUTA", the firmware version as digits at bytes 9 and 11 (byte 11 is
// where the host reads the minor version), the serial number's last seven
// decimal digits, and the check byte.
Bytes MakeAtr(std::uint8_t major, std::uint8_t minor, std::uint32_t serial);
// The ATR the key presents: the stored one or the one made from the version.
Bytes AtrOf(const KeyState& s);
// The firmware minor version as the host reads it from an ATR (0 for an ATR
// it does not recognise), which decides what a logout does to the keys.
std::uint8_t HostMinorFromAtr(ByteView atr);

class StateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws StateError naming the file (and the field, for a field missing, of
// the wrong type or out of range) when it cannot be read or is not a state
// file.
KeyState LoadState(const std::string& path);
// The moments of a state write a test switch can hold the writer at: part
// of the new text in the temporary file, all of it there and flushed but
// not yet renamed, renamed but the directory not yet flushed.
enum class WriteStep { Part, Whole, Renamed };

// Replaces the file atomically: a temporary file in the same directory,
// written, flushed to disk and renamed over the old one, then the directory
// flushed. On a failure up to the rename the old file is left as it was and
// StateError is thrown. Once renamed, the new file is the state: a directory
// that cannot be flushed then does not undo the write, and the reason is
// returned instead (empty when all went well). The file is readable by its
// owner only. at, when given, is called at each step.
[[nodiscard]] std::string SaveState(const std::string& path, const KeyState& s,
                                    const std::function<void(WriteStep)>& at = {});

// Removes the temporary files that writes cut short left beside the state
// file (its name, a dot and six letters or digits, as mkstemp makes them),
// and no other file: not one that holds another key's state under such a
// name. Returns a line for the log for each file removed or that could not
// be.
std::vector<std::string> RemoveLeftovers(const std::string& path, const KeyState& own);

// Text form of the state (the file's content), and back; exposed for the
// tests. Secrets are written as K1/K2 and the device's private scalar only.
std::string StateToText(const KeyState& s);
// Throws StateError naming the path when it is a directory.
void RefuseDirectory(const std::string& path);
KeyState StateFromText(const std::string& text, const std::string& name);

}  // namespace sim
