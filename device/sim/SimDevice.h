// The simulated key's answers to command frames: the frame layer (MAC,
// device sessions, CTR encryption in step with the host) and the commands.
#pragma once

#include "device/sim/SimBytes.h"
#include "device/sim/SimCrypto.h"
#include "device/sim/SimFaults.h"
#include "device/sim/SimState.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace sim {

// The build's default secure-messaging key, a fresh copy on every call.
Secret DefaultKey();

// Where the key's state goes after every change.
class StateStore {
public:
    virtual ~StateStore() = default;
    // Throws when the state could not be stored; the key then answers an
    // error and keeps its old state. Once it is stored, returns what the log
    // should hear of it (a directory not flushed), or nothing.
    virtual std::string Save(const KeyState& s) = 0;
};

class FileStateStore : public StateStore {
public:
    explicit FileStateStore(std::string path) : path_(std::move(path)) {}
    std::string Save(const KeyState& s) override;
    // The test switch: at the step of the write, a line to log, and the
    // process waits there until it is killed.
    void HoldIn(WriteHold hold, std::ostream& log)
    {
        hold_ = hold;
        holdLog_ = &log;
    }

private:
    std::string path_;
    std::optional<WriteHold> hold_;
    std::ostream* holdLog_ = nullptr;
    unsigned writes_ = 0;
};

enum class Role { None, SecurityOfficer, User };

// Certificate bytes 0-75 signed by the issuer: r then s over SHA-256.
Bytes SignCertificate(ByteView body76, const EcKey& issuer);

class Device {
public:
    // issuerPem is read when a switch needs a certificate signed anew, and at
    // the first key export or import, which derive the transport key from it.
    Device(KeyState state, StateStore& store, Faults faults = {}, const std::string& issuerPem = {});
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Card reset: every device session ends. Returns the ATR.
    Bytes PowerUp();
    // One command frame in, its answer out (at least 8 bytes unless a switch
    // cuts it). Never throws for any input.
    Bytes Transmit(ByteView frame);
    // A switch has pulled the card.
    bool Vanished() const { return faults_.vanishAfter && answered_ >= *faults_.vanishAfter; }

    const KeyState& State() const { return state_; }
    Bytes Atr() const;
    std::size_t OpenSessions() const { return sessions_.size(); }
    // The clock as last set by the host (seconds since 2020-01-01), if set.
    std::optional<std::uint32_t> Clock() const { return clock_; }

    // One line per frame (opcode, session, lengths, status); never data.
    void SetLog(std::ostream* log) { log_ = log; }

private:
    struct Session {
        std::uint16_t id = 0;
        std::unique_ptr<Aes128> aes;   // the key in force for MACs and CTR
        std::unique_ptr<CtrStream> ctr;
        bool authenticated = false;
        Role role = Role::None;
    };
    struct Reply {
        std::uint8_t status = 0;
        Bytes data;
        // Run once the answer is built under the keys the command came with.
        std::function<void()> after;
    };
    struct Frame {
        std::uint8_t op = 0;
        std::uint16_t session = 0;
        std::size_t headerSize = 0;
        std::size_t dataSize = 0;
    };

    std::uint8_t Parse(ByteView frame, Frame& f) const;
    Bytes Answer(Aes128& macKey, CtrStream* ctr, std::uint8_t op, Reply& r, bool fault);
    Bytes ErrorUnderDefault(std::uint8_t status);
    Reply Dispatch(const Frame& f, Session* s, Secret& data);
    // Runs the change on a copy of the state, stores it, and only then takes
    // it over; StorageFailed when the copy cannot be stored.
    std::uint8_t Commit(const std::function<void(KeyState&)>& change);

    Reply Info(const Secret& data);
    Reply MemoryMap(const Secret& data);
    Reply ReadPage(Session* s, const Secret& data);
    Reply WritePage(Session* s, const Secret& data);
    Reply ErasePage(Session* s, const Secret& data);
    Reply KeyInfo(Session* s, const Secret& data);
    Reply Attest(Session* s, const Secret& data);
    Reply ExportKey(Session* s, const Secret& data);
    Reply ImportKey(Session* s, const Secret& data);
    Reply SetClock(const Secret& data);
    Reply OpenSession(const Secret& data);
    Reply CloseSession(Session* s, const Secret& data);
    Reply ResetSessions(const Secret& data);
    Reply Logout(Session* s, const Secret& data);
    Reply Authenticate(Session* s, const Secret& data);
    Reply Login(Session* s, const Secret& data, Role role);
    Reply SetPassword(Session* s, const Secret& data);
    Reply Format(Session* s, const Secret& data);
    Reply SetLimit(Session* s, const Secret& data);
    Reply Unlock(Session* s, const Secret& data);
    Reply ReadLog(Session* s, const Secret& data);

    // Appends an entry, numbered on from the last, at the clock's present
    // time, to the state a change is being made on.
    void AppendLog(KeyState& k, std::uint8_t opcode, std::uint8_t page = kNoPage,
                   std::uint8_t parameter = kNoParameter, std::uint32_t keyId = kNoKeyId) const;
    // The time last set plus the whole seconds since; 0 until the host sets it.
    std::uint32_t ClockNow() const;

    std::uint16_t NewSessionId();
    void PutDefaultKey(Session& s);
    Bytes PresentedCertificate(const std::string& issuerPem) const;
    // Derived once; throws when the issuer key cannot be read.
    const Secret& TransportKey();

    KeyState state_;
    StateStore& store_;
    Faults faults_;
    Aes128 defaultAes_;
    EcKey deviceKey_;
    Bytes certificate_;  // as presented, after the certificate switches
    std::string issuerPem_;
    std::optional<Secret> transportKey_;
    std::map<std::uint16_t, Session> sessions_;
    std::uint16_t nextSession_ = 0;
    unsigned answered_ = 0;
    std::optional<std::uint32_t> clock_;
    std::chrono::steady_clock::time_point clockSetAt_;
    std::ostream* log_ = nullptr;
};

}  // namespace sim
