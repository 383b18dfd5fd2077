#include "tests/support/PrivateMounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace testenv {

namespace {

std::string Errno(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

bool WriteProcFile(const std::string& path, const std::string& text)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Creates the mount point /run/pcscd when the machine has none. Without the
// right to create it (not root), a private tmpfs over /run gives one; it is
// seen by this process and its children only.
void EnsureRunPcscd(bool root)
{
    struct stat st {};
    if (::stat("/run/pcscd", &st) == 0 && S_ISDIR(st.st_mode))
        return;
    if (::mkdir("/run/pcscd", 0755) == 0 || errno == EEXIST)
        return;
    if (root)
        throw EnvUnavailable(Errno("cannot create /run/pcscd"));
    if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        throw EnvUnavailable(Errno("no /run/pcscd and no private /run"));
    if (::mkdir("/run/pcscd", 0755) != 0)
        throw EnvUnavailable(Errno("cannot create /run/pcscd in the private /run"));
}

void Enter()
{
    bool root = ::geteuid() == 0;
    if (root) {
        if (::unshare(CLONE_NEWNS) != 0)
            throw EnvUnavailable(Errno("unshare(CLONE_NEWNS)"));
    } else {
        uid_t uid = ::geteuid();
        gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            throw EnvUnavailable(Errno("not root, and no user namespace (unshare(CLONE_NEWUSER|CLONE_NEWNS))") +
                                 "; run the end-to-end tests as root or allow unprivileged user namespaces");
        if (!WriteProcFile("/proc/self/setgroups", "deny") ||
            !WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
            !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
            throw EnvUnavailable(Errno("cannot map the user into the user namespace"));
    }
    // Nothing mounted from here on may reach the machine's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        throw EnvUnavailable(Errno("making / private"));
    EnsureRunPcscd(root);
    // Keep the private pcscd away from the machine's real readers: with an
    // empty driver folder it loads no USB driver, so it neither lists nor
    // claims a reader that the machine's own pcscd serves.
    struct stat st {};
    if (::stat("/usr/lib/pcsc/drivers", &st) == 0 && S_ISDIR(st.st_mode)) {
        char empty[] = "/tmp/orvanta-nodrivers.XXXXXX";
        if (::mkdtemp(empty) == nullptr)
            throw EnvUnavailable(Errno("mkdtemp"));
        int rc = ::mount(empty, "/usr/lib/pcsc/drivers", nullptr, MS_BIND, nullptr);
        int err = errno;
        // The mount keeps the empty folder alive; its name can go.
        ::rmdir(empty);
        if (rc != 0) {
            errno = err;
            throw EnvUnavailable(Errno("hiding /usr/lib/pcsc/drivers"));
        }
    }
    // The client library would follow this name to another daemon's socket.
    ::unsetenv("PCSCLITE_CSOCK_NAME");
}

}  // namespace

void EnterPrivateMounts()
{
    static bool entered = false;
    static std::string failure;
    if (entered)
        return;
    if (!failure.empty())
        throw EnvUnavailable(failure);
    try {
        Enter();
        entered = true;
    } catch (const EnvUnavailable& e) {
        failure = e.what();
        throw;
    }
}

TempDir::TempDir(const std::string& tag)
{
    // Short, fixed base: socket paths inside must fit sun_path (108 bytes).
    std::string tmpl = "/tmp/" + tag + ".XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error(Errno("mkdtemp " + tmpl));
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

BindMount::BindMount(const std::string& source, const std::string& target, bool readOnly) : target_(target)
{
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error(Errno("bind mount of " + source + " over " + target));
    // A bind mount takes its flags only when it is mounted again.
    if (readOnly && ::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        const std::string error = Errno("read-only bind mount over " + target);
        ::umount2(target.c_str(), MNT_DETACH);
        throw std::runtime_error(error);
    }
}

BindMount::~BindMount()
{
    ::umount2(target_.c_str(), MNT_DETACH);
}

TmpfsMount::TmpfsMount(const std::string& target, std::size_t bytes) : target_(target)
{
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        throw std::runtime_error(Errno("tmpfs over " + target));
}

TmpfsMount::~TmpfsMount()
{
    ::umount2(target_.c_str(), MNT_DETACH);
}

}  // namespace testenv
