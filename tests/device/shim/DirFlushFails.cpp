// Preloaded into orvanta-sim by the tests: the N-th flush of a directory
// (N from DIR_FLUSH_FAILS, counted from 1) fails with EIO, as on a failing
// disk; every other flush goes through.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

extern "C" int fsync(int fd)
{
    static const char* const failing = std::getenv("DIR_FLUSH_FAILS");
    static unsigned long directories = 0;
    struct stat st {};
    const bool directory = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    if (failing && directory && ++directories == std::strtoul(failing, nullptr, 10)) {
        errno = EIO;
        return -1;
    }
    using Fsync = int (*)(int);
    static const auto real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd);
}
