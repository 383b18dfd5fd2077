// Writes the seed corpora from a real session: the host's key object opens
// a simulated key (the same code orvanta-sim runs, in process, behind the
// scripted PC/SC layer), authenticates it, logs in, lists, reads, attests
// and reads the log; every frame, answer and plaintext answer is recorded
// and laid out as each target reads its bytes. The certificates are the
// tests' own; the state files' seeds are kept by hand. Usage: make_corpus
// FOLDER (one subfolder per target).
#include "ScriptedPcsc.h"
#include "TokenTestSupport.h"
#include "device/sim/SimDevice.h"
#include "device/sim/SimProvision.h"
#include "tests/certs/TestCertificates.h"
#include "tests/support/Bytes.h"
#include "token/Hex.h"
#include "token/OrvantaToken.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

using testenv::Bytes;

// Lays bytes out as FuzzedDataProvider reads them: byte runs from the
// front, numbers from the back, most significant byte first.
class Layout {
public:
    void Run(const Bytes& b) { front_.insert(front_.end(), b.begin(), b.end()); }
    // A value of a range of the given width (max - min) read as min + value.
    void Number(std::uint64_t value, std::uint64_t width)
    {
        int n = 0;
        while (n < 8 && (width >> (8 * n)) > 0)
            ++n;
        for (int i = n - 1; i >= 0; --i)
            back_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    Bytes Done() const
    {
        Bytes out = front_;
        out.insert(out.end(), back_.rbegin(), back_.rend());
        return out;
    }

private:
    Bytes front_;
    Bytes back_;
};

struct Exchange {
    HsmCommand opcode;
    Bytes frame;
    Bytes answer;      // as it went over the wire
    std::uint8_t status = 0;
    Bytes plain;       // the answer data as the host read it
    std::int32_t expected = 0;
};

std::vector<Exchange> gLog;

class RecordingToken final : public OrvantaToken {
public:
    using OrvantaToken::OrvantaToken;
    std::uint8_t HsmTransact(HsmCommand opcode, std::span<const std::uint8_t> data, std::int32_t expectedLength,
                             std::vector<std::uint8_t>& answer) override
    {
        const std::size_t before = scripted::Script::Transmitted().size();
        const std::uint8_t status = OrvantaToken::HsmTransact(opcode, data, expectedLength, answer);
        if (scripted::Script::Transmitted().size() > before)
            gLog.back().opcode = opcode, gLog.back().status = status, gLog.back().plain = answer,
            gLog.back().expected = expectedLength;
        return status;
    }
};

std::filesystem::path gRoot;

void Write(const std::string& target, const std::string& name, const Bytes& bytes)
{
    std::filesystem::create_directories(gRoot / target);
    std::ofstream(gRoot / target / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The AnsweringKey's bytes for the exchanges with these opcodes: status,
// length (range expected + 8), data, each in turn.
void Answers(Layout& l, std::initializer_list<HsmCommand> ops)
{
    for (const Exchange& e : gLog) {
        if (std::find(ops.begin(), ops.end(), e.opcode) == ops.end())
            continue;
        l.Number(e.status, 255);
        l.Number(e.plain.size(), static_cast<std::uint64_t>(e.expected) + 8);
        l.Run(e.plain);
    }
}

void KeyState(Layout& l, int role, std::uint8_t major, std::uint8_t minor)
{
    l.Number(static_cast<std::uint64_t>(role + 1), 2);
    l.Number(major, 255);
    l.Number(minor, 255);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: make_corpus FOLDER\n";
        return 2;
    }
    gRoot = argv[1];

    sim::ProvisionOptions o;
    o.serial = 7654321;
    o.pages = 16;
    o.keys.push_back(sim::ParseKeyLayout("9:1,flags=1,label=Підпис"));
    o.log.push_back(sim::LogEntry{1, 100, 38, sim::kNoPage, 0, sim::kNoParameter, sim::kNoKeyId});
    o.log.push_back(sim::LogEntry{2, 200, 72, 9, 0, 1, 0x11223344});
    const sim::EcKey issuer = sim::EcKey::FromPemFile(ORVANTA_SIM_ISSUER_PEM);
    class NoStore final : public sim::StateStore {
        std::string Save(const sim::KeyState&) override { return {}; }
    } store;
    sim::Device device(sim::MakeKeyState(o, issuer), store);

    scripted::Script::Reset();
    scripted::Reader reader;
    reader.Name = std::string(tt::Prefix) + " 0";
    reader.Atr = device.PowerUp();
    reader.Respond = [&](const Bytes& frame) {
        Bytes answer = device.Transmit(frame);
        gLog.push_back({HsmCommand{0}, frame, answer, 0, {}, 0});
        return scripted::Reply{answer};
    };
    scripted::Script::AddReader(reader);
    SCARDCONTEXT context = 0;
    SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    Bytes attestation;
    std::vector<HsmFileInfo> files;
    {
        RecordingToken token(context, tt::Prefix, 7654321u);
        token.GetInfo();
        token.OpenSession(true, false);
        token.Login("12345678");
        Bytes two(2100);
        for (std::size_t i = 0; i < two.size(); ++i)
            two[i] = static_cast<std::uint8_t>(i);
        token.WriteFile("", "Дані", "fuzz", false, HsmFileType::Data, two);
        token.WriteFile(Hex::ByteArrayToHexString(testcerts::IdOf(20), 0, 20), "cert", "", true,
                        HsmFileType::Certificate, testcerts::TestCertificate::WithSubjectKeyId(testcerts::IdOf(20)).Der());
        token.GetMemoryMap();
        files = token.ListFiles();
        for (const HsmFileInfo& f : files) {
            if (f.Mechanism == HsmMechanism{0})
                token.ReadFile(f);
            else
                attestation = token.KeyAttestate(f);
        }
        token.ReadLog();
        token.Logout();
    }
    SCardReleaseContext(context);

    // The key answers, each target's exchanges.
    {
        Layout l;
        Answers(l, {HsmCommand::GetInfo});
        Write("info", "session", l.Done());
    }
    {
        Layout l;
        KeyState(l, 1, 8, 3);
        l.Number(5, 255);
        Answers(l, {HsmCommand::GetMemoryMap, HsmCommand::ReadPage});
        Write("memory_map", "session", l.Done());
    }
    {
        Layout l;
        KeyState(l, 1, 8, 3);
        l.Number(2, 2);
        Answers(l, {HsmCommand::GetMemoryMap, HsmCommand::GetKeyInfo, HsmCommand::ReadPage});
        Write("object_records", "listing", l.Done());
    }
    {
        Layout l;
        KeyState(l, 1, 8, 2);
        Answers(l, {HsmCommand::ReadLog});
        Write("log_entry", "log", l.Done());
    }
    for (const Exchange& e : gLog)
        if (e.opcode == HsmCommand::AuthDevice) {
            Layout l;
            l.Number(4, 304);
            l.Number(e.plain.size() - 128, 420);
            l.Run(Bytes(e.plain.begin() + 128, e.plain.end()));
            l.Number(0, 255);
            l.Number(e.status, 255);
            l.Number(e.plain.size(), static_cast<std::uint64_t>(e.expected) + 8);
            l.Run(e.plain);
            Write("device_cert", "authentication", l.Done());
        }
    {
        Layout l;
        l.Number(0, 255);
        l.Run(attestation);
        Write("attestation", "attestation", l.Done());
    }
    // Whole answers: the statuses and data the protocol-following key gives,
    // each answer left as it is; then the same frames replayed.
    {
        Layout l;
        l.Number(0, 255);
        for (const Exchange& e : gLog) {
            l.Number(e.status, 255);
            l.Number(e.plain.size(), 2060);
            l.Run(e.plain);
            l.Number(0, 3);
        }
        Write("transact", "session", l.Done());
    }
    // The key's side: the host's frames in order, each as it was sent.
    {
        Layout l;
        for (std::size_t i = 0; i < gLog.size() && i < 64; ++i) {
            l.Number(0, 255);
            l.Number(gLog[i].frame.size(), 2200);
            l.Run(gLog[i].frame);
        }
        Write("sim_frame", "session", l.Done());
    }
    // The reader: the first frame and the key's answer to it, behind the ATR.
    {
        const Exchange& e = gLog.front();
        Layout l;
        l.Number(2056, 4200);
        l.Number(e.frame.size(), 4200);
        l.Run(e.frame);
        l.Number(1, 4);
        Layout script;
        for (const Bytes* reply : {static_cast<const Bytes*>(&reader.Atr), &e.answer}) {
            script.Number(0, 2);
            script.Number(reply->size(), 4200);
            script.Run(*reply);
        }
        l.Run(script.Done());
        Write("reader_frame", "exchange", l.Done());
    }
    // Hexadecimal text: a key identifier both ways.
    for (const HsmFileInfo& f : files)
        if (!f.Id.empty()) {
            Layout l;
            const Bytes id = Hex::HexStringToByteArray(f.Id);
            l.Number(0x80000000u, 0xFFFFFFFFu);
            l.Number(0x80000000u + id.size(), 0xFFFFFFFFu);
            l.Number(32, 64);
            l.Run(Bytes(f.Id.begin(), f.Id.end()));
            l.Run(id);
            Write("hex", "key-id", l.Done());
        }
    // Certificates in every form a file may hold them.
    const auto cert = testcerts::TestCertificate::WithSubjectKeyId(testcerts::IdOf(20));
    const auto bare = testcerts::TestCertificate({});
    const std::string pem = cert.Pem(), p7pem = cert.Pkcs7Pem();
    Write("x509", "der", cert.Der());
    Write("x509", "der-without-id", bare.Der());
    Write("x509", "pem", Bytes(pem.begin(), pem.end()));
    Write("x509", "pkcs7", cert.Pkcs7());
    Write("x509", "pkcs7-pem", Bytes(p7pem.begin(), p7pem.end()));
    Write("x509", "pkcs12", cert.Pkcs12());
    std::cout << gLog.size() << " exchanges recorded\n";
    return 0;
}
