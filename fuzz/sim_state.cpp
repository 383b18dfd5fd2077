// The simulated key's state file, as its loader reads it.
#include "device/sim/SimState.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const sim::KeyState s = sim::StateFromText(text, "fuzz.state");
        // A state that loads is written and read back to the same text.
        const std::string written = sim::StateToText(s);
        if (sim::StateToText(sim::StateFromText(written, "fuzz.state")) != written)
            __builtin_trap();
    } catch (const sim::StateError&) {
    }
    return 0;
}
