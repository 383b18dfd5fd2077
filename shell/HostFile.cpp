#include "shell/HostFile.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Closes the descriptor on every way out.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }
    // Closes now, so that a failure to close is seen.
    int Close()
    {
        const int r = ::close(fd_);
        fd_ = -1;
        return r;
    }

private:
    int fd_;
};

[[noreturn]] void Fail(const char* what, const std::string& name)
{
    throw std::system_error(errno, std::generic_category(), std::string(what) + " '" + name + "'");
}

}  // namespace

namespace HostFile {

std::vector<std::uint8_t> ReadAll(const std::string& name)
{
    Fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0)
        Fail("Could not read the file", name);
    std::vector<std::uint8_t> data;
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            Fail("Could not read the file", name);
        if (n == 0)
            return data;
        data.insert(data.end(), chunk, chunk + n);
    }
}

void WriteAll(const std::string& name, std::span<const std::uint8_t> data)
{
    Fd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.Get() < 0)
        Fail("Could not write the file", name);
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd.Get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            Fail("Could not write the file", name);
        done += static_cast<std::size_t>(n);
    }
    if (fd.Close() != 0)
        Fail("Could not write the file", name);
}

}  // namespace HostFile
