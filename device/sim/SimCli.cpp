#include "device/sim/SimCli.h"

#include "device/sim/SimDevice.h"
#include "device/sim/SimFaults.h"
#include "device/sim/SimLog.h"
#include "device/sim/SimProvision.h"
#include "device/sim/SimServer.h"

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <stdexcept>

#ifndef ORVANTA_SIM_ISSUER_PEM
#define ORVANTA_SIM_ISSUER_PEM ""
#endif
#ifndef ORVANTA_ISSUER_KEY_HEX
#define ORVANTA_ISSUER_KEY_HEX ""
#endif

namespace sim {

namespace {

class UsageError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// "--name value" or "--name=value"; flags take no value.
class Options {
public:
    Options(const std::vector<std::string>& args, const std::set<std::string>& valued,
            const std::set<std::string>& flags)
    {
        for (std::size_t i = 1; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (a.rfind("--", 0) != 0)
                throw UsageError("unexpected argument \"" + a + "\"");
            std::string name = a.substr(2);
            std::optional<std::string> value;
            if (auto eq = name.find('='); eq != std::string::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
            }
            if (flags.count(name)) {
                if (value)
                    throw UsageError("--" + name + " takes no value");
                items_.push_back({name, ""});
            } else if (valued.count(name)) {
                if (!value) {
                    if (i + 1 >= args.size())
                        throw UsageError("--" + name + " needs a value");
                    value = args[++i];
                }
                items_.push_back({name, *value});
            } else {
                throw UsageError("unknown option --" + name);
            }
        }
    }
    ~Options()
    {
        for (auto& [name, value] : items_)
            Wipe(value.data(), value.size());
    }
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;

