// Opcodes the simulated key answers and the statuses it gives.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

namespace Op {
constexpr std::uint8_t InitCo = 2;
constexpr std::uint8_t GetInfo = 16;
constexpr std::uint8_t GetMemoryMap = 18;
constexpr std::uint8_t OpenSession = 32;
constexpr std::uint8_t CloseSession = 36;
constexpr std::uint8_t Login = 38;
constexpr std::uint8_t LoginSo = 40;
constexpr std::uint8_t Logout = 42;
constexpr std::uint8_t ReadPage = 50;
constexpr std::uint8_t SetPassword = 64;
constexpr std::uint8_t ImportKey = 68;
constexpr std::uint8_t ExportKey = 70;
constexpr std::uint8_t ErasePage = 72;
constexpr std::uint8_t WritePage = 74;
constexpr std::uint8_t GetKeyInfo = 80;
constexpr std::uint8_t SetSecurityParams = 102;
constexpr std::uint8_t UnlockCo = 104;
constexpr std::uint8_t SetOpTime = 160;
constexpr std::uint8_t ReadLog = 162;
constexpr std::uint8_t ResetSessions = 166;
constexpr std::uint8_t AuthDevice = 240;
constexpr std::uint8_t KeyAttestate = 241;
}  // namespace Op

// The second trailer byte of an answer. 44, 48, 60, 64 and 97 carry the meaning
// the host gives them; the rest are this key's own and only ever reach the
// operator as an error code.
namespace Status {
constexpr std::uint8_t Ok = 0;
constexpr std::uint8_t SessionsBusy = 44;   // every device session is in use: reset them (166)
constexpr std::uint8_t WrongPassword = 48;
constexpr std::uint8_t UserBlocked = 60;
constexpr std::uint8_t Busy = 64;           // not ready: ask again
constexpr std::uint8_t EndOfLog = 97;       // no log entry with that index
constexpr std::uint8_t StorageFailed = 101; // the change could not be stored; nothing changed
constexpr std::uint8_t NoSession = 104;     // no device session with that number
constexpr std::uint8_t BadMac = 105;        // the request's MAC does not verify
constexpr std::uint8_t AccessDenied = 106;  // not in this login state or session
constexpr std::uint8_t BadParameter = 107;  // a value out of range (page, header, point)
constexpr std::uint8_t BadBlob = 108;       // a key blob that does not open under the transport key
constexpr std::uint8_t BadLength = 103;     // malformed frame, or command data of the wrong length
constexpr std::uint8_t NotSupported = 109;  // opcode not supported
constexpr std::uint8_t Internal = 111;      // the key failed inside; nothing changed
}  // namespace Status

// First trailer byte: not read by the host.
constexpr std::uint8_t kTrailerOk = 0x90;
constexpr std::uint8_t kTrailerError = 0x6F;
constexpr std::size_t kTrailerSize = 2;

// Largest command data of a frame and largest page data.
constexpr std::size_t kMaxCommandData = 2049;
constexpr std::size_t kPageDataMax = 2040;
constexpr std::size_t kMaxPages = 255;

// Device type of an electronic key in its certificate.
constexpr std::uint32_t kTypeToken = 1;
constexpr std::uint32_t kIssuerId = 1;
constexpr std::size_t kCertSize = 140;
constexpr std::size_t kAuthAnswerSize = 268;

}  // namespace sim
