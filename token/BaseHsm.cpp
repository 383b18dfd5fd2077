/*
 * Holds the keys of secure messaging and the login state, and builds logout and the device
 * information request on HsmTransact, which a derived class supplies. A key change first makes a
 * new AesSw and a MAC over it, then moves both into place, so Cipher and Mac stay a pair. The
 * constructor starts from the default key and PutKeyInForce replaces it. DropSession goes back to
 * it whatever the key says, Logout only after status 0 and with FirmwareMinor 0.
 */
#include "token/BaseHsm.h"

#include "crypto/Pack.h"
#include "token/DefaultKey.h"
#include "token/HsmException.h"

#include <openssl/crypto.h>

#include <new>
#include <stdexcept>

namespace {

// Destroys an AesSw and wipes its storage (the round keys) before freeing it.
struct WipingAesDelete {
    void operator()(AesSw* aes) const noexcept
    {
        aes->~AesSw();
        // The destructor has to run first, as the object is gone once its bytes are overwritten;
        // OPENSSL_cleanse is used because a plain memset before a free may be optimized away.
        OPENSSL_cleanse(static_cast<void*>(aes), sizeof(AesSw));
        ::operator delete(static_cast<void*>(aes));
    }
};

constexpr std::int32_t MacBits = 48;

// NewCipher takes its storage from plain operator new, which guarantees no more than this
// alignment.
static_assert(alignof(AesSw) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

} // namespace

std::shared_ptr<AesSw> BaseHsm::NewCipher(std::span<const std::uint8_t> key)
{
    void* storage = ::operator new(sizeof(AesSw));
    std::shared_ptr<AesSw> aes(new (storage) AesSw(), WipingAesDelete{});
    aes->SetKey(key, 0, 16);
    return aes;
}

BaseHsm::BaseHsm(std::shared_ptr<IHsmClock> clock)
    : Clock(clock ? std::move(clock) : std::make_shared<SystemHsmClock>())
{
    PutDefaultKeyInForce();
    // Shares the cipher just made and keeps it alive, so this MAC stays under the default key when
    // Cipher is replaced later.
    DefaultMac = std::make_unique<CbcMac>(Cipher, MacBits);
}

BaseHsm::~BaseHsm() = default;

void BaseHsm::SetOpTime() {}

void BaseHsm::PutDefaultKeyInForce()
{
    const SecureBytes key = DefaultKey();
    auto cipher = NewCipher(key);
    auto mac = std::make_unique<CbcMac>(cipher, MacBits);
    // Nothing below can throw, so a failure above leaves the old pair whole, which DropSession
    // relies on.
    Cipher = std::move(cipher);
    Mac = std::move(mac);
}

void BaseHsm::DropSession() noexcept
{
    // Cleared before the keys are touched, so the role is gone even when making the new cipher
    // fails.
    SessionState = ::SessionState::None;
    try {
        PutDefaultKeyInForce();
    } catch (...) {
        // Only memory can fail here; the keys stay as they were.
    }
}

void BaseHsm::PutKeyInForce(std::span<const std::uint8_t> key, std::span<const std::uint8_t> counter)
{
    auto cipher = NewCipher(key);
    auto mac = std::make_unique<CbcMac>(cipher, MacBits);
    std::unique_ptr<CtrBlockCipher> ctr;
    if (!counter.empty())
        ctr = std::make_unique<CtrBlockCipher>(cipher, counter, 0);
    // Nothing is replaced until everything is made.
    Cipher = std::move(cipher);
    Mac = std::move(mac);
    if (ctr)
        Ctr = std::move(ctr);
}

void BaseHsm::Logout() noexcept
{
    try {
        std::vector<std::uint8_t> answer;
        if (HsmTransact(HsmCommand::Logout, {}, 0, answer) != 0)
            return;
        SessionState = ::SessionState::None;
        // Newer firmware keeps the login's keys after a logout.
        if (FirmwareMinor != 0)
            return;
        PutDefaultKeyInForce();
    } catch (...) {
        // Logging out never fails for the caller.
    }
}

void BaseHsm::GetInfo()
{
    std::vector<std::uint8_t> answer;
    std::uint8_t status = HsmTransact(HsmCommand::GetInfo, {}, 32, answer);
    // Status 64: the key is busy; ask again after a pause, a bounded number of times.
    for (int repeat = 0; status == 64 && repeat < MaxInfoRepeats; ++repeat) {
        // With 50 repeats this makes at most 51 requests and 5 seconds of pauses.
        Clock->Sleep(std::chrono::milliseconds(100));
        answer.clear();
        status = HsmTransact(HsmCommand::GetInfo, {}, 32, answer);
    }
    if (status != 0)
        throw HsmException("Помилка отримання інформації про пристрій", status);
    // The reads below reach byte 31. Both checks come before the first assignment, so a failed
    // request leaves the earlier values in place.
    if (answer.size() < 32)
        throw HsmException("Помилка: невірний формат інформації про пристрій", 8);

    SerialNumber = Pack::LE_To_UInt32(answer, 0);
    Model = Pack::LE_To_UInt32(answer, 4);
    FirmwareMajor = answer[8];
    MemorySize = answer[9];
    MaxAuthAttempts = answer[10];
    UsedAuthAttempts = answer[11];
    MaxSessions = Pack::LE_To_UInt16(answer, 12);
    InfoHalf14 = Pack::LE_To_UInt16(answer, 14);
    SelfTestResult = Pack::LE_To_UInt32(answer, 16);
    InfoWord20 = Pack::LE_To_UInt32(answer, 20);
    InfoHalf24 = Pack::LE_To_UInt16(answer, 24);
    InfoHalf26 = Pack::LE_To_UInt16(answer, 26);
    InfoHalf28 = Pack::LE_To_UInt16(answer, 28);
    // Keeps the low 14 bits: 0xC001 becomes 0x0001.
    InfoBits30 = static_cast<std::uint16_t>(Pack::LE_To_UInt16(answer, 30) & 0x3FFF);
}
