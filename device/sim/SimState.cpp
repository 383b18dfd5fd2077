/*
 * Encodes the key's state into the byte records a host reads and keeps it between runs as a JSON
 * text file. Loading runs from LoadState through StateFromText, where Fields checks each member's
 * type and range before converting it, and a failure ends in a StateError that names the file.
 * Saving runs from StateToText to SaveState, which writes a temporary file beside the target,
 * flushes it and renames it over the old one, so that the path holds either the old state or the
 * new. RemoveLeftovers clears the temporaries of writes that were cut short and loads each
 * candidate first to spare other keys. The JSON document and the file text sit in wrappers that
 * wipe secrets when they go out of scope.
 */
#include "device/sim/SimState.h"

#include "device/sim/SimCrypto.h"
#include "device/sim/SimFd.h"
#include "device/sim/SimProtocol.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace sim {

using nlohmann::json;

// Type in the high half of byte 0 and access in the low half, then the link, then the data length
// in little-endian order. Type 8 with access 5 and 300 data bytes gives 0x85, link, 0x2C, 0x01.
std::array<std::uint8_t, 4> Page::Header() const
{
    std::array<std::uint8_t, 4> h{};
    h[0] = static_cast<std::uint8_t>((type << 4) | (access & 0x0F));
    h[1] = link;
    PutLe16(h.data() + 2, static_cast<std::uint16_t>(data.size()));
    return h;
}

// Sixteen bytes, the wider numbers little-endian. Byte 10 is aux and byte 11 the parameter, the
// reverse of their order in the text ParseLogEntry reads.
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

// The info members carry their offset in their name (infoHalf14 goes to 14). firmwareMinor has no
// place in this record; MakeAtr puts it into the ATR.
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

// Always 20 bytes: four interface bytes, 15 historical ones (0x00, four letters, major, dot,
// minor, seven digits) and the check byte. The major ends up at index 9 and the minor at 11, where
// HostMinorFromAtr looks for it.
Bytes MakeAtr(std::uint8_t major, std::uint8_t minor, std::uint32_t serial)
{
    // TS, T0 (TD1 follows, 15 historical bytes), TD1 (TA2 follows, T=1),
    // TA2 (specific mode, T=1).
    Bytes atr = {0x3B, 0x8F, 0x11, 0x81, 0x00, 'Z', 'U', 'T', 'A'};
    atr.push_back(static_cast<std::uint8_t>('0' + major));
    atr.push_back('.');
    atr.push_back(static_cast<std::uint8_t>('0' + minor));
    // Just the last seven decimal digits fit, filled from the right with leading zeros: 42 gives
    // 0000042, 1234567890 gives 4567890. Serials that differ by a multiple of 10000000 therefore
    // share an ATR.
    std::uint32_t rest = serial % 10000000u;
    std::uint8_t digits[7];
    for (int i = 6; i >= 0; --i) {
        digits[i] = static_cast<std::uint8_t>('0' + rest % 10);
        rest /= 10;
    }
    atr.insert(atr.end(), digits, digits + 7);
    // The check byte is the XOR of everything after TS, so that T0 through TCK together XOR to
    // zero, as ISO 7816-3 asks where T=1 is offered.
    std::uint8_t tck = 0;
    for (std::size_t i = 1; i < atr.size(); ++i)
        tck ^= atr[i];
    atr.push_back(tck);
    return atr;
}

// An empty atr member means that the ATR follows the serial and firmware. StateToText stores the
// member and not this result, so that stays true after a reload.
Bytes AtrOf(const KeyState& s)
{
    return s.atr.empty() ? MakeAtr(s.firmwareMajor, s.firmwareMinor, s.serial) : s.atr;
}

