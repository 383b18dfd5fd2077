#pragma once

#include "crypto/AesSw.h"
#include "crypto/CbcMac.h"
#include "crypto/CtrBlockCipher.h"
#include "token/HsmCert.h"
#include "token/HsmClock.h"
#include "token/HsmCommand.h"
#include "token/HsmFileType.h"
#include "token/HsmPageInfo.h"
#include "token/HsmType.h"
#include "token/SessionState.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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

    // The header of every page, in page order.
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
    // A new AesSw keyed with key[0..15], a new MAC over it and, when counter
    // is given, a new CTR cipher over the same AesSw from counter[0..15].
    void PutKeyInForce(std::span<const std::uint8_t> key, std::span<const std::uint8_t> counter);

    std::shared_ptr<IHsmClock> Clock;

private:
    void LoginAs(std::string_view password, HsmCommand command, ::SessionState role);
};
