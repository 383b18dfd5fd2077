/*
 * Carries requests from a Unix socket to the Device and its answers back. A request is one kind
 * byte, a big-endian 32-bit length and the payload; a reply is the length and the payload. Each
 * blocking step first polls the connection together with a signal descriptor, so a stop request is
 * noticed while waiting for a reader, reading or writing, but not while the Device works. Helper
 * objects own the signal mask, the descriptors and the socket file, and undo them in reverse order
 * on return or on an exception.
 */
#include "device/sim/SimServer.h"

#include "device/SimWire.h"
#include "device/sim/SimFd.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace sim {

namespace {

// Reads errno itself, so it has to be called before anything else that may change errno.
std::string Errno(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

enum class Io { Ok, Closed, Signal };

// Waits until fd is ready for the events or a signal is pending.
Io Wait(int fd, short events, int sigfd)
{
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {sigfd, POLLIN, 0}};
        int n = ::poll(p, 2, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Io::Closed;
        }
        // The signal is tested first, so it wins over data that is ready too. It is not read here
        // and stays pending, so later waits also return Signal until SignalFd::Which takes it.
        if (p[1].revents & POLLIN)
            return Io::Signal;
        // A hang-up or error also counts as ready: the recv, send or accept that follows then
        // reports what happened, where waiting on would spin.
        if (p[0].revents & (events | POLLHUP | POLLERR | POLLNVAL))
            return Io::Ok;
    }
}

// Loops because recv may return fewer bytes than asked for. With n = 0, as for a request without
// payload, it returns Ok without waiting.
Io ReadFull(int fd, std::uint8_t* buf, std::size_t n, int sigfd)
{
    while (n > 0) {
        Io w = Wait(fd, POLLIN, sigfd);
        if (w != Io::Ok)
            return w;
        ssize_t got = ::recv(fd, buf, n, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // 0 means that the peer has ended the connection; a request cut short this way is treated
        // like a clean end.
        if (got <= 0)
            return Io::Closed;
        buf += got;
        n -= static_cast<std::size_t>(got);
    }
    return Io::Ok;
}

Io WriteFull(int fd, const std::uint8_t* buf, std::size_t n, int sigfd)
{
    while (n > 0) {
        Io w = Wait(fd, POLLOUT, sigfd);
        if (w != Io::Ok)
            return w;
        // MSG_NOSIGNAL turns a write to a peer that has gone into an error return instead of
        // SIGPIPE.
        ssize_t put = ::send(fd, buf, n, MSG_NOSIGNAL);
        if (put < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (put <= 0)
            return Io::Closed;
        buf += put;
        n -= static_cast<std::size_t>(put);
    }
    return Io::Ok;
}

Io Reply(int fd, const Bytes& payload, int sigfd)
{
    Bytes out(4 + payload.size());
    std::uint32_t len = static_cast<std::uint32_t>(payload.size());
    // Most significant byte first: a payload of 258 bytes gets the header 00 00 01 02.
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
    std::copy(payload.begin(), payload.end(), out.begin() + 4);
    return WriteFull(fd, out.data(), out.size(), sigfd);
}

// Removes the socket file when the server ends, however it ends.
struct SocketFile {
    std::string path;
    // Set only after bind has succeeded; until then a file at path belongs to somebody else and
    // must not be unlinked.
    bool bound = false;
    SocketFile(const SocketFile&) = delete;
    SocketFile& operator=(const SocketFile&) = delete;
    explicit SocketFile(std::string p) : path(std::move(p)) {}
    ~SocketFile()
    {
        if (bound)
            ::unlink(path.c_str());
    }
    void Remove() noexcept
    {
        if (bound)
            ::unlink(path.c_str());
        // Cleared so that the destructor does not unlink a second time, when another server may
        // have bound the same path.
        bound = false;
    }
};

// A socket file left by a simulator that did not end cleanly is removed; one
// that somebody still listens on is not taken over.
void ClearStale(const std::string& path, const sockaddr_un& addr)
{
    // lstat looks at the path itself, so a symbolic link is refused as not a socket, even if it
    // points to one.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return;
    if (!S_ISSOCK(st.st_mode))
        throw ServerError(path + " exists and is not a socket");
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe)
        throw ServerError(Errno("socket"));
    if (::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0)
        throw ServerError(path + " is in use by another simulator");
    // ECONNREFUSED means a socket file without a listener. After any other error it is unclear
    // whether the file is in use, so it stays.
    if (errno != ECONNREFUSED)
        throw ServerError(Errno(path));
    ::unlink(path.c_str());
}

// SIGTERM and SIGINT are taken through a descriptor, so that they end the
// server between requests and never in the middle of a state write.
class SignalFd {
public:
    SignalFd()
    {
        sigemptyset(&set_);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGINT);
        // The signals must be blocked, or their default action would end the process before the
        // descriptor could report them.
        if (::sigprocmask(SIG_BLOCK, &set_, &old_) != 0)
            throw ServerError(Errno("sigprocmask"));
        fd_.Reset(::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK));
        // A destructor does not run for an object whose constructor throws, so the old mask is put
        // back by hand here.
        if (!fd_) {
            ::sigprocmask(SIG_SETMASK, &old_, nullptr);
            throw ServerError(Errno("signalfd"));
        }
    }
    SignalFd(const SignalFd&) = delete;
    SignalFd& operator=(const SignalFd&) = delete;
    ~SignalFd() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
    int Get() const { return fd_.Get(); }
    // Reading takes the signal off the pending set, so it is not delivered once the destructor
    // restores the old mask. The descriptor does not block: with nothing pending the result is 0.
    int Which() const
    {
        signalfd_siginfo info{};
        if (::read(fd_.Get(), &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info)))
            return static_cast<int>(info.ssi_signo);
        return 0;
    }