// Undoes MakeAtr's digit: '3' at index 11 gives 3. An ATR of another length or head gives 0, which
// cannot be told from a real minor of 0. The length is tested first, so the comparison and atr[11]
// stay in range.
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
    // This runs from a destructor, so no exception may leave it. The document can be any JSON
    // value, even one StateFromText has just refused; hence the tests before each access, since
    // operator[] would add a missing member or throw on a value that is no object.
    try {
        auto wipe = [](json& v) {
            if (v.is_string()) {
                // By reference, so that the document's own characters are overwritten and not a
                // copy of them.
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

// Not copyable, so that no second document is made by accident. The wipe also happens when a check
// in StateFromText throws.
struct WipedJson {
    json j;
    WipedJson() = default;
    WipedJson(const WipedJson&) = delete;
    WipedJson& operator=(const WipedJson&) = delete;
    ~WipedJson() { WipeSecrets(j); }
};

// The destructor reaches only the buffer s has at that moment. Its users therefore assign the
// whole text at once; growing it piece by piece could leave earlier buffers behind unwiped.
struct WipedString {
    std::string s;
    WipedString() = default;
    WipedString(const WipedString&) = delete;
    WipedString& operator=(const WipedString&) = delete;
    ~WipedString() { Wipe(s.data(), s.size()); }
};

// The members of one JSON object, each checked for its type and range
// before it is converted; errors name the member by its path in the file
// ("serial", "user.k1", "pages[3].access").
class Fields {
public:
    Fields(const json& object, std::string path) : object_(object), path_(std::move(path)) {}

    // "user" and "k1" give "user.k1"; at the top level the path is empty and the key stands alone.
    std::string Name(const char* key) const { return path_.empty() ? key : path_ + "." + key; }

    const json& At(const char* key) const
    {
        auto it = object_.find(key);
        if (it == object_.end())
            throw StateError("missing field \"" + Name(key) + "\"");
        return *it;
    }

    // T must be able to hold max, because the cast comes after the check and is not checked
    // itself. With max 255 a stored 300 is refused; a bare cast to a byte would have made it 44. A
    // number with a fraction part, even 1.0, counts as the wrong type.
    template <class T>
    T Unsigned(const char* key, std::uint64_t max) const
    {
        const json& v = At(key);
        if (v.is_number_integer() && !v.is_number_unsigned())  // negative
            throw OutOfRange(key, max);
        if (!v.is_number_unsigned())
            throw WrongType(key, v, "an unsigned integer");
        const auto n = v.get<std::uint64_t>();
        if (n > max)
            throw OutOfRange(key, max);
        return static_cast<T>(n);
    }

    const std::string& Text(const char* key) const
    {
        const json& v = At(key);
        if (!v.is_string())
            throw WrongType(key, v, "a string");
        return v.get_ref<const std::string&>();
    }

    // The decoder is passed in so that a secret is decoded straight into a Secret and does not
    // pass through plain Bytes.
    template <class B>
    B Hex(const char* key, B (*decode)(std::string_view)) const
    {
        const std::string& text = Text(key);
        try {
            return decode(text);
        } catch (const std::invalid_argument&) {
            // Not the text itself: it may be a secret.
            throw StateError("field \"" + Name(key) + "\" is not hexadecimal text");
        }
    }

    bool Flag(const char* key) const
    {
        const json& v = At(key);
        if (!v.is_boolean())
            throw WrongType(key, v, "a boolean");
        return v.get<bool>();
    }

    Bytes Bytes_(const char* key) const { return Hex<Bytes>(key, &FromHex); }

    // The length must match exactly; a shorter or longer value is refused, not padded or cut.
    Secret SecretOf(const char* key, std::size_t size) const
    {
        Secret v = Hex<Secret>(key, &SecretFromHex);
        if (v.size() != size)
            throw Length(key, size);
        return v;
    }

    // The new Fields looks into the same document and carries the longer path, so an error inside
    // "device" reads "device.privateKey".
    Fields Object(const char* key) const
    {
        const json& v = At(key);
        if (!v.is_object())
            throw WrongType(key, v, "an object");
        return Fields(v, Name(key));
    }

    const json& Array(const char* key) const
    {
        const json& v = At(key);
        if (!v.is_array())
            throw WrongType(key, v, "an array");
        return v;
    }

    StateError Length(const char* key, std::size_t size) const
    {
        return StateError("field \"" + Name(key) + "\" does not hold " + std::to_string(size) + " bytes");
    }

    StateError OutOfRange(const char* key, std::uint64_t max) const
    {
        return StateError("field \"" + Name(key) + "\" out of range (0 to " + std::to_string(max) + ")");
    }

private:
    // Names the kind of value found but never the value, which may be a secret in the wrong place.
    // Floats are tested first because is_number is true for them too.
    StateError WrongType(const char* key, const json& v, const char* expected) const
    {
        const char* found = v.is_number_float() ? "a floating-point number"
                            : v.is_number()     ? "a number"
                            : v.is_string()     ? "a string"
                            : v.is_boolean()    ? "a boolean"
                            : v.is_null()       ? "null"
                            : v.is_array()      ? "an array"
                                                : "an object";
        return StateError("field \"" + Name(key) + "\" is " + found + ", " + expected + " was expected");
    }

    // A reference, not a copy: the document must outlive every Fields made from it.
    const json& object_;
    std::string path_;
};

RoleKeys Role(const Fields& f, const char* key)
{
    const Fields r = f.Object(key);
    return RoleKeys{r.SecretOf("k1", 16), r.SecretOf("k2", 16)};
}

json LogToJson(const std::vector<LogEntry>& log)
{
    // Made an array explicitly so that an empty log is written as []. A default json value would
    // be null, which Fields::Array refuses on loading.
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
std::vector<LogEntry> LogFromJson(const json& j, const Fields& f)
{
    std::vector<LogEntry> log;
    // Only a missing member counts as an empty log; one that is present but not an array is an
    // error.
    if (!j.contains("log"))
        return log;
    const json& entries = f.Array("log");
    log.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string at = "log[" + std::to_string(i) + "]";
        if (!entries[i].is_object())
            throw StateError("field \"" + at + "\" is not an object");
        const Fields ef(entries[i], at);
        LogEntry e;
        e.number = ef.Unsigned<std::uint32_t>("number", 0xFFFFFFFFu);
        e.time = ef.Unsigned<std::uint32_t>("time", 0xFFFFFFFFu);
        e.opcode = ef.Unsigned<std::uint8_t>("opcode", 255);
        e.page = ef.Unsigned<std::uint8_t>("page", 255);
        e.aux = ef.Unsigned<std::uint8_t>("aux", 255);
        e.parameter = ef.Unsigned<std::uint8_t>("parameter", 255);
        e.keyId = ef.Unsigned<std::uint32_t>("keyId", 0xFFFFFFFFu);
        log.push_back(e);
    }
    return log;
}

}  // namespace

// Page data, including names that may not be UTF-8, goes out as hexadecimal, since dump throws on
// strings that are not valid UTF-8. A member added here must also be read in StateFromText, and
// must be optional there, like "log" and "imported", if files without it are still to load.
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
        pages.push_back({{"access", p.access},
                         {"type", p.type},
                         {"link", p.link},
                         {"data", ToHex(p.data)},
                         {"imported", p.imported}});
    j["pages"] = std::move(pages);
    j["log"] = LogToJson(s.log);
    return j.dump(2) + "\n";
}

// A path that does not exist passes, so that a first save can create the file. Linux lets a
// directory be opened for reading, so without this test a load could fail later with a less
// telling message.
void RefuseDirectory(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw StateError(path + ": is a directory, not a state file");
}

// name only goes in front of error messages. The state is returned after the last check has
// passed, so a caller never sees a half-filled one.
KeyState StateFromText(const std::string& text, const std::string& name)
{
    try {
        WipedJson doc;
        doc.j = json::parse(text);
        const json& j = doc.j;
        if (!j.is_object())
            throw StateError("not a state file of this simulator");
        const Fields f(j, "");
        // The type is tested before Text is called, so that some other program's JSON is reported
        // as no state file and not as one with a bad field.
        if (!j.contains("format") || !j.at("format").is_string() || f.Text("format") != "orvanta-sim state")
            throw StateError("not a state file of this simulator");
        // Read with the widest limit so that an unknown version can be named in the message;
        // version 2 is reported as such and not as out of range.
        if (const auto version = f.Unsigned<std::uint64_t>("version", UINT64_MAX); version != 1)
            throw StateError("a state file of version " + std::to_string(version) + "; this simulator reads version 1");
        KeyState s;
        s.serial = f.Unsigned<std::uint32_t>("serial", 0xFFFFFFFFu);
        s.model = f.Unsigned<std::uint32_t>("model", 0xFFFFFFFFu);
        s.firmwareMajor = f.Unsigned<std::uint8_t>("firmwareMajor", 255);
        s.firmwareMinor = f.Unsigned<std::uint8_t>("firmwareMinor", 255);
        s.memorySize = f.Unsigned<std::uint8_t>("memorySize", 255);
        s.maxSessions = f.Unsigned<std::uint16_t>("maxSessions", 0xFFFF);
        s.selfTest = f.Unsigned<std::uint32_t>("selfTest", 0xFFFFFFFFu);
        s.loginLimit = f.Unsigned<std::uint8_t>("loginLimit", 255);
        s.usedLogins = f.Unsigned<std::uint8_t>("usedLogins", 255);
        s.infoHalf14 = f.Unsigned<std::uint16_t>("infoHalf14", 0xFFFF);
        s.infoWord20 = f.Unsigned<std::uint32_t>("infoWord20", 0xFFFFFFFFu);
        s.infoHalf24 = f.Unsigned<std::uint16_t>("infoHalf24", 0xFFFF);
        s.infoHalf26 = f.Unsigned<std::uint16_t>("infoHalf26", 0xFFFF);
        s.infoHalf28 = f.Unsigned<std::uint16_t>("infoHalf28", 0xFFFF);
        s.infoBits30 = f.Unsigned<std::uint16_t>("infoBits30", 0xFFFF);
        s.atr = f.Bytes_("atr");
        if (s.atr.size() > 33)
            throw StateError("field \"atr\" longer than 33 bytes");
        s.user = Role(f, "user");
        s.so = Role(f, "so");
        const Fields device = f.Object("device");
        s.devicePrivateKey = device.SecretOf("privateKey", 32);
        if (!PrivateScalarInRange(s.devicePrivateKey))
            throw StateError("field \"device.privateKey\" out of range (1 to the order of P-256 less 1)");
        s.certificate = device.Bytes_("certificate");
        if (s.certificate.size() != kCertSize)
            throw device.Length("certificate", kCertSize);
        const json& pages = f.Array("pages");
        // Requests name a page in one byte, and 255 means no page in the log, which leaves the
        // numbers 0 to 254.
        if (pages.size() > kMaxPages)
            throw StateError("more than 255 pages");
        for (std::size_t i = 0; i < pages.size(); ++i) {
            const std::string at = "pages[" + std::to_string(i) + "]";
            if (!pages[i].is_object())
                throw StateError("field \"" + at + "\" is not an object");
            const Fields pf(pages[i], at);
            Page p;
            // Access and type share one byte in Page::Header, four bits each, hence the limit of
            // 15 for both.
            p.access = pf.Unsigned<std::uint8_t>("access", 15);
            p.type = pf.Unsigned<std::uint8_t>("type", 15);
            p.link = pf.Unsigned<std::uint8_t>("link", 255);
            p.data = pf.Bytes_("data");
            if (p.data.size() > kPageDataMax)
                throw StateError("field \"" + pf.Name("data") + "\" longer than 2040 bytes");
            // Pages written before the key kept it hold no imported key.
            if (pages[i].contains("imported"))
                p.imported = pf.Flag("imported");
            s.pages.push_back(std::move(p));
        }
        s.log = LogFromJson(j, f);
        return s;
    } catch (const StateError& e) {
        // The message already names the field; only the file is put in front, as in: key.json:
        // missing field "serial".
        throw StateError(name + ": " + e.what());
    } catch (const json::parse_error& e) {
        // Only the position: the parser's own message quotes the text, which
        // may be a secret.
        throw StateError(name + ": not a valid state file (syntax error at byte " + std::to_string(e.byte) + ")");
    } catch (const std::exception& e) {
        // Whatever else is thrown also leaves as a StateError, the one type HoldsAnotherKey
        // catches.
        throw StateError(name + ": not a valid state file (" + e.what() + ")");
    }
}

KeyState LoadState(const std::string& path)
{
    RefuseDirectory(path);
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw StateError(path + ": cannot open the state file (" + std::strerror(errno) + ")");
    WipedString text;
    std::ostringstream buf;
    // An empty file inserts nothing and sets the failbit of buf; its text is then empty and
    // StateFromText reports a syntax error.
    buf << in.rdbuf();
    if (in.bad())
        throw StateError(path + ": cannot read the state file");
    text.s = buf.str();
    {
        // The stream's own copy holds secrets too.
        std::string drained = std::move(buf).str();
        // str() on an rvalue moves the buffer out of the stream, so the memory wiped here is the
        // stream's and not a further copy.
        Wipe(drained.data(), drained.size());
    }
    return StateFromText(text.s, path);
}

namespace {

namespace fs = std::filesystem;

// A bare file name has an empty parent path, which cannot be opened as a directory; "." stands in
// for it.
fs::path DirectoryOf(const fs::path& file)
{
    fs::path dir = file.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

// mkstemp's template for a temporary file of the state file: its name, a
// dot, then six letters or digits in place of the X.
constexpr std::string_view kTemporarySuffix = ".XXXXXX";

// For key.json the name key.json.aB3xY9 fits (8 + 7 characters) and key.json.old does not. The
// length test comes first and keeps the index of the dot in range.
bool IsTemporaryOf(std::string_view stateName, std::string_view name)
{
    if (name.size() != stateName.size() + kTemporarySuffix.size() || !name.starts_with(stateName) ||
        name[stateName.size()] != '.')
        return false;
    for (const char c : name.substr(stateName.size() + 1))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

// Another key's state file may carry a name of that form; it is not ours.
bool HoldsAnotherKey(const std::string& file, const KeyState& own)
{
    try {
        return LoadState(file).certificate != own.certificate;
    } catch (const StateError&) {
        // A file that does not load counts as a leftover: a write cut off halfway leaves text that
        // does not parse.
        return false;
    }
}

}  // namespace

// Must not run while SaveState is writing the same path, since the temporary in use would match
// and its rename would then fail. Trouble is reported in the returned lines, not thrown.
std::vector<std::string> RemoveLeftovers(const std::string& path, const KeyState& own)
{
    const fs::path target(path);
    const std::string stateName = target.filename().string();
    std::vector<std::string> lines;
    std::error_code ec;
    for (fs::directory_iterator it(DirectoryOf(target), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path file = it->path();
        std::error_code kind;
        // Cheapest test first; the file is loaded only when name and kind fit. symlink_status does
        // not follow links, so a link with such a name stays. The separate error code keeps one
        // unreadable entry from ending the scan.
        if (IsTemporaryOf(stateName, file.filename().string()) &&
            it->symlink_status(kind).type() == fs::file_type::regular && !HoldsAnotherKey(file.string(), own)) {
            if (::unlink(file.c_str()) == 0) {
                lines.push_back("removed " + file.string() + ", left by a state write that did not end");
            } else {
                // Saved at once, because building the message may change errno.
                const int err = errno;
                lines.push_back("cannot remove " + file.string() + " (" + std::strerror(err) + ")");
            }
        }
    }
    if (ec)
        lines.push_back(path + ": cannot look for temporary files beside it (" + ec.message() + ")");
    return lines;
}

// A StateError for a failed step means the file at path was not replaced. Once the rename has
// succeeded the new state is in force, so a failed directory flush comes back as a warning text;
// an empty string means that all went well.
std::string SaveState(const std::string& path, const KeyState& s, const std::function<void(WriteStep)>& at)
{
    RefuseDirectory(path);
    WipedString text;
    text.s = StateToText(s);

    fs::path target(path);
    fs::path dir = DirectoryOf(target);
    // The temporary lies in the target's own directory because rename cannot cross file systems.
    std::string tmpl = (dir / (target.filename().string() + std::string(kTemporarySuffix))).string();
    // mkstemp writes the chosen characters over the X's, so it needs a writable buffer with a
    // closing zero.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    // Reads errno, so it has to follow the failed call directly.
    auto fail = [&](const std::string& what) {
        int err = errno;
        throw StateError(path + ": " + what + " (" + std::strerror(err) + ")");
    };

    // mkstemp makes the file readable by its owner only.
    UniqueFd fd(::mkstemp(name.data()));
    if (!fd)
        fail("cannot create a temporary state file");
    std::string tmp(name.data());
    // Removes the temporary on any exit by exception, including one thrown from at, until the
    // rename disarms it. A killed process runs no destructor; RemoveLeftovers deals with what that
    // leaves.
    struct Unlinker {
        std::string path;
        bool armed = true;
        ~Unlinker()
        {
            if (armed)
                ::unlink(path.c_str());
        }
    } cleanup{tmp};

    auto step = [&](WriteStep w) {
        if (at)
            at(w);
    };
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. An
    // interrupted call is repeated; a result of 0 counts as failure, as it would otherwise loop
    // forever.
    auto put = [&](const char* p, std::size_t left) {
        while (left > 0) {
            ssize_t n = ::write(fd.Get(), p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                fail("cannot write the state file");
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    };
    // Written in two parts so that the Part step finds an incomplete file: 101 bytes are split
    // into 50 and 51.
    const std::size_t half = text.s.size() / 2;
    put(text.s.data(), half);
    step(WriteStep::Part);
    put(text.s.data() + half, text.s.size() - half);
    // The content must reach the disk before the rename; otherwise a power loss could leave the
    // new name on a file without its data.
    if (::fsync(fd.Get()) != 0)
        fail("cannot flush the state file");
    // Closed by hand because the destructor would swallow an error. Close gives up the descriptor
    // first, so it is not closed twice.
    if (!fd.Close())
        fail("cannot close the state file");
    step(WriteStep::Whole);
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        fail("cannot replace the state file");
    // The temporary name is gone after the rename, and a file that later took it would not be ours
    // to remove.
    cleanup.armed = false;
    step(WriteStep::Renamed);
    // The rename changes the directory, not the file, so the directory needs a flush of its own to
    // make the new entry last through a power loss.
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd || ::fsync(dirFd.Get()) != 0) {
        const int err = errno;
        return path + ": cannot flush the directory of the state file (" + std::strerror(err) + ")";
    }
    return {};
}

}  // namespace sim
