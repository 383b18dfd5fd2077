#include "device/sim/SimState.h"

#include "device/sim/SimFd.h"
#include "device/sim/SimProtocol.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace sim {

using nlohmann::json;

std::array<std::uint8_t, 4> Page::Header() const
{
    std::array<std::uint8_t, 4> h{};
    h[0] = static_cast<std::uint8_t>((type << 4) | (access & 0x0F));
    h[1] = link;
    PutLe16(h.data() + 2, static_cast<std::uint16_t>(data.size()));
    return h;
}

std::array<std::uint8_t, 16> LogEntry::Encode() const
{
    std::array<std::uint8_t, 16> e{};
    PutLe32(&e[0], number);
    PutLe32(&e[4], time);
    e[8] = opcode;
    e[9] = page;
    e[10] = aux;
    e[11] = parameter;
    PutLe32(&e[12], keyId);
    return e;
}

Bytes InfoRecord(const KeyState& s)
{
    Bytes r(32, 0);
    PutLe32(&r[0], s.serial);
    PutLe32(&r[4], s.model);
    r[8] = s.firmwareMajor;
    r[9] = s.memorySize;
    r[10] = s.loginLimit;
    r[11] = s.usedLogins;
    PutLe16(&r[12], s.maxSessions);
    PutLe16(&r[14], s.infoHalf14);
    PutLe32(&r[16], s.selfTest);
    PutLe32(&r[20], s.infoWord20);
    PutLe16(&r[24], s.infoHalf24);
    PutLe16(&r[26], s.infoHalf26);
    PutLe16(&r[28], s.infoHalf28);
    PutLe16(&r[30], s.infoBits30);
    return r;
}

Bytes MakeAtr(std::uint8_t major, std::uint8_t minor, std::uint32_t serial)
{
    // TS, T0 (TD1 follows, 15 historical bytes), TD1 (TA2 follows, T=1),
    // TA2 (specific mode, T=1).
    Bytes atr = {0x3B, 0x8F, 0x11, 0x81, 0x00, 'Z', 'U', 'T', 'A'};
    atr.push_back(static_cast<std::uint8_t>('0' + major));
    atr.push_back('.');
    atr.push_back(static_cast<std::uint8_t>('0' + minor));
    std::uint32_t rest = serial % 10000000u;
    std::uint8_t digits[7];
    for (int i = 6; i >= 0; --i) {
        digits[i] = static_cast<std::uint8_t>('0' + rest % 10);
        rest /= 10;
    }
    atr.insert(atr.end(), digits, digits + 7);
    std::uint8_t tck = 0;
    for (std::size_t i = 1; i < atr.size(); ++i)
        tck ^= atr[i];
    atr.push_back(tck);
    return atr;
}

Bytes AtrOf(const KeyState& s)
{
    return s.atr.empty() ? MakeAtr(s.firmwareMajor, s.firmwareMinor, s.serial) : s.atr;
}

std::uint8_t HostMinorFromAtr(ByteView atr)
{
    static const std::uint8_t head[] = {0x3B, 0x8F, 0x11, 0x81, 0x00, 'Z', 'U', 'T', 'A'};
    if (atr.size() != 20 || !std::equal(std::begin(head), std::end(head), atr.begin()))
        return 0;
    return static_cast<std::uint8_t>(atr[11] - 0x30);
}

namespace {

// Wipes the text of the secret members before the document goes.
void WipeSecrets(json& j) noexcept
{
    try {
        auto wipe = [](json& v) {
            if (v.is_string()) {
                auto& s = v.get_ref<std::string&>();
                Wipe(s.data(), s.size());
            }
        };
        for (const char* role : {"user", "so"}) {
            if (j.contains(role) && j[role].is_object()) {
                if (j[role].contains("k1"))
                    wipe(j[role]["k1"]);
                if (j[role].contains("k2"))
                    wipe(j[role]["k2"]);
            }
        }
        if (j.contains("device") && j["device"].is_object() && j["device"].contains("privateKey"))
            wipe(j["device"]["privateKey"]);
    } catch (...) {
    }
}

struct WipedJson {
    json j;
    WipedJson() = default;
    WipedJson(const WipedJson&) = delete;
    WipedJson& operator=(const WipedJson&) = delete;
    ~WipedJson() { WipeSecrets(j); }
};

struct WipedString {
    std::string s;
    WipedString() = default;
    WipedString(const WipedString&) = delete;
    WipedString& operator=(const WipedString&) = delete;
    ~WipedString() { Wipe(s.data(), s.size()); }
};

template <class T>
T Number(const json& j, const char* key, std::uint64_t max)
{
    if (!j.contains(key))
        throw StateError(std::string("missing field \"") + key + "\"");
    const json& v = j.at(key);
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max)
        throw StateError(std::string("field \"") + key + "\" out of range");
    return static_cast<T>(v.get<std::uint64_t>());
}

