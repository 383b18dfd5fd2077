// The simulated key killed with SIGKILL in the middle of a state write: the
// state file left behind loads and holds the state before the write or the
// state after it, never a mix, and the next start takes it up.
#include "SimProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <regex>

namespace {

using namespace simproc;
namespace fs = std::filesystem;
using testhost::Answer;
using testhost::Host;

constexpr int kPageWrites = 6;
// The user login's log entry, then one page after another.
constexpr int kWrites = 1 + kPageWrites;

bool Done(const Answer& a)
{
    return a.size >= 8 && a.status == 0 && a.macOk;
}

// Page i written private, with a length of its own, so that the memory map
// tells every state of the stream apart.
Bytes PageWrite(std::uint8_t page)
{
    Bytes data(150 + 40 * page, static_cast<std::uint8_t>(0xA0 + page));
    Bytes w = {page, 0x83, page, static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(data.size() >> 8)};
    w.insert(w.end(), data.begin(), data.end());
    return w;
}

// The host's stream of writes: a user login, then the pages. answered counts
// those the key reported done; the stream stops at the first that is not.
// after(k) runs once the k-th is done.
void WriteStream(Host& h, std::atomic<int>& answered, const std::function<void(int)>& after = {})
{
    auto done = [&] {
        int k = ++answered;
        if (after)
            after(k);
    };
    if (!Done(h.OpenSession()))
        return;
    Host::Auth auth = h.Authenticate();
    if (!Done(auth.answer) || !auth.certSignatureOk || !auth.deviceSignatureOk)
        return;
    if (!Done(h.Login("12345678")))
        return;
    done();
    for (std::uint8_t p = 0; p < kPageWrites; ++p) {
        if (!Done(h.Transact(74, PageWrite(p))))
            return;
        done();
    }
}

Bytes MemoryMap(Host& h)
{
    Answer a = h.Transact(18, {}, 256);
    return Done(a) ? a.data : Bytes{};
}

// The temporary files of the key's state writes, as mkstemp names them.
std::vector<std::string> Leftovers(const std::string& dir)
{
    static const std::regex temporary(R"(key\.state\.[A-Za-z0-9]{6})");
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir))
        if (std::regex_match(e.path().filename().string(), temporary))
            found.push_back(e.path().string());
    std::sort(found.begin(), found.end());
    return found;
}

// What shares the folder with the key: another key's state and temporary
// file, and names that only look like the key's temporary files.
const char* const kNeighbours[] = {"other.state", "other.state.a1B2c3", "key.state.bak", "key.state.1234567"};