private:
    sigset_t set_{};
    sigset_t old_{};
    UniqueFd fd_;
};

}  // namespace

void Serve(Device& device, const std::string& path, std::ostream& log)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero must fit as well; with the 108 bytes of sun_path on Linux the longest
    // path has 107.
    if (path.empty() || path.size() >= sizeof(addr.sun_path))
        throw ServerError("socket path empty or longer than " + std::to_string(sizeof(addr.sun_path) - 1) + " bytes");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::signal(SIGPIPE, SIG_IGN);

    // Declared before the listener and the socket file, hence destroyed after them: the old signal
    // mask returns only when the file is gone.
    SignalFd signals;
    ClearStale(path, addr);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener)
        throw ServerError(Errno("socket"));
    SocketFile file(path);
    // The mask makes bind create the file with mode 0600 (0777 without 0177), so there is no
    // moment before chmod when others could connect.
    mode_t oldMask = ::umask(0177);
    int rc = ::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    int bindErr = errno;
    ::umask(oldMask);
    if (rc != 0) {
        errno = bindErr;
        throw ServerError(Errno("cannot bind " + path));
    }
    file.bound = true;
    if (::chmod(path.c_str(), 0600) != 0)
        throw ServerError(Errno("chmod " + path));
    if (::listen(listener.Get(), 8) != 0)
        throw ServerError(Errno("listen " + path));
    log << "orvanta-sim: key " << device.State().serial << " listening on " << path << "\n" << std::flush;

    for (;;) {
        Io w = Wait(listener.Get(), POLLIN, signals.Get());
        if (w == Io::Signal)
            break;
        UniqueFd conn(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) {
            // These concern a single attempt, such as a reader that gave up before it was
            // accepted, so the server goes on.
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN)
                continue;
            throw ServerError(Errno("accept"));
        }
        log << "orvanta-sim: reader connected\n" << std::flush;
        bool stop = false;
        for (;;) {
            std::uint8_t head[5];
            Io r = ReadFull(conn.Get(), head, sizeof(head), signals.Get());
            // A signal here may also come in the middle of a header; the incomplete request is
            // dropped and never reaches the device.
            if (r == Io::Signal) {
                stop = true;
                break;
            }
            if (r == Io::Closed)
                break;
            std::uint32_t len = (std::uint32_t(head[1]) << 24) | (std::uint32_t(head[2]) << 16) |
                                (std::uint32_t(head[3]) << 8) | head[4];
            // Checked before the buffer is allocated, since the header can claim almost 4 GiB. The
            // unread payload would be taken for the next header, so the connection cannot go on.
            if (len > SimWire::MaxPayload) {
                log << "orvanta-sim: request of " << len << " bytes refused; connection closed\n" << std::flush;
                break;
            }
            Bytes payload(len);
            r = ReadFull(conn.Get(), payload.data(), len, signals.Get());
            if (r == Io::Signal) {
                stop = true;
                break;
            }
            if (r == Io::Closed)
                break;
            Bytes answer;
            if (head[0] == SimWire::PowerUp) {
                answer = device.PowerUp();
            } else if (head[0] == SimWire::Transmit) {
                // A card that has been pulled gives no answer; the check after the loop then ends
                // the server.
                if (device.Vanished())
                    break;
                answer = device.Transmit(payload);
            } else {
                log << "orvanta-sim: unknown request kind " << unsigned(head[0]) << "; connection closed\n"
                    << std::flush;
                break;
            }
            r = Reply(conn.Get(), answer, signals.Get());
            if (r == Io::Signal) {
                stop = true;
                break;
            }
            // Tested after the reply, so an answer the device has already produced is still sent
            // before the connection ends.
            if (r == Io::Closed || device.Vanished())
                break;
        }
        if (device.Vanished()) {
            // The card is pulled: nobody can connect any more, and the reader
            // sees the connection end.
            log << "orvanta-sim: card removed\n" << std::flush;
            file.Remove();
            listener.Reset();
            return;
        }
        log << "orvanta-sim: reader disconnected\n" << std::flush;
        if (stop)
            break;
    }
    // Gives the signal that ended the loop and consumes it before the old mask returns.
    int sig = signals.Which();
    log << "orvanta-sim: stopped" << (sig ? std::string(" by signal ") + std::to_string(sig) : std::string()) << "\n"
        << std::flush;
}

}  // namespace sim
