// Making a new key: its state from the provisioning options, its device key
// pair and its certificate signed by the issuer.
#pragma once

#include "device/sim/SimCrypto.h"
#include "device/sim/SimState.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct PageLayout {
    std::size_t index = 0;
    Page page;
};

// "N:ACCESS[:TYPE[:LINK[:LENGTH[:HEX]]]]": ACCESS is free, public, private
// or an access code 0x0 to 0xF; TYPE 0 to 15 (default 15 for a free page, 8
// otherwise); LINK 0 to 255 or "none" (default: the page itself, none for a
// free page); LENGTH the number of data bytes (default 0, or the bytes of
// HEX); without HEX, data byte i is i mod 256. Throws std::invalid_argument.
PageLayout ParsePageLayout(const std::string& text);

struct ProvisionOptions {
    std::uint32_t serial = 0;
    std::uint32_t model = 2000;
    std::uint8_t firmwareMajor = 8;
    std::uint8_t firmwareMinor = 3;
    std::uint8_t memorySize = 64;
    std::size_t pages = 64;
    std::uint16_t sessions = 4;
    std::uint32_t selfTest = 0;
    std::uint8_t loginLimit = 10;
    std::uint8_t usedLogins = 0;
    std::string userPassword = "12345678";
    std::string soPassword = "87654321";
    std::vector<PageLayout> layout;
    Bytes atr;
    // Information record words kept by the host, by their offset (14, 20,
    // 24, 26, 28, 30).
    std::vector<std::pair<unsigned, std::uint32_t>> infoKept;
    // The event log, numbered from 1 in this order when the key is made.
    std::vector<LogEntry> log;

    ~ProvisionOptions();
};

// Throws std::invalid_argument for options that do not fit together.
KeyState MakeKeyState(const ProvisionOptions& o, const EcKey& issuer);

}  // namespace sim
