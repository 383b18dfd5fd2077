#include "tests/support/PcscdEnv.h"

#include "tests/support/FileText.h"
#include "tests/support/Hex.h"
#include "tests/support/Paths.h"
#include "tests/support/PcscClient.h"

#include <winscard.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testenv {

namespace fs = std::filesystem;

// Held through unique_ptr in readers_, so a Reader& stays valid when the vector grows. The index
// into readers_ is the handle tests use.
struct PcscdEnv::Reader {
    std::string name;
    bool hasKey = false;
    SimKey key;
    // Set after the first successful provisioning, so that later starts keep the key's state file
    // rather than make a new one.
    bool provisioned = false;
    std::string dir;
    // Empty unless the running pcscd has listed this reader. The waits for a card state are
    // skipped while it is empty.
    std::string listedName;
    ChildProcess sim;
};

namespace {

// Keeps the end of a long text, where the reason for a failure usually stands. Of 5000 characters,
// the last 3000 are returned behind "...".
std::string Tail(const std::string& text, std::size_t n = 3000)
{
    return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// pcscd lists a reader.conf reader as its FRIENDLYNAME plus " NN 00".
bool IsListedAs(const std::string& listed, const std::string& declared)
{
    // The suffix is six characters: blank, two digits, blank, two digits. For the declared name
    // "A", "A 00 00" has size 7 with blanks at 1 and 4. The size test comes first and keeps both
    // index accesses in range.
    return listed.size() == declared.size() + 6 && listed.compare(0, declared.size(), declared) == 0 &&
           listed[declared.size()] == ' ' && listed[declared.size() + 3] == ' ';
}

bool StateIs(DWORD state, bool present)
{
    // Client::State gives 0 when the query fails. Such a state proves neither a card nor its
    // absence, so both questions get false and the pollers go on waiting.
    if (state == 0 || (state & (SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE)))
        return false;
    return present ? (state & SCARD_STATE_PRESENT) != 0 : (state & SCARD_STATE_EMPTY) != 0;
}

}  // namespace

std::string PcscdEnv::Prefixed(const std::string& suffix)
{
    return std::string(kReaderPrefix) + " " + suffix;
}

PcscdEnv::PcscdEnv() : dir_("orvanta-e2e")
{
    // By now namespace_ and dir_ are constructed, as members are built in declaration order. The
    // bind mount therefore lands in the private namespace, and what pcscd puts into /run/pcscd
    // ends up in runDir_.
    runDir_ = dir_.Path() + "/run";
    fs::create_directory(runDir_);
    runMount_ = std::make_unique<BindMount>(runDir_, "/run/pcscd");
}

PcscdEnv::~PcscdEnv()
{
    // pcscd first: it holds connections to the simulators.
    pcscd_.Stop();
    for (auto& r : readers_)
        r->sim.Stop();
    // Unmounted before dir_ is destroyed, since that removes the folder the mount shows.
    runMount_.reset();
}

std::size_t PcscdEnv::AddReader(const std::string& name)
{
    auto r = std::make_unique<Reader>();
    r->name = name;
    // The size before push_back is the index this reader is about to get, so reader 0 has folder
    // r0. The short name also helps the socket path fit sun_path.
    r->dir = Dir() + "/r" + std::to_string(readers_.size());
    fs::create_directory(r->dir);
    readers_.push_back(std::move(r));
    return readers_.size() - 1;
}

std::size_t PcscdEnv::AddKey(const std::string& name, SimKey key)
{
    std::size_t i = AddReader(name);
    readers_[i]->hasKey = true;
    readers_[i]->key = std::move(key);
    return i;
}

PcscdEnv::Reader& PcscdEnv::At(std::size_t index)
{
    if (index >= readers_.size())
        throw std::out_of_range("no reader " + std::to_string(index));
    return *readers_[index];
}

const PcscdEnv::Reader& PcscdEnv::At(std::size_t index) const
{
    if (index >= readers_.size())
        throw std::out_of_range("no reader " + std::to_string(index));
    return *readers_[index];
}

std::string PcscdEnv::ReaderDir(std::size_t index) const { return At(index).dir; }
std::string PcscdEnv::SocketPath(std::size_t index) const { return At(index).dir + "/sim.sock"; }
std::string PcscdEnv::StateFile(std::size_t index) const { return At(index).dir + "/key.state"; }
const std::string& PcscdEnv::DeclaredName(std::size_t index) const { return At(index).name; }

std::string PcscdEnv::ReaderName(std::size_t index) const
{
    const Reader& r = At(index);
    if (r.listedName.empty())
        throw std::logic_error("reader " + r.name + " not listed by pcscd yet");
    return r.listedName;
}

std::string PcscdEnv::SimLog(std::size_t index) const
{
    return FileText(At(index).dir + "/sim.log");
}

// Simulators come before pcscd, because WaitReady derives the card state it expects from whether a
// reader's socket listens. Calling this again starts only what is not running; with pcscd already
// up, StartSim itself waits for the card.
void PcscdEnv::Start()
{
    for (std::size_t i = 0; i < readers_.size(); ++i) {
        if (!readers_[i]->hasKey)
            continue;
        if (!readers_[i]->provisioned)
            Provision(i);
        if (!SimRunning(i))
            StartSim(i);
    }
    if (!PcscdRunning())
        StartPcscd();
}

void PcscdEnv::Provision(std::size_t index)
{
    Reader& r = At(index);
    if (!r.hasKey)
        throw std::logic_error("reader " + r.name + " has no key");
    fs::remove(StateFile(index));
    std::vector<std::string> argv = {SimBinary(), "provision", "--state", StateFile(index), "--serial",
                                     std::to_string(r.key.serial)};
    argv.insert(argv.end(), r.key.provision.begin(), r.key.provision.end());
    RunResult res = Run(argv, 30s);
    if (!res.status.Success())
        throw std::runtime_error(Describe(argv) + " ended with " + res.status.ToString() + ":\n" + res.out + res.err);
    r.provisioned = true;
}

void PcscdEnv::Provision(std::size_t index, SimKey key)
{
    // Replaces the serve switches along with the provisioning options. It does not turn a reader
    // from AddReader into one with a key: hasKey stays false and the call below throws.
    At(index).key = std::move(key);
    Provision(index);
}

bool PcscdEnv::Listening(const std::string& socketPath) const
{
    // Looked up in the kernel's table rather than by connecting: a simulator
    // serves one connection at a time, and a probe would queue behind the
    // driver's.
    std::ifstream in("/proc/net/unix");
    std::string line;
    // The first line of the table holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string num, refs, proto, flags, type, st, inode, path;
        // The path is the last column and is absent for unnamed sockets, so extraction fails for
        // those and they are passed over.
        if (!(fields >> num >> refs >> proto >> flags >> type >> st >> inode >> path))
            continue;
        // __SO_ACCEPTCON: a listening socket.
        if (path == socketPath && (std::stoul(flags, nullptr, 16) & 0x10000) != 0)
            return true;
    }
    return false;
}