Secret SecretField(const json& j, const char* key, std::size_t size)
{
    if (!j.contains(key) || !j.at(key).is_string())
        throw StateError(std::string("missing field \"") + key + "\"");
    Secret v = SecretFromHex(j.at(key).get_ref<const std::string&>());
    if (v.size() != size)
        throw StateError(std::string("field \"") + key + "\" of the wrong length");
    return v;
}

Bytes HexField(const json& j, const char* key)
{
    if (!j.contains(key) || !j.at(key).is_string())
        throw StateError(std::string("missing field \"") + key + "\"");
    return FromHex(j.at(key).get<std::string>());
}

RoleKeys Role(const json& j, const char* key)
{
    if (!j.contains(key) || !j.at(key).is_object())
        throw StateError(std::string("missing field \"") + key + "\"");
    const json& r = j.at(key);
    return RoleKeys{SecretField(r, "k1", 16), SecretField(r, "k2", 16)};
}

json LogToJson(const std::vector<LogEntry>& log)
{
    json entries = json::array();
    for (const LogEntry& e : log)
        entries.push_back({{"number", e.number},
                           {"time", e.time},
                           {"opcode", e.opcode},
                           {"page", e.page},
                           {"aux", e.aux},
                           {"parameter", e.parameter},
                           {"keyId", e.keyId}});
    return entries;
}

// A file written before the key kept a log has none.
std::vector<LogEntry> LogFromJson(const json& j)
{
    std::vector<LogEntry> log;
    if (!j.contains("log"))
        return log;
    const json& entries = j.at("log");
    if (!entries.is_array())
        throw StateError("field \"log\" is not an array");
    log.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const json& ej = entries[i];
        try {
            if (!ej.is_object())
                throw StateError("not an object");
            LogEntry e;
            e.number = Number<std::uint32_t>(ej, "number", 0xFFFFFFFFu);
            e.time = Number<std::uint32_t>(ej, "time", 0xFFFFFFFFu);
            e.opcode = Number<std::uint8_t>(ej, "opcode", 255);
            e.page = Number<std::uint8_t>(ej, "page", 255);
            e.aux = Number<std::uint8_t>(ej, "aux", 255);
            e.parameter = Number<std::uint8_t>(ej, "parameter", 255);
            e.keyId = Number<std::uint32_t>(ej, "keyId", 0xFFFFFFFFu);
            log.push_back(e);
        } catch (const StateError& err) {
            throw StateError("log entry " + std::to_string(i) + ": " + err.what());
        }
    }
    return log;
}

}  // namespace

std::string StateToText(const KeyState& s)
{
    WipedJson doc;
    json& j = doc.j;
    j["format"] = "orvanta-sim state";
    j["version"] = 1;
    j["serial"] = s.serial;
    j["model"] = s.model;
    j["firmwareMajor"] = s.firmwareMajor;
    j["firmwareMinor"] = s.firmwareMinor;
    j["memorySize"] = s.memorySize;
    j["maxSessions"] = s.maxSessions;
    j["selfTest"] = s.selfTest;
    j["loginLimit"] = s.loginLimit;
    j["usedLogins"] = s.usedLogins;
    j["infoHalf14"] = s.infoHalf14;
    j["infoWord20"] = s.infoWord20;
    j["infoHalf24"] = s.infoHalf24;
    j["infoHalf26"] = s.infoHalf26;
    j["infoHalf28"] = s.infoHalf28;
    j["infoBits30"] = s.infoBits30;
    j["atr"] = ToHex(s.atr);
    j["user"] = {{"k1", ToHex(s.user.k1)}, {"k2", ToHex(s.user.k2)}};
    j["so"] = {{"k1", ToHex(s.so.k1)}, {"k2", ToHex(s.so.k2)}};
    j["device"] = {{"privateKey", ToHex(s.devicePrivateKey)}, {"certificate", ToHex(s.certificate)}};
    json pages = json::array();
    for (const Page& p : s.pages)
        pages.push_back({{"access", p.access}, {"type", p.type}, {"link", p.link}, {"data", ToHex(p.data)}});
    j["pages"] = std::move(pages);
    j["log"] = LogToJson(s.log);
    return j.dump(2) + "\n";
}

