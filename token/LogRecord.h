#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// One entry of the key's event log as the key object hands it out.
struct LogRecord {
    std::uint32_t Number = 0;
    // UTC, to the second.
    std::chrono::sys_seconds Time{};
    // The entry's opcode, or 66 where older firmware's entries are relabelled.
    std::int32_t Opcode = 0;
    // The name of Opcode (BaseHsm::OpcodeToStr).
    std::string Operation;
    std::uint8_t Page = 0;
    // Kept, not interpreted.
    std::uint8_t Aux = 0;
    // 255: none.
    std::uint8_t Parameter = 0;
    // 0xFFFFFFFF: none.
    std::uint32_t KeyId = 0;
};