void PcscdEnv::StartSim(std::size_t index, std::optional<std::vector<std::string>> serve)
{
    Reader& r = At(index);
    if (!r.hasKey)
        throw std::logic_error("reader " + r.name + " has no key");
    if (serve)
        r.key.serve = *serve;
    if (!r.provisioned)
        Provision(index);
    r.sim.Stop();
    // A key that left by itself (pulled) may still be present to pcscd,
    // which polls: the new card must come after the old one's removal, or
    // pcscd keeps the old card's state and the next connection fails.
    if (PcscdRunning() && !r.listedName.empty() && !WaitCard(index, false))
        throw std::runtime_error("pcscd does not see the card leave " + r.listedName + "\n" + Tail(PcscdLog()));
    ChildProcess::Options o;
    o.argv = {SimBinary(), "serve", "--state", StateFile(index), "--socket", SocketPath(index)};
    o.argv.insert(o.argv.end(), r.key.serve.begin(), r.key.serve.end());
    o.logFile = r.dir + "/sim.log";
    r.sim = ChildProcess(o);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!Listening(SocketPath(index))) {
        if (!r.sim.Running())
            throw std::runtime_error(Describe(o.argv) + " ended with " + r.sim.Status()->ToString() + ":\n" +
                                     Tail(SimLog(index)));
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error(Describe(o.argv) + " does not listen on its socket:\n" + Tail(SimLog(index)));
        std::this_thread::sleep_for(5ms);
    }
    if (PcscdRunning() && !r.listedName.empty() && !WaitCard(index, true))
        throw std::runtime_error("pcscd does not see the card in " + r.listedName + "\n" + Tail(PcscdLog()));
}

