// A card of the test's own at the far end of the reader driver's socket:
// speaks device/SimWire.h on a thread of the test process, answers PowerUp
// with a chosen ATR and each APDU through a chosen function, and records
// what reached it. For checks of the driver and pcscd that must not depend
// on the simulated key's protocol.
#pragma once

#include "tests/support/Bytes.h"

#include "device/SimWire.h"
#include "device/sim/SimFd.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testenv {

class WirePeer {
public:
    using Handler = std::function<Bytes(const Bytes& apdu)>;
    struct Request {
        SimWire::Kind kind;
        Bytes payload;
    };

    // A recognised 20-byte ATR whose byte 11 is the given digit.
    static Bytes OrvantaAtr(std::uint8_t byte11 = '0');

    // Listens on socketPath at once: the card is in the reader.
    WirePeer(std::string socketPath, Bytes atr = OrvantaAtr(), Handler handler = nullptr);
    ~WirePeer();
    WirePeer(const WirePeer&) = delete;
    WirePeer& operator=(const WirePeer&) = delete;

    // Listens again after Stop.
    void Start();
    // Closes the connection and the listening socket and removes the socket
    // file: the card is taken out.
    void Stop() noexcept;
    // Ends the present connection but goes on listening.
    void DropConnection();
    bool Listening() const;

    void SetAtr(Bytes atr);
    // Without a handler every APDU is answered 6D 00.
    void SetHandler(Handler handler);

    std::vector<Request> Requests() const;
    std::size_t Count(SimWire::Kind kind) const;
    void ClearRequests();
    // Connections accepted so far.
    std::size_t Connections() const;

private:
    void Serve() noexcept;
    bool ServeOne(int conn);

    std::string path_;
    mutable std::mutex lock_;
    Bytes atr_;
    Handler handler_;
    std::vector<Request> requests_;
    std::size_t connections_ = 0;
    bool dropRequested_ = false;
    sim::UniqueFd listenFd_;
    sim::UniqueFd wakeFd_;
    std::thread thread_;
};

}  // namespace testenv
