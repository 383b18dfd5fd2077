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

// "N:MECHANISM[,NAME=VALUE]...": a key on page N. Names: access (public or
// private, default private), flags (the flag byte, default 0), param (curve
// code or modulus bits; default 4 for ECDSA, 2048 for RSA, else 0), size
// (the size byte; default 0xFF for RSA, else 32), label and app (text up to
// the next comma) or label-hex and app-hex (any bytes), id (sha1 or sha256
// of an ECDSA key's point, random: 20 random bytes, none, or HEX; default
// sha1 for ECDSA, random otherwise), pub (the page of the public-key object
// of an ECDSA key). Throws std::invalid_argument.
struct KeyLayout {
    enum class Id { Default, Sha1, Sha256, Random, Given };

    std::size_t page = 0;
    std::uint8_t mechanism = 0;
    bool isPublic = false;
    std::uint8_t flags = 0;
    std::optional<std::uint16_t> parameter;
    std::optional<std::uint8_t> size;
    Bytes label;
    Bytes application;
    Id id = Id::Default;
    Bytes givenId;
    std::optional<std::size_t> publicKeyPage;
};
KeyLayout ParseKeyLayout(const std::string& text);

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
    // Placed after the pages, each on a page still free.
    std::vector<KeyLayout> keys;
    Bytes atr;
    // Information record words kept by the host, by their offset (14, 20,
    // 24, 26, 28, 30).
    std::vector<std::pair<unsigned, std::uint32_t>> infoKept;

    ~ProvisionOptions();
};

// Throws std::invalid_argument for options that do not fit together.
KeyState MakeKeyState(const ProvisionOptions& o, const EcKey& issuer);

}  // namespace sim