void PcscdEnv::StopSim(std::size_t index, bool waitRemoved)
{
    Reader& r = At(index);
    if (!r.hasKey)
        throw std::logic_error("reader " + r.name + " has no key");
    r.sim.Stop();
    // A simulator that had to be killed leaves its socket behind; a stale
    // socket refuses connections, but a new simulator needs the name.
    ::unlink(SocketPath(index).c_str());
    if (waitRemoved && PcscdRunning() && !r.listedName.empty() && !WaitCard(index, false))
        throw std::runtime_error("pcscd still sees a card in " + r.listedName + "\n" + Tail(PcscdLog()));
}

void PcscdEnv::KillSim(std::size_t index, bool waitRemoved)
{
    Reader& r = At(index);
    if (!r.hasKey)
        throw std::logic_error("reader " + r.name + " has no key");
    r.sim.Signal(SIGKILL);
    // Waiting for the process to end makes sure its socket no longer listens before pcscd is asked
    // about the card.
    if (!r.sim.Wait(10s))
        throw std::runtime_error("the simulator of " + r.name + " does not end on SIGKILL");
    if (waitRemoved && PcscdRunning() && !r.listedName.empty() && !WaitCard(index, false))
        throw std::runtime_error("pcscd still sees a card in " + r.listedName + "\n" + Tail(PcscdLog()));
}

bool PcscdEnv::SimRunning(std::size_t index)
{
    return At(index).sim.Running();
}

void PcscdEnv::WriteConfig() const
{
    std::ofstream conf(Dir() + "/reader.conf");
    for (const auto& r : readers_) {
        // The name is written between quotes below, so a quote inside it would end the
        // FRIENDLYNAME value early.
        if (r->name.find('"') != std::string::npos)
            throw std::invalid_argument("reader name with a quote: " + r->name);
        conf << "FRIENDLYNAME \"" << r->name << "\"\n"
             << "DEVICENAME " << r->dir << "\n"
             << "LIBPATH " << DriverLibrary() << "\n"
             << "CHANNELID 0\n\n";
    }
    if (!conf)
        throw std::runtime_error("cannot write " + Dir() + "/reader.conf");
}

void PcscdEnv::StartPcscd()
{
    if (PcscdRunning())
        return;
    // Files of a pcscd that did not end cleanly would make the next refuse to start.
    for (const auto& e : fs::directory_iterator(runDir_))
        fs::remove_all(e.path());
    WriteConfig();
    ChildProcess::Options o;
    o.argv = {PcscdBinary(), "--foreground", "--info", "--config", Dir() + "/reader.conf"};
    if (apduLog_)
        o.argv.push_back("--apdu");
    // Nothing from the test's own environment may rename readers or hand
    // pcscd a socket of someone else's.
    o.env.unset = {"PCSCLITE_FILTER_IGNORE_READER_NAMES", "PCSCLITE_FILTER_EXTEND_READER_NAMES", "LISTEN_FDS",
                   "LISTEN_PID", "LISTEN_FDNAMES", "PCSCLITE_CSOCK_NAME"};
    o.logFile = Dir() + "/pcscd.log";
    for (auto& r : readers_)
        r->listedName.clear();
    pcscd_ = ChildProcess(o);
    WaitReady(15s);
}

