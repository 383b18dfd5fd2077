/*
 * Reads and writes whole host files through POSIX descriptors and turns failures into
 * std::system_error. A small owner class closes the descriptor on every way out, the throws
 * included. Both transfer loops retry interrupted calls and accept partial transfers.
 */
#include "shell/HostFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const noexcept { return fd_; }
    // Gives up ownership: the destructor then sees -1 and skips the close, so the descriptor is
    // not closed twice.
    int Release() noexcept
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Reads errno, so it must be called right after the failed system call.
[[noreturn]] void Fail(const std::string& name, const char* what = "read")
{
    throw std::system_error(errno, std::generic_category(), std::string("Cannot ") + what + " file '" + name + "'");
}

}  // namespace

namespace HostFile {

bool IsRegularFile(const std::string& name) noexcept
{
    if (name.empty())
        return false;
    // With an error code passed in, a failed lookup gives false instead of an exception.
    std::error_code error;
    return std::filesystem::is_regular_file(name, error);
}

std::vector<std::uint8_t> ReadAll(const std::string& name)
{
    const FileDescriptor file(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0)
        Fail(name);
    std::vector<std::uint8_t> data;
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(file.Get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            Fail(name);
        // Zero bytes means end of file, so an empty file gives an empty vector.
        if (n == 0)
            return data;
        data.insert(data.end(), chunk, chunk + n);
    }
}

void WriteAll(const std::string& name, const std::vector<std::uint8_t>& data)
{
    FileDescriptor file(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.Get() < 0)
        Fail(name, "write");
    // A short write only moves done forward: if 60 of 100 bytes are taken, the next call starts at
    // 60 with 40 left.
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = ::write(file.Get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            Fail(name, "write");
        done += static_cast<std::size_t>(n);
    }
    // Closed by hand because a delayed write error may surface only here, and the destructor
    // ignores the result of close.
    if (::close(file.Release()) != 0)
        Fail(name, "write");
}

}  // namespace HostFile
