// A mount namespace of the test process's own, so that the pcscd a test
// starts, and every program the test runs, use a /run/pcscd that nothing
// else on the machine sees.
#pragma once

#include <cstddef>
#include <exception>
#include <string>

namespace testenv {

// Thrown when this machine cannot give the test a private namespace; the
// test then skips with the message (see Skip.h).
class EnvUnavailable : public std::exception {
public:
    explicit EnvUnavailable(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Moves the calling thread, and with it every process and thread it starts
// from then on, into a private mount namespace: once per process, on the
// first call; later calls return at once. As root a mount namespace alone;
// otherwise a user namespace with it, which needs a process that has not
// started any thread yet. Throws EnvUnavailable when neither works.
void EnterPrivateMounts();

// A temporary directory, removed with its contents on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& tag);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const noexcept { return path_; }

private:
    std::string path_;
};

// A bind mount of a directory over another, read-only if asked (for root
// too), undone on destruction.
class BindMount {
public:
    BindMount(const std::string& source, const std::string& target, bool readOnly = false);
    ~BindMount();
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;

private:
    std::string target_;
};

// A tmpfs of the given size over a directory, so that writing into it runs
// out of space; undone on destruction.
class TmpfsMount {
public:
    TmpfsMount(const std::string& target, std::size_t bytes);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

private:
    std::string target_;
};

}  // namespace testenv
