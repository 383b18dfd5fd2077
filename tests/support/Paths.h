// Where the built programs and the system's tools are, as the build gave them.
#pragma once

#include <string>

namespace testenv {

// The reader-name prefix the utility looks for.
inline constexpr const char* kReaderPrefix = "BRELLIXOMANTICS ORVANTA token";

inline std::string OrvantaBinary() { return ORVANTA_BIN; }
inline std::string DriverLibrary() { return ORVANTA_DRIVER_SO; }
inline std::string PcscdBinary() { return ORVANTA_PCSCD; }
inline std::string PcscScanBinary() { return ORVANTA_PCSC_SCAN; }
inline std::string SimBinary() { return ORVANTA_SIM_BIN; }

}  // namespace testenv
