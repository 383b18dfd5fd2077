/*
 * Runs a small socket server on its own thread, which handles one connection at a time and one
 * request after another. Serve waits on the socket and on wakeFd_, through which Stop and
 * DropConnection interrupt it; dropRequested_ tells the two apart. The ATR, the handler, the
 * recorded requests and the counters are shared with the test's thread under lock_. The
 * descriptors are not: they are set before the thread starts and closed after it is joined.
 */
#include "tests/support/WirePeer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testenv {

// Nineteen bytes are listed and TCK makes twenty. TCK follows from byte11: '0' gives 0x73 and '1'
// gives 0x72.
Bytes WirePeer::OrvantaAtr(std::uint8_t byte11)
{
    Bytes atr = {0x3B, 0x8F, 0x11, 0x81, 0x00, 'Z', 'U', 'T', 'A', 'S', '1', byte11,
                 'E', '2', 'E', 'T', 'E', 'S', 'T'};
    // TCK: T0 up to TCK exclusive-or to zero.
    std::uint8_t tck = 0;
    for (std::size_t i = 1; i < atr.size(); ++i)
        tck ^= atr[i];
    atr.push_back(tck);
    return atr;
}

WirePeer::WirePeer(std::string socketPath, Bytes atr, Handler handler)
    : path_(std::move(socketPath)), atr_(std::move(atr)), handler_(std::move(handler))
{
    Start();
}

WirePeer::~WirePeer()
{
    Stop();
}

// The socket listens before the thread starts, so a client can connect as soon as this returns. A
// leftover socket file is removed first, because bind refuses an existing path. Recorded requests
// and the connection count carry over a restart. Does nothing while the thread runs.
void WirePeer::Start()
{
    if (thread_.joinable())
        return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte of sun_path is needed for the terminating zero.
    if (path_.size() >= sizeof(addr.sun_path))
        throw std::runtime_error("socket path too long: " + path_);
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    ::unlink(path_.c_str());
    sim::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s || ::bind(s.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(s.Get(), 8) != 0)
        throw std::runtime_error("cannot listen on " + path_ + ": " + std::strerror(errno));
    listenFd_ = std::move(s);
    wakeFd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    thread_ = std::thread([this] { Serve(); });
}

// The thread uses both descriptors without the lock, so they are closed only after the join. Must
// not be called from a handler: that runs on the very thread being joined.
void WirePeer::Stop() noexcept
{
    if (!thread_.joinable())
        return;
    std::uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd_.Get(), &one, sizeof(one));
    (void)ignored;
    thread_.join();
    listenFd_.Reset();
    wakeFd_.Reset();
    ::unlink(path_.c_str());
}

void WirePeer::DropConnection()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        // Set before the wake-up, because Serve takes a wake-up without this flag as Stop.
        dropRequested_ = true;
    }
    std::uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd_.Get(), &one, sizeof(one));
    (void)ignored;
}

bool WirePeer::Listening() const
{
    return thread_.joinable();
}

void WirePeer::SetAtr(Bytes atr)
{
    std::lock_guard<std::mutex> g(lock_);
    atr_ = std::move(atr);
}

void WirePeer::SetHandler(Handler handler)
{
    std::lock_guard<std::mutex> g(lock_);
    handler_ = std::move(handler);
}

std::vector<WirePeer::Request> WirePeer::Requests() const
{
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
}

std::size_t WirePeer::Count(SimWire::Kind kind) const
{
    std::lock_guard<std::mutex> g(lock_);
    std::size_t n = 0;
    for (const auto& r : requests_)
        n += r.kind == kind;
    return n;
}

void WirePeer::ClearRequests()
{
    std::lock_guard<std::mutex> g(lock_);
    requests_.clear();
}

std::size_t WirePeer::Connections() const
{
    std::lock_guard<std::mutex> g(lock_);
    return connections_;
}

namespace {

// recv may return fewer bytes than asked for, hence the loop. A stream that ends midway counts as
// a failure, like an error.
bool ReadExact(int fd, std::uint8_t* p, std::size_t n)
{
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r > 0) {
            p += r;
            n -= static_cast<std::size_t>(r);
        } else if (r == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool WriteExact(int fd, const std::uint8_t* p, std::size_t n)
{
    while (n > 0) {
        // Without MSG_NOSIGNAL, a client that has gone would raise SIGPIPE, which by default ends
        // the whole test process.
        ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r > 0) {
            p += r;
            n -= static_cast<std::size_t>(r);
        } else if (r < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

}  // namespace

// One request on conn; false when the connection is over.
bool WirePeer::ServeOne(int conn)
{
    std::uint8_t head[5];
    if (!ReadExact(conn, head, sizeof(head)))
        return false;
    // The length is big-endian: 00 00 01 02 means 258 bytes.
    std::uint32_t len = (std::uint32_t{head[1]} << 24) | (std::uint32_t{head[2]} << 16) | (std::uint32_t{head[3]} << 8) |
                        std::uint32_t{head[4]};
    if (len > SimWire::MaxPayload)
        return false;
    Bytes payload(len);
    if (len > 0 && !ReadExact(conn, payload.data(), len))
        return false;
    auto kind = static_cast<SimWire::Kind>(head[0]);
    Bytes reply;
    Handler handler;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Recorded before the answer goes out, so once a client has its reply the test finds the
        // request in Requests.
        requests_.push_back({kind, payload});
        if (kind == SimWire::PowerUp)
            reply = atr_;
        else if (kind == SimWire::Transmit)
            handler = handler_;
        else
            return false;
    }
    // Called without the lock, so that a handler may itself use Requests, SetAtr or SetHandler.
    if (kind == SimWire::Transmit)
        reply = handler ? handler(payload) : Bytes{0x6D, 0x00};
    // A reply carries its length but no kind: 6D 00 goes out as 00 00 00 02 6D 00.
    Bytes out(4 + reply.size());
    std::uint32_t n = static_cast<std::uint32_t>(reply.size());
    out[0] = static_cast<std::uint8_t>(n >> 24);
    out[1] = static_cast<std::uint8_t>(n >> 16);
    out[2] = static_cast<std::uint8_t>(n >> 8);
    out[3] = static_cast<std::uint8_t>(n);
    std::copy(reply.begin(), reply.end(), out.begin() + 4);
    return WriteExact(conn, out.data(), out.size());
}

void WirePeer::Serve() noexcept
{
    sim::UniqueFd conn;
    for (;;) {
        // While a client is connected the listening socket is not polled, so a further client
        // waits in its queue.
        pollfd fds[2] = {{wakeFd_.Get(), POLLIN, 0}, {conn ? conn.Get() : listenFd_.Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents) {
            std::uint64_t v;
            ssize_t ignored = ::read(wakeFd_.Get(), &v, sizeof(v));
            (void)ignored;
            bool drop;
            {
                std::lock_guard<std::mutex> g(lock_);
                drop = dropRequested_;
                dropRequested_ = false;
            }
            if (!drop)
                break;
            conn.Reset();
            // fds[1] may still describe the connection just closed, so poll afresh.
            continue;
        }
        if (!fds[1].revents)
            continue;
        if (!conn) {
            conn.Reset(::accept4(listenFd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (conn) {
                std::lock_guard<std::mutex> g(lock_);
                ++connections_;
            }
            continue;
        }
        bool ok = false;
        // An exception that left this noexcept function would end the process; here it costs only
        // the connection.
        try {
            ok = ServeOne(conn.Get());
        } catch (...) {
        }
        if (!ok)
            conn.Reset();
    }
}

}  // namespace testenv
