// Log entries given at provisioning.
#pragma once

#include "device/sim/SimState.h"

#include <string>
#include <vector>

namespace sim {

// Most entries a key is provisioned with.
constexpr std::size_t kMaxProvisionedLog = 100000;

// "OP:TIME[:PAGE[:PARAMETER[:KEYID[:AUX]]]]": OP 0 to 255; TIME seconds
// since 2020-01-01T00:00:00Z, 0 to 4294967295; PAGE and PARAMETER 0 to 255
// or "none" (255, the default); KEYID 0 to 0xFFFFFFFF or "none" (the
// default); AUX 0 to 255 (0). Numbers decimal or 0x hexadecimal. The entry's
// number is given when the key is made. Throws std::invalid_argument.
LogEntry ParseLogEntry(const std::string& text);

// count entries that go on from `before` entries already given: each named
// operation in turn (2, 38, 39, 40, 64, 66, 68, 70, 72, 76, 100, 102, 104),
// a minute and a second apart from 2023-01-01T00:00:00Z on, the page the
// position modulo 64, the limit 1 to 100 as the parameter of 102, and the
// position as the key identifier of the operations on keys (66 to 76).
std::vector<LogEntry> SampleLog(std::size_t count, std::size_t before);

}  // namespace sim
