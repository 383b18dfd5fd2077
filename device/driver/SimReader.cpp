// pcsc-lite reader driver (IFD handler 3.0) for simulated keys.
//
// Each reader.conf entry is one reader with one slot; its DEVICENAME is the
// Unix socket of one simulated key (device/SimWire.h), or a directory that
// holds that socket as "sim.sock". pcscd refuses a DEVICENAME that does not
// exist when it starts, and a stopped simulator removes its socket, so a
// directory is the form to use for a reader that may start empty. A simulator that
// accepts our connection is a card in the reader; a refused connection or a
// connection that ends is a removed card. Nothing here listens or opens a
// network port.
//
// This code runs inside pcscd: no exception may leave an entry point, no
// signal may be raised (SIGPIPE), and no call may block without a bound.

#include "device/SimWire.h"
#include "device/sim/SimFd.h"

// The handler header declares the entry points without C linkage.
extern "C" {
#include <ifdhandler.h>
}
#include <reader.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#define IFD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// A simulator that does not answer within this time is treated as gone.
constexpr int kExchangeTimeoutMs = 20000;
constexpr unsigned char kMaxReaders = 32;

struct Slot {
    std::mutex lock;
    std::string socketPath;
    sim::UniqueFd fd;
    // Set when a connection was lost; the next presence poll reports the
    // card absent once, so pcscd always sees the removal even when a new
    // simulator is listening again by then.
    bool lostPending = false;
    bool powered = false;
    std::vector<unsigned char> atr;

    ~Slot() { Disconnect(); }

    void Disconnect() noexcept
    {
        fd.Reset();
        powered = false;
        atr.clear();
    }

    void Lose() noexcept
    {
        Disconnect();
        lostPending = true;
    }

    bool Connect() noexcept
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (socketPath.empty() || socketPath.size() >= sizeof(addr.sun_path))
            return false;
        std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
        sim::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!s)
            return false;
        // Refused or missing: no simulator, no card. A full backlog (EAGAIN)
        // is retried on the next poll.
        if (::connect(s.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
            return false;
        fd = std::move(s);
        return true;
    }

    // The connection is still open at the other end.
    bool Alive() noexcept
    {
        pollfd p{fd.Get(), POLLIN | POLLRDHUP, 0};
        int n = ::poll(&p, 1, 0);
        if (n < 0)
            return errno == EINTR;
        if (n == 0)
            return true;
        if (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL))
            return false;
        // Readable without a request outstanding: either the end of the
        // stream or bytes out of step with our requests. Neither is a card
        // we can still talk to.
        return false;
    }

    static int RemainingMs(std::chrono::steady_clock::time_point deadline)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }

    bool SendAll(const unsigned char* data, std::size_t len, std::chrono::steady_clock::time_point deadline)
    {
        while (len > 0) {
            ssize_t n = ::send(fd.Get(), data, len, MSG_NOSIGNAL);
            if (n > 0) {
                data += n;
                len -= static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd.Get(), POLLOUT, 0};
                int left = RemainingMs(deadline);
                if (left == 0 || ::poll(&p, 1, left) <= 0 || (p.revents & (POLLERR | POLLHUP)))
                    return false;
                continue;
            }
            return false;
        }
        return true;
    }

    bool RecvAll(unsigned char* data, std::size_t len, std::chrono::steady_clock::time_point deadline)
    {
        while (len > 0) {
            ssize_t n = ::recv(fd.Get(), data, len, 0);
            if (n > 0) {
                data += n;
                len -= static_cast<std::size_t>(n);
                continue;
            }
            if (n == 0)
                return false;
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{fd.Get(), POLLIN, 0};
                int left = RemainingMs(deadline);
                if (left == 0 || ::poll(&p, 1, left) <= 0)
                    return false;
                continue;
            }
            return false;
        }
        return true;
    }

    // One request and its reply. Any failure loses the connection: after a
    // partial exchange the stream can no longer be trusted.
    bool Exchange(SimWire::Kind kind, const unsigned char* payload, std::size_t len, std::vector<unsigned char>& reply)
    {
        if (!fd || len > SimWire::MaxPayload)
            return false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExchangeTimeoutMs);
        std::vector<unsigned char> frame(5 + len);
        frame[0] = kind;
        frame[1] = static_cast<unsigned char>(len >> 24);
        frame[2] = static_cast<unsigned char>(len >> 16);
        frame[3] = static_cast<unsigned char>(len >> 8);
        frame[4] = static_cast<unsigned char>(len);
        if (len > 0)
            std::memcpy(frame.data() + 5, payload, len);
        unsigned char head[4];
        if (!SendAll(frame.data(), frame.size(), deadline) || !RecvAll(head, sizeof(head), deadline)) {
            Lose();
            return false;
        }
        std::uint32_t replyLen = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                                 (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
        if (replyLen > SimWire::MaxPayload) {
            Lose();
            return false;
        }
        reply.assign(replyLen, 0);
        if (replyLen > 0 && !RecvAll(reply.data(), replyLen, deadline)) {
            Lose();
            return false;
        }
        return true;
    }
};

