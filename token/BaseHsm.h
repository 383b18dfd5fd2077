#pragma once

#include "crypto/AesSw.h"
#include "crypto/CbcMac.h"
#include "crypto/CtrBlockCipher.h"
#include "token/HsmCert.h"
#include "token/HsmClock.h"
#include "token/HsmCommand.h"
#include "token/HsmFileInfo.h"
#include "token/HsmFileType.h"
#include "token/HsmPageInfo.h"
#include "token/HsmType.h"
#include "token/LogRecord.h"
#include "token/SessionState.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Nothing calls through it; it marks the key object's family.
class IBaseHsm {
public:
    virtual ~IBaseHsm() = default;
};

// The key's state and operations. The transport (frame, PC/SC, device
// session) comes from HsmCcid. One thread uses an object at a time: every
// exchange advances Mac and Ctr.
class BaseHsm : public IBaseHsm {
public:
    // How many times the information request is repeated while the key
    // answers status 64, 100 ms apart, before giving up with that status.
    static constexpr int MaxInfoRepeats = 50;

    // Without a clock the system clock serves.
    explicit BaseHsm(std::shared_ptr<IHsmClock> clock = nullptr);
    ~BaseHsm() override;
    BaseHsm(const BaseHsm&) = delete;
    BaseHsm& operator=(const BaseHsm&) = delete;

    // Sends one command and returns the answer's status; answer receives the
    // plaintext answer data, empty when the answer carries none. Data may be
    // empty (no data).
    virtual std::uint8_t HsmTransact(HsmCommand opcode, std::span<const std::uint8_t> data,
                                     std::int32_t expectedLength, std::vector<std::uint8_t>& answer) = 0;
    virtual HsmType GetHsmType() const = 0;
    // Opens a device session unless one is open and, unless told not to,
    // authenticates the device. resetWhenBusy: answer status 44 by command
    // 166 and one more try.
    virtual void OpenSession(bool resetWhenBusy, bool withoutAuthentication) = 0;
    // Never raises.
    virtual void CloseSession() noexcept = 0;
    // Sets the key's clock; the base class has no clock to set.
    virtual void SetOpTime();

    // Ends the role's login; never raises. A non-zero status changes nothing.
    void Logout() noexcept;

    // Reads the 32-byte device information record into the fields.
    void GetInfo();

    // The ephemeral P-256 exchange that proves the key genuine and puts the
    // keys derived from it in force.
    void AuthDevice();

    // K1 and K2 of a password (UTF-8): bytes 0-15 and 32-47 of the last of
    // 10,000 chained SHA-512 digests, written at the front of first and
    // second (each at least 16 bytes).
    static void HashPassword(std::string_view password, std::span<std::uint8_t> first,
                             std::span<std::uint8_t> second);
    void Login(std::string_view password);
    void LoginSo(std::string_view password);
    // Changes the password of the role logged in.
    void SetPassword(std::string_view password);
    // Formats the key with a new user password.
    void Format(std::string_view userPassword);
    // The limit of wrong user logins.
    void SetSecurityParams(std::uint8_t limit);
    // Unblocks the user.
    void UnlockCo();

    // The header of every page, in page order: at most the first 256, the
    // pages a one-byte page number can name.
    std::vector<HsmPageInfo> GetMemoryMap();
    // 2040 bytes for each free page of the map.
    static std::uint32_t GetFreeSpace(const std::vector<HsmPageInfo>& map);
    // The page's data; info receives its header, and only on success.
    std::vector<std::uint8_t> ReadPage(std::uint8_t page, HsmPageInfo& info);
    // Checks come first: a refused write sends nothing. Empty data writes
    // a page of length 0.
    void WritePage(std::uint8_t page, bool isPublic, HsmFileType dataType, std::uint8_t firstPage,
                   std::span<const std::uint8_t> data);
    void ErasePage(std::uint8_t page);

    // The whole event log, entry by entry from index 0 until the key answers
    // 97; nothing on an error.
    std::vector<LogRecord> ReadLog();
    // The seven-character name of a logged operation; empty for any other value.
    static std::string OpcodeToStr(std::int32_t opcode);
    // The record of the key on a page (opcode 80).
    HsmFileInfo GetKeyInfo(std::uint8_t page);
    // The record of the file whose first page it is, from its object header.
    HsmFileInfo GetFileInfo(std::uint8_t page);
    // Every object the login state may see (private ones only while the user
    // is logged in), by falling index of the page each was first met at,
    // with its pages. Continuation pages are known from the map and not
    // read. A page whose link names no listed object starts one, also when
    // its first page is free (what an erasure cut short leaves); such a page
    // too short for a header lists, unread, as nameless data of its length.
    // The first failing exchange ends the listing.
    std::vector<HsmFileInfo> ListFiles();