    const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }
    std::optional<std::string> Last(const std::string& name) const
    {
        std::optional<std::string> v;
        for (auto& [n, value] : items_)
            if (n == name)
                v = value;
        return v;
    }
    std::string Required(const std::string& name) const
    {
        auto v = Last(name);
        if (!v)
            throw UsageError("--" + name + " is required");
        return *v;
    }

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

template <class T>
T Num(const std::string& name, const std::string& text, std::uint64_t max)
{
    try {
        return static_cast<T>(ParseNumber(text, max));
    } catch (const std::invalid_argument& e) {
        throw UsageError("--" + name + ": " + e.what());
    }
}

std::string ReadPasswordFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw UsageError("cannot read the password file " + path);
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

std::string IssuerPath(const Options& o)
{
    auto p = o.Last("issuer-key");
    return p ? *p : std::string(ORVANTA_SIM_ISSUER_PEM);
}

int Provision(const std::vector<std::string>& args, std::ostream& err)
{
    Options o(args,
              {"state", "serial", "model", "fw-major", "fw-minor", "memory-size", "pages", "sessions", "self-test",
               "login-limit", "used-logins", "user-password", "so-password", "user-password-file",
               "so-password-file", "page", "key", "atr", "info-kept", "log-entry", "log-entries", "issuer-key"},
              {"force"});
    std::string statePath = o.Required("state");
    ProvisionOptions p;
    p.serial = Num<std::uint32_t>("serial", o.Required("serial"), 0xFFFFFFFFu);
    for (auto& [name, value] : o.Items()) {
        if (name == "model")
            p.model = Num<std::uint32_t>(name, value, 0xFFFFFFFFu);
        else if (name == "fw-major")
            p.firmwareMajor = Num<std::uint8_t>(name, value, 255);
        else if (name == "fw-minor")
            p.firmwareMinor = Num<std::uint8_t>(name, value, 255);
        else if (name == "memory-size")
            p.memorySize = Num<std::uint8_t>(name, value, 255);
        else if (name == "pages")
            p.pages = Num<std::size_t>(name, value, 255);
        else if (name == "sessions")
            p.sessions = Num<std::uint16_t>(name, value, 0xFFFF);
        else if (name == "self-test")
            p.selfTest = Num<std::uint32_t>(name, value.rfind("0x", 0) == 0 ? value : "0x" + value, 0xFFFFFFFFu);
        else if (name == "login-limit")
            p.loginLimit = Num<std::uint8_t>(name, value, 255);
        else if (name == "used-logins")
            p.usedLogins = Num<std::uint8_t>(name, value, 255);
        else if (name == "user-password")
            p.userPassword = value;
        else if (name == "so-password")
            p.soPassword = value;
        else if (name == "user-password-file")
            p.userPassword = ReadPasswordFile(value);
        else if (name == "so-password-file")
            p.soPassword = ReadPasswordFile(value);
        else if (name == "page") {
            try {
                p.layout.push_back(ParsePageLayout(value));
            } catch (const std::invalid_argument& e) {
                throw UsageError(std::string("--page: ") + e.what());
            }
        } else if (name == "key") {
            try {
                p.keys.push_back(ParseKeyLayout(value));
            } catch (const std::invalid_argument& e) {
                throw UsageError(std::string("--key: ") + e.what());
            }
        } else if (name == "atr") {
            try {
                p.atr = FromHex(value);
            } catch (const std::invalid_argument& e) {
                throw UsageError(std::string("--atr: ") + e.what());
            }
            if (p.atr.empty() || p.atr.size() > 33)
                throw UsageError("--atr: an ATR has 1 to 33 bytes");
        } else if (name == "log-entry") {
            try {
                p.log.push_back(ParseLogEntry(value));
            } catch (const std::invalid_argument& e) {
                throw UsageError(std::string("--log-entry: ") + e.what());
            }
        } else if (name == "log-entries") {
            auto more = SampleLog(Num<std::size_t>(name, value, kMaxProvisionedLog), p.log.size());
            p.log.insert(p.log.end(), more.begin(), more.end());
            if (p.log.size() > kMaxProvisionedLog)
                throw UsageError("at most " + std::to_string(kMaxProvisionedLog) + " log entries");
        } else if (name == "info-kept") {
            auto colon = value.find(':');
            if (colon == std::string::npos)
                throw UsageError("--info-kept: expected OFFSET:VALUE");
            p.infoKept.emplace_back(Num<unsigned>(name, value.substr(0, colon), 31),
                                    Num<std::uint32_t>(name, value.substr(colon + 1), 0xFFFFFFFFu));
        }
    }
    for (auto& [offset, value] : p.infoKept) {
        bool half = offset == 14 || offset == 24 || offset == 26 || offset == 28 || offset == 30;
        if (!half && offset != 20)
            throw UsageError("--info-kept: the kept words are at offsets 14, 20, 24, 26, 28 and 30");
        if (half && value > 0xFFFF)
            throw UsageError("--info-kept: the word at offset " + std::to_string(offset) + " has 16 bits");
    }

    RefuseDirectory(statePath);
    struct stat st {};
    if (::stat(statePath.c_str(), &st) == 0 && !o.Last("force"))
        throw UsageError(statePath + " exists; give --force to provision the key anew");

    std::string issuerPath = IssuerPath(o);
    if (issuerPath.empty())
        throw UsageError("no issuer key: give --issuer-key");
    EcKey issuer = EcKey::FromPemFile(issuerPath);
    std::string anchor = ORVANTA_ISSUER_KEY_HEX;
    if (!anchor.empty() && ToHex(issuer.PublicXY()) != ToHex(FromHex(anchor)))
        err << "orvanta-sim: warning: " << issuerPath
            << " is not the issuer the host trusts; device authentication will fail\n";
    KeyState s;
    try {
        s = MakeKeyState(p, issuer);
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    }
    if (const std::string note = SaveState(statePath, s); !note.empty())
        err << "orvanta-sim: warning: " << note << "\n";
    err << "orvanta-sim: key " << s.serial << " provisioned in " << statePath << "\n";
    return 0;
}

int ServeCommand(const std::vector<std::string>& args, std::ostream& err)
{
    Options o(args,
              {"state", "socket", "hold-in-write", "issuer-key", "busy-info", "busy-session", "fail", "data-length",
               "truncate", "bad-mac", "vanish-after", "garbage-after", "atr", "first-session", "auth-point",
               "cert-issuer", "cert-serial",
               "cert-type"},
              {"quiet", "error-mac-default", "cert-bad-signature", "auth-bad-signature", "short-shared-x",
               "attest-hashed"});
    std::string statePath = o.Required("state");
    std::string socketPath = o.Required("socket");
    Faults f;
    std::optional<WriteHold> hold;
    bool quiet = false;
    for (auto& [name, value] : o.Items()) {
        try {
            if (name == "quiet")
                quiet = true;
            else if (name == "busy-info" || name == "busy-session") {
                unsigned n = Num<unsigned>(name, value, 1000000);
                if (n > 0) {
                    StatusFault s;
                    s.match.opcode = name == "busy-info" ? 16 : 32;
                    s.match.count = n;
                    s.status = name == "busy-info" ? 64 : 44;
                    f.fail.push_back(s);
                }
            } else if (name == "fail")
                f.fail.push_back(ParseStatusFault(value));
            else if (name == "data-length")
                f.dataLength.push_back(ParseLengthFault(value));
            else if (name == "truncate")
                f.truncate.push_back(ParseLengthFault(value));
            else if (name == "bad-mac")
                f.badMac.push_back(ParseMatch(value));
            else if (name == "error-mac-default")
                f.errorMacDefault = true;
            else if (name == "vanish-after")
                f.vanishAfter = Num<unsigned>(name, value, 100000000);
            else if (name == "hold-in-write")
                hold = ParseWriteHold(value);
            else if (name == "garbage-after")
                f.garbageAfter = Num<unsigned>(name, value, 100000000);
            else if (name == "atr") {
                Bytes atr = FromHex(value);
                if (atr.empty() || atr.size() > 33)
                    throw UsageError("--atr: an ATR has 1 to 33 bytes");
                f.atr = atr;
            } else if (name == "first-session") {
                f.firstSession = Num<std::uint16_t>(name, value, 0xFFFF);
                if (*f.firstSession == 0)
                    throw UsageError("--first-session: 0 is no session");
            } else if (name == "auth-point") {
                if (value == "off-curve")
                    f.point = PointFault::OffCurve;
                else if (value == "x-is-p")
                    f.point = PointFault::XIsP;
                else if (value == "y-is-p")
                    f.point = PointFault::YIsP;
                else
                    throw UsageError("--auth-point: off-curve, x-is-p or y-is-p");
            } else if (name == "cert-issuer")
                f.certIssuer = Num<std::uint32_t>(name, value, 0xFFFFFFFFu);
            else if (name == "cert-serial")
                f.certSerial = Num<std::uint32_t>(name, value, 0xFFFFFFFFu);
            else if (name == "cert-type")
                f.certType = Num<std::uint32_t>(name, value, 0xFFFFFFFFu);
            else if (name == "cert-bad-signature")
                f.certBadSignature = true;
            else if (name == "auth-bad-signature")
                f.authBadSignature = true;
            else if (name == "short-shared-x")
                f.shortSharedX = true;
            else if (name == "attest-hashed")
                f.attestHashed = true;
        } catch (const UsageError&) {
            throw;
        } catch (const std::invalid_argument& e) {
            throw UsageError("--" + name + ": " + e.what());
        }
    }

    KeyState state = LoadState(statePath);
    // A key killed in a write leaves its temporary file behind, secrets and all.
    for (const std::string& line : RemoveLeftovers(statePath, state))
        err << "orvanta-sim: " << line << "\n";
    FileStateStore store(statePath);
    if (hold)
        store.HoldIn(*hold, err);
    Device device(std::move(state), store, std::move(f), IssuerPath(o));
    if (!quiet)
        device.SetLog(&err);
    Serve(device, socketPath, err);
    return 0;
}

}  // namespace

std::string HelpText()
{
    return R"(orvanta-sim: a simulated ORVANTA electronic key

  orvanta-sim provision --state FILE --serial N [options]
      Creates the key's state file (readable by its owner only).
        --model M                model number (2000)
        --fw-major X             firmware major version (8)
        --fw-minor Y             firmware minor version (3), byte 11 of the ATR
        --memory-size S          memory size in units of 2 kB (64)
        --pages P                number of memory pages, at most 255 (64)
        --sessions S             device sessions run in parallel (4)
        --self-test HEX          self-test result (0)
        --login-limit L          wrong user logins accepted, 255: no limit (10)
        --used-logins U          wrong user logins counted so far (0)
        --user-password PW       user password (12345678)
        --so-password PW         security officer password (87654321)
        --user-password-file F   the user password from the first line of F
        --so-password-file F     the security officer password likewise
        --page N:ACCESS[:TYPE[:LINK[:LENGTH[:HEX]]]]
                                 lays out page N (repeatable). ACCESS: free,
                                 public, private or an access code 0x0-0xF;
                                 TYPE 0-15 (15 free, else 8); LINK 0-255 or
                                 none (the page itself, free: none); LENGTH
                                 data bytes (0), byte i being i mod 256, or
                                 the bytes of HEX
        --key N:MECHANISM[,NAME=VALUE]...
                                 places a key on page N (repeatable), made as
                                 the key makes it: a P-256 key pair for
                                 ECDSA (1), random bytes otherwise. NAMEs:
                                 access=public|private (private), flags=B
                                 (0), param=P (ECDSA 4, RSA 2048, else 0),
                                 size=S (RSA 255, else 32), label=TEXT,
                                 app=TEXT, label-hex=HEX, app-hex=HEX,
                                 id=sha1|sha256|random|none|HEX (ECDSA sha1,
                                 else random), pub=M (an ECDSA key's
                                 public-key object on page M)
        --atr HEX                the ATR to present (default: made from the
                                 firmware version)
        --info-kept OFF:VALUE    a word of the information record the host
                                 keeps unread, at offset 14, 20, 24, 26, 28, 30
        --log-entry OP:TIME[:PAGE[:PARAMETER[:KEYID[:AUX]]]]
                                 an entry of the event log (repeatable);
                                 TIME in seconds since 2020-01-01T00:00:00Z;
                                 PAGE, PARAMETER, KEYID: a number or none
                                 (the default); AUX 0-255 (0)
        --log-entries N          N entries of every named operation in turn
                                 (repeatable; at most 100000 in all)
        --issuer-key PEM         issuer private key that signs the device
                                 certificate (the build's simulation key)
        --force                  replace an existing state file

  orvanta-sim serve --state FILE --socket PATH [switches]
      Serves the key on a Unix socket (mode 0600) until SIGTERM or SIGINT.
        --quiet                  no line per frame on stderr
        --issuer-key PEM         for the --cert-issuer/-serial/-type switches
                                 and the transport key of key export and
                                 import (the build's simulation key)

      Test switches. OP is an opcode (decimal or 0x..) or * for any; COUNT
      frames of that opcode are touched (0: all) after the first SKIP:
        --busy-info N            status 64 to the first N information requests
        --fail OP:STATUS[:COUNT[:SKIP]]
                                 answer STATUS, no data, command not run
        --data-length OP:N[:COUNT[:SKIP]]
                                 answer data cut or zero-padded to N bytes,
                                 MACed and encrypted as usual
        --truncate OP:N[:COUNT[:SKIP]]
                                 the whole answer cut to N bytes (e.g. 7)
        --bad-mac OP[:COUNT[:SKIP]]
                                 one bit of the answer's MAC flipped
        --error-mac-default      answers with a non-zero status MACed under
                                 the default key
        --vanish-after N         after N answered frames the card is pulled:
                                 connection closed, socket removed, exit 0
                                 (0: at the first frame, unanswered)
        --hold-in-write N:part|whole|renamed
                                 the N-th state write stops with part of
                                 the new state in its temporary file, all
                                 of it, or just after the rename; a line
                                 on stderr says so and the process waits
                                 there until killed (SIGTERM and SIGINT
                                 end it there too)
        --garbage-after N        after N answered frames the next answer is
                                 garbage: the command runs and keeps its
                                 changes, but the answer's MAC and data are
                                 random bytes (its length and trailer kept);
                                 the key goes on as before
        --atr HEX                present this ATR
        --first-session N        device session numbers N, N+1, ... (random
                                 otherwise)
      Device authentication:
        --busy-session N         status 44 to the first N session requests
        --data-length 240:267    (or 269) an authentication answer of that size
        --auth-point off-curve|x-is-p|y-is-p
                                 the key's point off the curve, or a
                                 coordinate equal to p
        --cert-issuer N          certificate with issuer N (signed anew)
        --cert-serial N          certificate of serial number N (signed anew)
        --cert-type N            certificate of device type N (signed anew)
        --cert-bad-signature     issuer signature of the certificate broken
        --auth-bad-signature     the key's signature over challenge and point
                                 broken
        --short-shared-x         ephemeral keys drawn until the shared x has
                                 a leading zero byte (31 significant bytes)
        --attest-hashed          key attestation (241) signs SHA-256 of the
                                 identifier instead of the identifier

  orvanta-sim --help
)";
}

int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    bool help = false;
    for (const auto& a : args)
        help = help || a == "--help" || a == "-h";
    if (args.empty() || help || args[0] == "help") {
        out << HelpText();
        return args.empty() ? 2 : 0;
    }
    try {
        if (args[0] == "provision")
            return Provision(args, err);
        if (args[0] == "serve")
            return ServeCommand(args, err);
        throw UsageError("unknown command \"" + args[0] + "\"");
    } catch (const UsageError& e) {
        err << "orvanta-sim: " << e.what() << "\n(orvanta-sim --help lists the options)\n";
        return 2;
    } catch (const std::exception& e) {
        err << "orvanta-sim: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace sim