std::mutex gSlotsLock;
std::map<DWORD, std::shared_ptr<Slot>> gSlots;

std::shared_ptr<Slot> FindSlot(DWORD lun)
{
    std::lock_guard<std::mutex> g(gSlotsLock);
    auto it = gSlots.find(lun);
    return it == gSlots.end() ? nullptr : it->second;
}

RESPONSECODE PutByte(PDWORD length, PUCHAR value, unsigned char b)
{
    if (value == nullptr || *length < 1)
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    value[0] = b;
    *length = 1;
    return IFD_SUCCESS;
}

RESPONSECODE CreateChannel(DWORD lun, const char* deviceName)
{
    auto slot = std::make_shared<Slot>();
    slot->socketPath = deviceName != nullptr ? deviceName : "";
    struct stat st {};
    if (!slot->socketPath.empty() && ::stat(slot->socketPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        slot->socketPath += "/sim.sock";
    if (slot->socketPath.empty() || slot->socketPath.size() >= sizeof(sockaddr_un::sun_path))
        return IFD_COMMUNICATION_ERROR;
    std::lock_guard<std::mutex> g(gSlotsLock);
    gSlots[lun] = std::move(slot);
    return IFD_SUCCESS;
}

}  // namespace

IFD_EXPORT RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName)
{
    try {
        return CreateChannel(Lun, DeviceName);
    } catch (...) {
        return IFD_COMMUNICATION_ERROR;
    }
}

// Only reachable from an entry without DEVICENAME, which names no socket.
IFD_EXPORT RESPONSECODE IFDHCreateChannel(DWORD, DWORD)
{
    return IFD_COMMUNICATION_ERROR;
}

IFD_EXPORT RESPONSECODE IFDHCloseChannel(DWORD Lun)
{
    try {
        std::shared_ptr<Slot> slot;
        {
            std::lock_guard<std::mutex> g(gSlotsLock);
            auto it = gSlots.find(Lun);
            if (it == gSlots.end())
                return IFD_NO_SUCH_DEVICE;
            slot = std::move(it->second);
            gSlots.erase(it);
        }
        std::lock_guard<std::mutex> g(slot->lock);
        slot->Disconnect();
        return IFD_SUCCESS;
    } catch (...) {
        return IFD_COMMUNICATION_ERROR;
    }
}

IFD_EXPORT RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value)
{
    try {
        if (Length == nullptr)
            return IFD_COMMUNICATION_ERROR;
        switch (Tag) {
        case TAG_IFD_SIMULTANEOUS_ACCESS:
            return PutByte(Length, Value, kMaxReaders);
        case TAG_IFD_THREAD_SAFE:
            return PutByte(Length, Value, 1);
        case TAG_IFD_SLOTS_NUMBER:
            return PutByte(Length, Value, 1);
        case TAG_IFD_SLOT_THREAD_SAFE:
            return PutByte(Length, Value, 0);
        case TAG_IFD_ATR:
        case SCARD_ATTR_ATR_STRING: {
            auto slot = FindSlot(Lun);
            if (!slot)
                return IFD_NO_SUCH_DEVICE;
            std::lock_guard<std::mutex> g(slot->lock);
            DWORD need = static_cast<DWORD>(slot->atr.size());
            // No buffer: only the length is asked for.
            if (Value == nullptr) {
                *Length = need;
                return IFD_SUCCESS;
            }
            if (*Length < need) {
                *Length = need;
                return IFD_ERROR_INSUFFICIENT_BUFFER;
            }
            if (need > 0)
                std::memcpy(Value, slot->atr.data(), need);
            *Length = need;
            return IFD_SUCCESS;
        }
        default:
            return IFD_ERROR_TAG;
        }
    } catch (...) {
        return IFD_COMMUNICATION_ERROR;
    }
}

IFD_EXPORT RESPONSECODE IFDHSetCapabilities(DWORD, DWORD, DWORD, PUCHAR)
{
    return IFD_NOT_SUPPORTED;
}