    // Stores a file object: its 104-byte object header, then the data, in
    // chunks of 2040 bytes from the highest free page down, the first page
    // (with the header) first, every page linked to the first. keyId is
    // hexadecimal text of 0, 40 or 64 digits; empty data stores the header
    // alone. A file of more than one page does not start on page 255 (its
    // link would read "none"). Every refusal comes before the first page
    // write; there is no undo: a page write that fails part way leaves the
    // pages written before it and raises its own error.
    void WriteFile(std::string_view keyId, std::string_view label, std::string_view application, bool isPublic,
                   HsmFileType type, std::span<const std::uint8_t> data);
    // The object's Size data bytes, its pages in list order, each page's link
    // checked against the record's. Pages that carry fewer bytes than Size
    // (a write cut short) raise std::invalid_argument once all are read.
    std::vector<std::uint8_t> ReadFile(const HsmFileInfo& info);
    // Erases the pages in list order, the first page first (a key's one page
    // too); the first failure ends it, the pages before it erased.
    void DeleteFile(const HsmFileInfo& info);
    // The key signs the identifier of one of its keys with its device key;
    // the attestation (version, identifier length L, identifier, signature,
    // device certificate: L + 206 bytes) is verified before it is returned.
    // Nothing is sent without a device certificate or for an identifier of
    // other than 20 or 32 bytes.
    std::vector<std::uint8_t> KeyAttestate(const HsmFileInfo& record);
    // Checks an attestation against the built-in issuer key, with no key
    // object; identifier receives the identifier bytes as soon as the layout
    // holds, also when the certificate or the signature then fails.
    static HsmCert VerifyKeyAttestate(std::span<const std::uint8_t> attestation,
                                      std::vector<std::uint8_t>& identifier);

    // The key blob of the exportable key on the record's first page (opcode
    // 70): the answer without its first 104 bytes. The host does not read it.
    std::vector<std::uint8_t> ExportKey(HsmFileInfo info);
    // Hands a key blob to the key with the record's label, application name,
    // mechanism, flags, parameter and size; the key stores it on the lowest
    // free page (opcode 68). On success the record's pages become that page;
    // on failure the record is unchanged. Returns the key's answer.
    std::vector<std::uint8_t> ImportKey(HsmFileInfo& info, std::span<const std::uint8_t> blob);

    // Secure messaging: the AES key in force, the MAC under it, the MAC under
    // the default key (never replaced) and the CTR cipher (none until a key
    // exchange sets it; never cleared).
    std::shared_ptr<AesSw> Cipher;
    std::unique_ptr<CbcMac> Mac;
    std::unique_ptr<CbcMac> DefaultMac;
    std::unique_ptr<CtrBlockCipher> Ctr;

    // Set by device authentication once the certificate verifies; never cleared.
    std::optional<HsmCert> DeviceCert;

    ::SessionState SessionState = ::SessionState::None;

    // Device information (GetInfo); FirmwareMinor comes from the ATR.
    std::uint32_t SerialNumber = 0;
    std::uint32_t Model = 0;
    std::uint32_t SelfTestResult = 0;
    std::uint32_t InfoWord20 = 0;
    std::uint16_t MaxSessions = 0;
    std::uint16_t InfoHalf14 = 0;
    std::uint16_t InfoHalf24 = 0;
    std::uint16_t InfoHalf26 = 0;
    std::uint16_t InfoHalf28 = 0;
    std::uint16_t InfoBits30 = 0;
    std::uint8_t FirmwareMajor = 0;
    std::uint8_t MemorySize = 0;
    std::uint8_t MaxAuthAttempts = 0;
    std::uint8_t UsedAuthAttempts = 0;
    std::uint8_t FirmwareMinor = 0;

    // An AesSw keyed with the 16 bytes at key[0..15]; its round keys are
    // wiped when the last holder drops it.
    static std::shared_ptr<AesSw> NewCipher(std::span<const std::uint8_t> key);

protected:
    // A new AesSw keyed with a fresh copy of the default key, and a new MAC over it.
    void PutDefaultKeyInForce();
    // Gives up the device session whatever the key answers, when what the
    // key did with the last command cannot be known: no role, the default
    // key in force. Never raises.
    virtual void DropSession() noexcept;
    // A new AesSw keyed with key[0..15], a new MAC over it and, when counter
    // is given, a new CTR cipher over the same AesSw from counter[0..15].
    void PutKeyInForce(std::span<const std::uint8_t> key, std::span<const std::uint8_t> counter);

    std::shared_ptr<IHsmClock> Clock;

private:
    void LoginAs(std::string_view password, HsmCommand command, ::SessionState role);
};