KeyState StateFromText(const std::string& text, const std::string& name)
{
    try {
        WipedJson doc;
        doc.j = json::parse(text);
        const json& j = doc.j;
        // The version read as an integer only: a fractional or huge number
        // converted to int is undefined.
        if (!j.is_object() || j.value("format", "") != "orvanta-sim state" || !j.contains("version") ||
            !j["version"].is_number_unsigned() || j["version"].get<std::uint64_t>() != 1)
            throw StateError("not a state file of this simulator");
        KeyState s;
        s.serial = Number<std::uint32_t>(j, "serial", 0xFFFFFFFFu);
        s.model = Number<std::uint32_t>(j, "model", 0xFFFFFFFFu);
        s.firmwareMajor = Number<std::uint8_t>(j, "firmwareMajor", 255);
        s.firmwareMinor = Number<std::uint8_t>(j, "firmwareMinor", 255);
        s.memorySize = Number<std::uint8_t>(j, "memorySize", 255);
        s.maxSessions = Number<std::uint16_t>(j, "maxSessions", 0xFFFF);
        s.selfTest = Number<std::uint32_t>(j, "selfTest", 0xFFFFFFFFu);
        s.loginLimit = Number<std::uint8_t>(j, "loginLimit", 255);
        s.usedLogins = Number<std::uint8_t>(j, "usedLogins", 255);
        s.infoHalf14 = Number<std::uint16_t>(j, "infoHalf14", 0xFFFF);
        s.infoWord20 = Number<std::uint32_t>(j, "infoWord20", 0xFFFFFFFFu);
        s.infoHalf24 = Number<std::uint16_t>(j, "infoHalf24", 0xFFFF);
        s.infoHalf26 = Number<std::uint16_t>(j, "infoHalf26", 0xFFFF);
        s.infoHalf28 = Number<std::uint16_t>(j, "infoHalf28", 0xFFFF);
        s.infoBits30 = Number<std::uint16_t>(j, "infoBits30", 0xFFFF);
        s.atr = HexField(j, "atr");
        if (s.atr.size() > 33)
            throw StateError("ATR longer than 33 bytes");
        s.user = Role(j, "user");
        s.so = Role(j, "so");
        if (!j.contains("device") || !j.at("device").is_object())
            throw StateError("missing field \"device\"");
        s.devicePrivateKey = SecretField(j.at("device"), "privateKey", 32);
        s.certificate = HexField(j.at("device"), "certificate");
        if (s.certificate.size() != kCertSize)
            throw StateError("field \"certificate\" of the wrong length");
        if (!j.contains("pages") || !j.at("pages").is_array())
            throw StateError("missing field \"pages\"");
        if (j.at("pages").size() > kMaxPages)
            throw StateError("more than 255 pages");
        for (const json& pj : j.at("pages")) {
            if (!pj.is_object())
                throw StateError("a page is not an object");
            Page p;
            p.access = Number<std::uint8_t>(pj, "access", 15);
            p.type = Number<std::uint8_t>(pj, "type", 15);
            p.link = Number<std::uint8_t>(pj, "link", 255);
            p.data = HexField(pj, "data");
            if (p.data.size() > kPageDataMax)
                throw StateError("page data longer than 2040 bytes");
            s.pages.push_back(std::move(p));
        }
        s.log = LogFromJson(j);
        return s;
    } catch (const StateError& e) {
        throw StateError(name + ": " + e.what());
    } catch (const json::parse_error& e) {
        // Only the position: the parser's own message quotes the text, which
        // may be a secret.
        throw StateError(name + ": not a valid state file (syntax error at byte " + std::to_string(e.byte) + ")");
    } catch (const std::exception& e) {
        throw StateError(name + ": not a valid state file (" + e.what() + ")");
    }
}

KeyState LoadState(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw StateError(path + ": cannot open the state file (" + std::strerror(errno) + ")");
    WipedString text;
    std::ostringstream buf;
    buf << in.rdbuf();
    text.s = buf.str();
    {
        // The stream's own copy holds secrets too.
        std::string drained = std::move(buf).str();
        Wipe(drained.data(), drained.size());
    }
    return StateFromText(text.s, path);
}

void SaveState(const std::string& path, const KeyState& s)
{
    namespace fs = std::filesystem;
    WipedString text;
    text.s = StateToText(s);

    fs::path target(path);
    fs::path dir = target.parent_path();
    if (dir.empty())
        dir = ".";
    std::string tmpl = (dir / (target.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    auto fail = [&](const std::string& what) {
        int err = errno;
        throw StateError(path + ": " + what + " (" + std::strerror(err) + ")");
    };

    // mkstemp makes the file readable by its owner only.
    UniqueFd fd(::mkstemp(name.data()));
    if (!fd)
        fail("cannot create a temporary state file");
    std::string tmp(name.data());
    struct Unlinker {
        std::string path;
        bool armed = true;
        ~Unlinker()
        {
            if (armed)
                ::unlink(path.c_str());
        }
    } cleanup{tmp};

    const char* p = text.s.data();
    std::size_t left = text.s.size();
    while (left > 0) {
        ssize_t n = ::write(fd.Get(), p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("cannot write the state file");
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd.Get()) != 0)
        fail("cannot flush the state file");
    if (!fd.Close())
        fail("cannot close the state file");
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        fail("cannot replace the state file");
    cleanup.armed = false;
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd || ::fsync(dirFd.Get()) != 0)
        fail("cannot flush the directory of the state file");
}

}  // namespace sim
