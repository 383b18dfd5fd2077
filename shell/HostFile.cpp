#include "shell/HostFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
    int Release() noexcept
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

[[noreturn]] void Fail(const std::string& name, const char* what = "read", int error = errno)
{
    throw std::system_error(error, std::generic_category(), std::string("Cannot ") + what + " file '" + name + "'");
}

// The error for a file that is there but no regular file: a FIFO or a
// device never ends, or waits for a writer; a directory holds no bytes.
int NotRegular(mode_t mode) noexcept
{
    return S_ISDIR(mode) ? EISDIR : EINVAL;
}

}  // namespace

namespace HostFile {

bool IsRegularFile(const std::string& name) noexcept
{
    if (name.empty())
        return false;
    std::error_code error;
    return std::filesystem::is_regular_file(name, error);
}

std::vector<std::uint8_t> Read(const std::string& name, std::size_t limit)
{
    // Not blocking, so that opening a FIFO does not wait for its writer; the
    // type is then checked on the descriptor that is read, so that nothing
    // can take the file's place in between.
    const FileDescriptor file(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.Get() < 0)
        Fail(name);
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0)
        Fail(name);
    if (!S_ISREG(st.st_mode))
        Fail(name, "read", NotRegular(st.st_mode));
    std::vector<std::uint8_t> data;
    std::uint8_t chunk[65536];
    while (data.size() < limit) {
        const ssize_t n = ::read(file.Get(), chunk, std::min(sizeof chunk, limit - data.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            Fail(name);
        if (n == 0)
            break;
        data.insert(data.end(), chunk, chunk + n);
    }
    return data;
}

void WriteAll(const std::string& name, std::span<const std::uint8_t> data)
{
    FileDescriptor file(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.Get() < 0)
        Fail(name, "write");
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = ::write(file.Get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            Fail(name, "write");
        done += static_cast<std::size_t>(n);
    }
    if (::close(file.Release()) != 0)
        Fail(name, "write");
}

}  // namespace HostFile