bool WaitForLine(const std::string& log, const std::string& line, std::chrono::milliseconds limit = 10s)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (FileText(log).find(line) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class SimCrash : public ::testing::Test {
protected:
    // One provisioned key, and the stream of writes run on a copy of it
    // undisturbed: the file and the memory map after each write.
    static void SetUpTestSuite()
    {
        suite_ = std::make_unique<testkeys::TempDir>();
        start_ = *suite_ / "start.state";
        RunResult p = RunSim({"provision", "--state", start_, "--serial", "4242", "--pages", "16"}, *suite_);
        ASSERT_EQ(p.code, 0) << p.output;
        const std::string state = *suite_ / "key.state";
        fs::copy_file(start_, state);
        const std::string sock = *suite_ / "sim.sock";
        Child serve({"serve", "--state", state, "--socket", sock, "--quiet"}, *suite_ / "serve.log");
        Client c(sock);
        ASSERT_TRUE(c.Request(SimWire::PowerUp));
        Host h(Through(c));
        files_ = {FileText(state)};
        maps_ = {MemoryMap(h)};
        std::atomic<int> answered{0};
        std::vector<std::chrono::steady_clock::time_point> done;
        WriteStream(h, answered, [&](int) {
            done.push_back(std::chrono::steady_clock::now());
            files_.push_back(FileText(state));
            maps_.push_back(MemoryMap(h));
        });
        ASSERT_EQ(answered, kWrites);
        write_ = std::chrono::duration_cast<std::chrono::microseconds>(done.back() - done.front()) / (kWrites - 1);
        for (std::size_t i = 0; i < files_.size(); ++i) {
            ASSERT_NE(maps_[i], Bytes{}) << i;
            for (std::size_t j = 0; j < i; ++j) {
                ASSERT_NE(files_[i], files_[j]) << "writes " << j << " and " << i << " leave the same file";
                // The login changes no page.
                if (j > 0 || i > 1) {
                    ASSERT_NE(maps_[i], maps_[j]) << j << " " << i;
                }
            }
        }
        serve.Signal(SIGTERM);
        ASSERT_EQ(serve.Wait(), 0);
    }
    static void TearDownTestSuite() { suite_.reset(); }

    void SetUp() override
    {
        ASSERT_EQ(files_.size(), static_cast<std::size_t>(kWrites + 1)) << "the undisturbed stream failed";
        state = dir / "key.state";
        sock = dir / "sim.sock";
        log = dir / "serve.log";
    }

    // Which state of the stream the file holds: the number of writes in it,
    // or -1 for none of them.
    static int WritesIn(const std::string& text)
    {
        for (std::size_t i = 0; i < files_.size(); ++i)
            if (text == files_[i])
                return static_cast<int>(i);
        return -1;
    }

    // The key started again on the file it was killed on: it starts, removes
    // the temporary file it left and nothing else, a host sees the state of
    // that many writes, and its next write is kept.
    void ExpectRestartAfter(int writes)
    {
        ASSERT_NO_THROW(sim::LoadState(state));
        const auto leftovers = Leftovers(dir.Path());
        for (const char* name : kNeighbours)
            std::ofstream(dir / name) << name;

        Child serve({"serve", "--state", state, "--socket", sock, "--quiet"}, log);
        {
            Client c(sock);
            ASSERT_TRUE(c.Request(SimWire::PowerUp));
            Host h(Through(c));
            EXPECT_EQ(MemoryMap(h), maps_[writes]);
            ASSERT_EQ(h.OpenSession().status, 0);
            ASSERT_EQ(h.Authenticate().answer.status, 0);
            ASSERT_TRUE(Done(h.Login("12345678")));
            ASSERT_TRUE(Done(h.Transact(74, PageWrite(15))));
        }
        serve.Signal(SIGTERM);
        ASSERT_EQ(serve.Wait(), 0);
        const Bytes written = PageWrite(15);
        EXPECT_EQ(sim::LoadState(state).pages[15].data, Bytes(written.begin() + 5, written.end()));
        EXPECT_TRUE(Leftovers(dir.Path()).empty());
        const std::string said = FileText(log);
        for (const auto& l : leftovers)
            EXPECT_NE(said.find("orvanta-sim: removed " + l + ", left by a state write that did not end\n"),
                      std::string::npos)
                << said;
        for (const char* name : kNeighbours) {
            EXPECT_EQ(FileText(dir / name), name);
            fs::remove(dir / name);
        }
    }

    testkeys::TempDir dir;
    std::string state, sock, log;

    static std::unique_ptr<testkeys::TempDir> suite_;
    static std::string start_;
    static std::vector<std::string> files_;
    static std::vector<Bytes> maps_;
    // How long one page write of the stream takes, from answer to answer.
    static std::chrono::microseconds write_;
};

std::unique_ptr<testkeys::TempDir> SimCrash::suite_;
std::string SimCrash::start_;
std::vector<std::string> SimCrash::files_;
std::vector<Bytes> SimCrash::maps_;
std::chrono::microseconds SimCrash::write_{};

TEST_F(SimCrash, KilledAtEachStepOfAWriteLeavesTheOldStateOrTheNew)
{
    struct Case {
        int write;
        const char* step;
        int writesInFile;   // the old state (write - 1) or the new (write)
        bool wholeLeftover; // the temporary file holds all of the new state
        int signal = SIGKILL;
    };
    const Case cases[] = {
        {1, "part", 0, false}, {1, "whole", 0, true}, {1, "renamed", 1, false},
        {4, "part", 3, false}, {4, "whole", 3, true}, {4, "renamed", 4, false},
        // A held key stopped as the test environment stops a key ends there as abruptly.
        {4, "whole", 3, true, SIGTERM},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.write) + ":" + k.step);
        fs::remove(state);
        fs::remove(log);
        for (const auto& l : Leftovers(dir.Path()))
            fs::remove(l);
        fs::copy_file(start_, state);
        const std::string hold = std::to_string(k.write) + ":" + k.step;
        Child serve({"serve", "--state", state, "--socket", sock, "--quiet", "--hold-in-write", hold}, log);
        std::atomic<int> answered{0};
        std::thread host;
        {
            Client c(sock);
            ASSERT_TRUE(c.Request(SimWire::PowerUp));
            Host h(Through(c));
            host = std::thread([&] { WriteStream(h, answered); });
            const bool held =
                WaitForLine(log, "held in state write " + std::to_string(k.write) + " (" + k.step + ")");
            serve.Signal(k.signal);
            host.join();
            ASSERT_TRUE(held) << FileText(log);
        }
        const auto code = serve.Wait();
        if (k.signal == SIGKILL)
            EXPECT_EQ(serve.KilledBy(), SIGKILL);
        else
            EXPECT_EQ(code, 128 + k.signal);
        EXPECT_EQ(answered, k.write - 1);

        EXPECT_EQ(WritesIn(FileText(state)), k.writesInFile);
        const auto leftovers = Leftovers(dir.Path());
        if (k.writesInFile == k.write) {
            EXPECT_TRUE(leftovers.empty());
        } else {
            ASSERT_EQ(leftovers.size(), 1u);
            const std::string& next = files_[k.write];
            const std::string partial = FileText(leftovers[0]);
            if (k.wholeLeftover) {
                EXPECT_EQ(partial, next);
            } else {
                EXPECT_FALSE(partial.empty());
                EXPECT_LT(partial.size(), next.size());
                EXPECT_EQ(next.compare(0, partial.size(), partial), 0);
            }
            struct stat st {};
            ASSERT_EQ(::stat(leftovers[0].c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        ExpectRestartAfter(k.writesInFile);
    }
}

TEST_F(SimCrash, KilledAtRandomMomentsOfAStreamOfWrites)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Once a number of writes are answered, somewhere in the next one or just after it.
    std::uniform_int_distribution<int> after(0, kWrites - 1);
    std::uniform_int_distribution<long> delay(0, write_.count() * 3 / 2);
    for (int round = 0; round < 16; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove(state);
        fs::copy_file(start_, state);
        Child serve({"serve", "--state", state, "--socket", sock, "--quiet"}, log);
        std::atomic<int> answered{0};
        std::atomic<bool> ended{false};
        {
            Client c(sock);
            ASSERT_TRUE(c.Request(SimWire::PowerUp));
            Host h(Through(c));
            std::thread host([&] {
                WriteStream(h, answered);
                ended = true;
            });
            const int wait = after(random);
            while (answered < wait && !ended)
                std::this_thread::sleep_for(20us);
            std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
            serve.Signal(SIGKILL);
            host.join();
        }
        serve.Wait();
        const int before = answered;
        const int writes = WritesIn(FileText(state));
        // The write under way when it died is in the file whole or not at all.
        EXPECT_TRUE(writes == before || writes == before + 1)
            << writes << " writes in the file, " << before << " answered";
        if (writes < 0)
            continue;
        ExpectRestartAfter(writes);
    }
}

}  // namespace