// Polls until each declared reader is listed and in its expected card state. "missing" names the
// first condition not met: empty means ready, and on timeout it goes into the message.
void PcscdEnv::WaitReady(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string missing;
    for (;;) {
        if (!pcscd_.Running())
            throw std::runtime_error("pcscd ended with " + pcscd_.Status()->ToString() + ":\n" + Tail(PcscdLog()));
        missing.clear();
        // A new context each round, as establishing one fails until pcscd answers.
        Client ctx;
        if (ctx.rc != SCARD_S_SUCCESS) {
            missing = "pcscd not answering";
        } else {
            auto listed = ctx.Readers();
            for (std::size_t i = 0; i < readers_.size() && missing.empty(); ++i) {
                Reader& r = *readers_[i];
                r.listedName.clear();
                // The last match is kept, so declared names have to differ for each reader to get
                // its own listed name.
                for (const auto& l : listed)
                    if (IsListedAs(l, r.name))
                        r.listedName = l;
                // The expected state comes from the socket, not from hasKey: a reader with a
                // listening socket must show a card, whoever serves it, and one without must show
                // empty.
                if (r.listedName.empty())
                    missing = "reader " + r.name + " not listed";
                else if (!StateIs(ctx.State(r.listedName), Listening(SocketPath(i))))
                    missing = "reader " + r.listedName + " not in its card state yet";
            }
        }
        if (missing.empty())
            return;
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("pcscd not ready: " + missing + "\n" + Tail(PcscdLog()));
        std::this_thread::sleep_for(20ms);
    }
}

void PcscdEnv::StopPcscd()
{
    pcscd_.Stop();
    // With the names gone, ReaderName throws and StartSim and StopSim do not wait for a pcscd that
    // is down.
    for (auto& r : readers_)
        r->listedName.clear();
}

void PcscdEnv::RestartPcscd()
{
    StopPcscd();
    StartPcscd();
}

bool PcscdEnv::PcscdRunning()
{
    return pcscd_.Running();
}

// Returns false on timeout instead of throwing, and at once for a reader not listed. The state is
// asked at least once, even with a timeout of zero.
bool PcscdEnv::WaitCard(std::size_t index, bool present, std::chrono::milliseconds timeout)
{
    const Reader& r = At(index);
    if (r.listedName.empty())
        return false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            // The inner block releases this context before the pause, so none is held while
            // sleeping.
            Client ctx;
            if (ctx.rc == SCARD_S_SUCCESS && StateIs(ctx.State(r.listedName), present))
                return true;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

std::string PcscdEnv::PcscdLog() const
{
    return FileText(Dir() + "/pcscd.log");
}

std::size_t PcscdEnv::LogMark() const
{
    std::error_code ec;
    auto n = fs::file_size(Dir() + "/pcscd.log", ec);
    // No log file yet counts as length 0, so a mark taken before the first start covers the whole
    // log.
    return ec ? 0 : static_cast<std::size_t>(n);
}

std::vector<LoggedApdu> PcscdEnv::Apdus(std::size_t fromMark) const
{
    std::string log = PcscdLog();
    // A mark at or past the end yields no exchanges; substr would throw for one past it.
    return ParseApduLog(fromMark < log.size() ? log.substr(fromMark) : std::string());
}

namespace {

// The bytes at the start of a log line's text, up to the first word that is
// no byte.
Bytes ParseHexBytes(const std::string& text)
{
    Bytes out;
    std::istringstream in(text);
    std::string tok;
    while (in >> tok) {
        if (tok.size() != 2 || !std::isxdigit(static_cast<unsigned char>(tok[0])) ||
            !std::isxdigit(static_cast<unsigned char>(tok[1])))
            break;
        out.push_back(Hex(tok)[0]);
    }
    return out;
}

}  // namespace

std::vector<LoggedApdu> ParseApduLog(const std::string& log)
{
    // pcscd writes "APDU: <hex bytes>" before an exchange and "SW: <hex
    // bytes>" (the whole answer) after a successful one.
    std::vector<LoggedApdu> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        // Searched for anywhere in the line, so text before the marker does no harm.
        auto a = line.find("APDU: ");
        auto s = line.find("SW: ");
        if (a != std::string::npos) {
            // Starts unanswered and stays so if another command follows first. The offset 6 skips
            // "APDU: ", as 4 skips "SW: " below. "APDU: 00 A4 04 00" followed by "SW: 90 00"
            // becomes one entry with four command bytes and two answer bytes.
            out.push_back({ParseHexBytes(line.substr(a + 6)), {}, false});
        } else if (s != std::string::npos && !out.empty() && !out.back().answered) {
            out.back().answer = ParseHexBytes(line.substr(s + 4));
            out.back().answered = true;
        }
    }
    return out;
}

}  // namespace testenv
