// The reader driver as pcscd drives it: a card powered up and a frame sent,
// against a simulator whose replies come from the fuzzer's bytes (right,
// lying about their length, cut short, or none at all).
extern "C" {
#include <ifdhandler.h>
}

#include <reader.h>

#include <fuzzer/FuzzedDataProvider.h>

#include "device/sim/SimFd.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kLun = 0x10000;

// The folder the reader entry names, made once.
const std::string& Folder()
{
    static const std::string dir = [] {
        char tmpl[] = "/tmp/orvanta-fuzz-reader-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr)
            std::abort();
        return std::string(tmpl);
    }();
    return dir;
}

// The simulator's socket, new for every run so that no connection left
// waiting from one run is taken up by the next.
struct Listener {
    std::string path = Folder() + "/sim.sock";
    sim::UniqueFd fd;

    Listener()
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ::unlink(path.c_str());
        fd.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::listen(fd.Get(), 4) != 0)
            std::abort();
    }
    ~Listener() { ::unlink(path.c_str()); }
};

bool ReadAll(int fd, std::uint8_t* p, std::size_t n)
{
    while (n > 0) {
        pollfd w{fd, POLLIN, 0};
        if (::poll(&w, 1, 2000) <= 0)
            return false;
        const ssize_t got = ::read(fd, p, n);
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Serves one connection: each request read whole, then answered as the
// script says; the connection ends when the script does or a reply was
// not whole.
void Serve(const Listener& listener, std::vector<std::uint8_t> script)
{
    pollfd p{listener.fd.Get(), POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0)
        return;
    const sim::UniqueFd conn(::accept4(listener.fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn)
        return;
    const int c = conn.Get();
    FuzzedDataProvider in(script.data(), script.size());
    std::uint8_t head[5];
    while (in.remaining_bytes() > 0 && ReadAll(c, head, sizeof(head))) {
        const std::size_t len = (std::size_t{head[1]} << 24) | (std::size_t{head[2]} << 16) |
                                (std::size_t{head[3]} << 8) | head[4];
        std::vector<std::uint8_t> payload(len);
        if (len > 8192 || !ReadAll(c, payload.data(), len))
            break;
        const auto mode = in.ConsumeIntegralInRange<int>(0, 2);
        std::vector<std::uint8_t> body = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 4200));
        std::uint32_t claimed = static_cast<std::uint32_t>(body.size());
        if (mode == 1)
            claimed = in.ConsumeIntegral<std::uint32_t>();
        std::vector<std::uint8_t> reply = {static_cast<std::uint8_t>(claimed >> 24), static_cast<std::uint8_t>(claimed >> 16),
                                           static_cast<std::uint8_t>(claimed >> 8), static_cast<std::uint8_t>(claimed)};
        reply.insert(reply.end(), body.begin(), body.end());
        if (mode == 2)
            reply.resize(in.ConsumeIntegralInRange<std::size_t>(0, reply.size()));
        if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size()))
            break;
        // After a reply that is not whole the driver waits for the rest:
        // the end of the connection has to tell it, not its timeout.
        if (reply.size() != 4 + std::size_t{claimed})
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const auto room = in.ConsumeIntegralInRange<DWORD>(0, 4200);
    std::vector<std::uint8_t> frame = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 4200));
    const auto frames = in.ConsumeIntegralInRange<int>(0, 4);
    Listener listener;
    std::thread server(Serve, std::cref(listener), in.ConsumeRemainingBytes<std::uint8_t>());

    std::string name = Folder();
    if (IFDHCreateChannelByName(kLun, name.data()) != IFD_SUCCESS)
        std::abort();
    IFDHICCPresence(kLun);
    UCHAR atr[MAX_ATR_SIZE];
    DWORD atrLength = sizeof(atr);
    if (IFDHPowerICC(kLun, IFD_POWER_UP, atr, &atrLength) == IFD_SUCCESS) {
        if (atrLength == 0 || atrLength > MAX_ATR_SIZE)
            std::abort();
        DWORD need = 0;
        IFDHGetCapabilities(kLun, SCARD_ATTR_ATR_STRING, &need, nullptr);
        if (need != atrLength)
            std::abort();
        for (int i = 0; i < frames; ++i) {
            std::vector<UCHAR> rx(room);
            DWORD rxLength = room;
            SCARD_IO_HEADER pci{SCARD_PROTOCOL_T1, 0};
            if (IFDHTransmitToICC(kLun, pci, frame.data(), static_cast<DWORD>(frame.size()), rx.data(), &rxLength,
                                  nullptr) == IFD_SUCCESS &&
                rxLength > room)
                std::abort();
            IFDHICCPresence(kLun);
        }
    }
    IFDHCloseChannel(kLun);
    server.join();
    return 0;
}
