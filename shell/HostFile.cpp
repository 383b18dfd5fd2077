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

// Where a name's symbolic links lead: the path the file is to have. A link
// whose target is missing leads to that target, which the write creates.
std::string LinkTarget(const std::string& name)
{
    namespace fs = std::filesystem;
    fs::path path = name;
    // As many links as the kernel follows in one path.
    for (int links = 0; links <= 40; ++links) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(path, error)))
            return path.string();
        const fs::path next = fs::read_symlink(path, error);
        if (error)
            Fail(name, "write", error.value());
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    Fail(name, "write", ELOOP);
}

std::string FolderOf(const std::string& path)
{
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
}

// Reading the umask sets it; it is put back at once, on the one thread.
mode_t Umask() noexcept
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// A new file in a folder, removed again unless it was renamed into place.
class TempFile {
public:
    explicit TempFile(const std::string& folder)
        : path_(folder + "/.orvanta-XXXXXX"), fd_(::mkostemp(path_.data(), O_CLOEXEC)), created_(fd_.Get() >= 0)
    {
    }
    ~TempFile()
    {
        if (created_ && !renamed_)
            ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int Fd() const noexcept { return fd_.Get(); }
    // False when the close reports a late write error.
    bool Close() noexcept { return ::close(fd_.Release()) == 0; }
    bool RenameTo(const std::string& target) noexcept
    {
        renamed_ = ::rename(path_.c_str(), target.c_str()) == 0;
        return renamed_;
    }

private:
    std::string path_;
    FileDescriptor fd_;
    bool created_;
    bool renamed_ = false;
};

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

void WriteAll(const std::string& name, std::span<const std::uint8_t> data, Readers readers)
{
    if (name.empty())
        Fail(name, "write", ENOENT);
    const std::string target = LinkTarget(name);
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            Fail(name, "write", NotRegular(st.st_mode));
    } else if (errno != ENOENT) {
        Fail(name, "write");
    }

    const std::string folder = FolderOf(target);
    TempFile temp(folder);
    if (temp.Fd() < 0)
        Fail(name, "write");
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = ::write(temp.Fd(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            Fail(name, "write");
        done += static_cast<std::size_t>(n);
    }
    const mode_t mode = (readers == Readers::Owner ? 0600 : 0644) & ~Umask();
    if (::fchmod(temp.Fd(), mode) != 0 || ::fsync(temp.Fd()) != 0 || !temp.Close())
        Fail(name, "write");
    if (!temp.RenameTo(target))
        Fail(name, "write");
    // The file is in place; the folder's flush only makes the rename last
    // through a crash sooner, and its failure changes nothing of that.
    const FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() >= 0)
        ::fsync(dir.Get());
}

}  // namespace HostFile
