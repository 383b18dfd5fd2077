// A key whose 64 pages are all in use, for the object-table benchmark: the
// same pages for the scripted key of the host-side figures and for the
// simulated key of the wall time.
#pragma once

#include "device/sim/SimState.h"

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

struct MapPage {
    std::size_t Index = 0;
    sim::Page Page;
};

// Keys on pages 0 to 15 (ECDSA, AES-256, RSA-2048 and Калина-256 in turn),
// sixteen files of three pages each (5000 data bytes: 2040, 2040 and 1024
// bytes of the pages) on 16 to 63, first pages from the top down, data and
// certificates in turn; public and private objects mixed.
std::vector<MapPage> FullMap();
// Objects in it, all visible to the user: one record read each.
constexpr std::size_t FullMapObjects = 32;

// The pages as options of "orvanta-sim provision".
std::vector<std::string> ProvisionArgs(const std::vector<MapPage>& map);

} // namespace bench