IFD_EXPORT RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR, UCHAR, UCHAR, UCHAR)
{
    if (!FindSlot(Lun))
        return IFD_NO_SUCH_DEVICE;
    return Protocol == SCARD_PROTOCOL_T1 ? IFD_SUCCESS : IFD_PROTOCOL_NOT_SUPPORTED;
}

IFD_EXPORT RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength)
{
    try {
        if (AtrLength != nullptr && Action != IFD_POWER_UP && Action != IFD_RESET)
            *AtrLength = 0;
        auto slot = FindSlot(Lun);
        if (!slot)
            return IFD_NO_SUCH_DEVICE;
        std::lock_guard<std::mutex> g(slot->lock);
        switch (Action) {
        case IFD_POWER_DOWN:
            // The simulator has no power-down; the card stays inserted.
            slot->powered = false;
            slot->atr.clear();
            return IFD_SUCCESS;
        case IFD_POWER_UP:
        case IFD_RESET: {
            if (AtrLength != nullptr)
                *AtrLength = 0;
            if (!slot->fd && (slot->lostPending || !slot->Connect()))
                return IFD_ERROR_POWER_ACTION;
            std::vector<unsigned char> atr;
            if (!slot->Exchange(SimWire::PowerUp, nullptr, 0, atr))
                return IFD_ERROR_POWER_ACTION;
            if (atr.empty() || atr.size() > MAX_ATR_SIZE) {
                slot->powered = false;
                slot->atr.clear();
                return IFD_ERROR_POWER_ACTION;
            }
            slot->atr = atr;
            slot->powered = true;
            if (Atr != nullptr && AtrLength != nullptr) {
                std::memcpy(Atr, atr.data(), atr.size());
                *AtrLength = static_cast<DWORD>(atr.size());
            }
            return IFD_SUCCESS;
        }
        default:
            return IFD_NOT_SUPPORTED;
        }
    } catch (...) {
        return IFD_COMMUNICATION_ERROR;
    }
}

IFD_EXPORT RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength,
                                          PUCHAR RxBuffer, PDWORD RxLength, PSCARD_IO_HEADER RecvPci)
{
    try {
        if (RxLength == nullptr)
            return IFD_COMMUNICATION_ERROR;
        DWORD room = *RxLength;
        *RxLength = 0;
        auto slot = FindSlot(Lun);
        if (!slot)
            return IFD_NO_SUCH_DEVICE;
        std::lock_guard<std::mutex> g(slot->lock);
        if (!slot->fd)
            return IFD_ICC_NOT_PRESENT;
        if (!slot->powered || (TxLength > 0 && TxBuffer == nullptr) || TxLength > SimWire::MaxPayload)
            return IFD_COMMUNICATION_ERROR;
        std::vector<unsigned char> answer;
        if (!slot->Exchange(SimWire::Transmit, TxBuffer, TxLength, answer))
            return IFD_COMMUNICATION_ERROR;
        if (answer.size() > room)
            return IFD_ERROR_INSUFFICIENT_BUFFER;
        if (!answer.empty())
            std::memcpy(RxBuffer, answer.data(), answer.size());
        *RxLength = static_cast<DWORD>(answer.size());
        if (RecvPci != nullptr)
            RecvPci->Protocol = SendPci.Protocol;
        return IFD_SUCCESS;
    } catch (...) {
        return IFD_COMMUNICATION_ERROR;
    }
}

IFD_EXPORT RESPONSECODE IFDHControl(DWORD, DWORD, PUCHAR, DWORD, PUCHAR, DWORD, LPDWORD pdwBytesReturned)
{
    if (pdwBytesReturned != nullptr)
        *pdwBytesReturned = 0;
    return IFD_NOT_SUPPORTED;
}

IFD_EXPORT RESPONSECODE IFDHICCPresence(DWORD Lun)
{
    try {
        auto slot = FindSlot(Lun);
        if (!slot)
            return IFD_NO_SUCH_DEVICE;
        std::lock_guard<std::mutex> g(slot->lock);
        if (slot->fd && !slot->Alive())
            slot->Lose();
        if (slot->lostPending) {
            slot->lostPending = false;
            return IFD_ICC_NOT_PRESENT;
        }
        if (!slot->fd && !slot->Connect())
            return IFD_ICC_NOT_PRESENT;
        return IFD_ICC_PRESENT;
    } catch (...) {
        return IFD_COMMUNICATION_ERROR;
    }
}
