/*
 * Runs pieces of work in a second copy of the running program and times them there, over two pipes
 * that carry one text line each way per request. The parent's constructor spawns the copy with a
 * changed environment, and Run then writes a request and blocks until its answer line arrives. In
 * the child, ServePeer loops over those lines until its input ends, so closing the parent's write
 * stream is what stops it.
 */
#include "PeerProcess.h"

#include "device/sim/SimFd.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

extern char** environ;

namespace bench {

namespace {

std::string Errno(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Both ends close on exec; the child gets its own through dup2.
struct Pipe {
    Pipe()
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            throw std::runtime_error(Errno("pipe2"));
        readEnd.Reset(ends[0]);
        writeEnd.Reset(ends[1]);
    }
    sim::UniqueFd readEnd;
    sim::UniqueFd writeEnd;
};

struct SpawnActions {
    SpawnActions() { posix_spawn_file_actions_init(&a); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&a); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t a;
};

// The stream takes the descriptor over.
std::FILE* Stream(sim::UniqueFd& fd, const char* mode)
{
    std::FILE* f = fdopen(fd.Get(), mode);
    if (f == nullptr)
        throw std::runtime_error(Errno("fdopen"));
    fd.Release();
    return f;
}

} // namespace

int ServePeer(const PeerWorks& works)
{
    std::map<std::string, std::unique_ptr<PeerWork>> ready;
    char line[256];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        char name[128];
        long long count = 0;
        // The width 127 leaves room in name for the terminating null. %s stops at white space, so
        // a work's name cannot contain any.
        if (std::sscanf(line, "%127s %lld", name, &count) != 2 || count < 0) {
            std::printf("error malformed request\n");
            std::fflush(stdout);
            continue;
        }
        try {
            auto it = ready.find(name);
            if (it == ready.end()) {
                const auto make = works.find(name);
                if (make == works.end())
                    throw std::runtime_error(std::string("no work named ") + name);
                // The work is made before it is stored, so a constructor that throws leaves no
                // entry and the next request for that name tries again.
                it = ready.emplace(name, make->second()).first;
            }
            PeerWork& work = *it->second;
            const auto start = std::chrono::steady_clock::now();
            for (long long i = 0; i < count; ++i)
                work.Once();
            const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
            std::printf("ns %.0f\n", spent.count());
        } catch (const std::exception& e) {
            std::printf("error %s\n", e.what());
        }
        // Output to a pipe is fully buffered. Without this flush the parent would wait for the
        // answer while the child waits for the next request.
        std::fflush(stdout);
    }
    return 0;
}

PeerProcess::PeerProcess(const std::string& variable, const std::string& value) : setting_(variable + "=" + value)
{
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, setting_.c_str(), variable.size() + 1) != 0)
            env.push_back(*e);
    env.push_back(setting_.data());
    env.push_back(nullptr);

    Pipe in, out;
    SpawnActions actions;
    posix_spawn_file_actions_adddup2(&actions.a, in.readEnd.Get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions.a, out.writeEnd.Get(), STDOUT_FILENO);
    char self[] = "/proc/self/exe";
    std::string serve = PeerArgument;
    char* argv[] = {self, serve.data(), nullptr};
    if (const int rc = posix_spawn(&pid_, self, &actions.a, nullptr, argv, env.data()); rc != 0) {
        // posix_spawn returns its error number instead of setting errno, which Errno reads.
        errno = rc;
        throw std::runtime_error(Errno("cannot start the peer with " + setting_));
    }
    // The child is already running here, and a constructor that throws gets no destructor call, so
    // the child must be ended and reaped on this path.
    try {
        to_ = Stream(in.writeEnd, "w");
        from_ = Stream(out.readEnd, "r");
    } catch (...) {
        // At the end of its input the child ends.
        if (to_ != nullptr)
            std::fclose(to_);
        waitpid(pid_, nullptr, 0);
        throw;
    }
}

PeerProcess::~PeerProcess()
{
    // The child ends at the end of its input.
    std::fclose(to_);
    std::fclose(from_);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

double PeerProcess::Run(const std::string& work, std::int64_t count)
{
    char line[512];
    if (std::fprintf(to_, "%s %lld\n", work.c_str(), static_cast<long long>(count)) < 0 || std::fflush(to_) != 0 ||
        std::fgets(line, sizeof line, from_) == nullptr)
        throw std::runtime_error("the peer with " + setting_ + " is gone");
    double ns = 0;
    if (std::sscanf(line, "ns %lf", &ns) == 1)
        return ns;
    line[std::strcspn(line, "\n")] = '\0';
    throw std::runtime_error("the peer with " + setting_ + ": " + line);
}

} // namespace bench
