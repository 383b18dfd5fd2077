// The local link between the reader driver (inside pcscd) and one simulated key.
//
// A Unix stream socket at a path the reader configuration names. The driver
// connects, sends requests and reads replies on one connection; the simulator
// serves one connection at a time, requests in order, until the driver closes
// it. A simulator that is not listening is a card that is not in the reader.
//
// Request:  1 byte kind, 4 bytes big-endian payload length, payload.
// Reply:    4 bytes big-endian payload length, payload.
#pragma once

#include <cstdint>

namespace SimWire {

enum Kind : std::uint8_t {
    // Power the card up (or reset it). Payload empty; reply: the ATR.
    PowerUp = 'P',
    // One command APDU. Reply: the response APDU, trailer included.
    Transmit = 'T',
};

// Largest payload either side accepts: an extended frame of 2049 data bytes
// plus headroom, and answers up to 2056 bytes.
constexpr std::uint32_t MaxPayload = 4096;

}  // namespace SimWire
