// The local socket through which the reader driver reaches one simulated key
// (the link of device/SimWire.h).
#pragma once

#include "device/sim/SimDevice.h"

#include <ostream>
#include <stdexcept>
#include <string>

namespace sim {

class ServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Listens on a Unix socket at path (mode 0600) and serves one connection at
// a time, its requests in order, until SIGTERM or SIGINT, or until a switch
// pulls the card; the socket is removed on the way out. Throws ServerError
// when it cannot listen. Diagnostics go to log.
void Serve(Device& device, const std::string& path, std::ostream& log);

}  // namespace sim
