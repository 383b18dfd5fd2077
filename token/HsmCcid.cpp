#include "token/HsmCcid.h"

#include "crypto/Pack.h"
#include "token/HsmException.h"
#include "token/SecureBytes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace {

// Wipes a frame or an answer on every way out of an exchange: while a role
// is logged in they hold plaintext data.
class WipeOnExit {
public:
    // Holds a reference, so the guard must be declared after the vector it wipes; it is then
    // destroyed first.
    explicit WipeOnExit(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    ~WipeOnExit() { Cleanse(bytes_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::vector<std::uint8_t>& bytes_;
};

constexpr std::size_t MacSize = 6;

} // namespace

HsmCcid::HsmCcid(SCARDCONTEXT context, const std::string& readerPrefix, std::optional<std::uint32_t> serialNumber,
                 std::shared_ptr<IHsmClock> clock)
    : BaseHsm(std::move(clock)), Context(context)
{
    const auto readers = PcscListReaders(Context);
    for (const auto& name : readers) {
        if (!ReaderFilter(name, readerPrefix))
            continue;
        try {
            // Reader has to be set before GetInfo(), whose exchange goes through it.
            Reader = std::make_unique<PcscCard>(Context, name);
            const auto atr = Reader->Atr();
            if (!atr.empty()) {
                FirmwareMinor = FirmwareMinorFromAtr(atr);
                GetInfo();
                if (!serialNumber || *serialNumber == SerialNumber)
                    return;
            }
        } catch (const std::exception&) {
            // This reader is skipped; try the next one.
        }
        // Reached after a wrong serial number, an empty ATR or an exception. Without it the last
        // rejected card would stay connected while the next is tried.
        Reader.reset();
    }
    throw HsmException("Не знайдено", 1);
}

HsmCcid::~HsmCcid()
{
    // Inside a destructor the virtual call resolves to this class's own Dispose, not to an
    // override further down.
    Dispose(true);
}

bool HsmCcid::ReaderFilter(std::string_view name, std::string_view prefix)
{
    return name.starts_with(prefix);
}

std::uint8_t HsmCcid::FirmwareMinorFromAtr(std::span<const std::uint8_t> atr)
{
    static constexpr std::array<std::uint8_t, 9> Head = {0x3B, 0x8F, 0x11, 0x81, 0x00, 'Z', 'U', 'T', 'A'};
    if (atr.size() != 20 || !std::equal(Head.begin(), Head.end(), atr.begin()))
        return 0;
    // Byte 11 is taken as an ASCII digit: '3' (0x33) gives 3.
    return static_cast<std::uint8_t>(atr[11] - 0x30);
}

// Builds the frame as header, data, 6-byte MAC and expected length, and returns the key's status
// byte. A non-zero status is returned, not thrown; exceptions mean that the exchange itself
// failed, and answer is then left empty.
std::uint8_t HsmCcid::HsmTransact(HsmCommand opcode, std::span<const std::uint8_t> data, std::int32_t expectedLength,
                                  std::vector<std::uint8_t>& answer)
{
    answer.clear();
    const std::size_t n = data.size();
    if (n > MaxDataLength)
        throw std::invalid_argument("Надто довгий блок даних для передачі");

    const std::size_t lc = n + MacSize;
    const std::int64_t le = static_cast<std::int64_t>(expectedLength) + static_cast<std::int64_t>(MacSize);
    // Both lengths include the MAC. 249 data bytes give lc 255 and still fit the short form, while
    // 250 give 256 and need the extended one.
    const bool extended = lc > 255 || le > 256;
    const std::size_t header = extended ? 7 : 5;
    std::vector<std::uint8_t> frame(header + n + MacSize + (extended ? 2 : 1));
    WipeOnExit wipeFrame(frame);

    frame[0] = 0xFF;
    frame[1] = static_cast<std::uint8_t>(opcode);
    frame[2] = static_cast<std::uint8_t>(SessionId & 0xFF);
    frame[3] = static_cast<std::uint8_t>(SessionId >> 8);
    if (extended) {
        frame[4] = 0x00;
        frame[5] = static_cast<std::uint8_t>(lc >> 8);
        frame[6] = static_cast<std::uint8_t>(lc & 0xFF);
        frame[frame.size() - 2] = static_cast<std::uint8_t>((le >> 8) & 0xFF);
        frame[frame.size() - 1] = static_cast<std::uint8_t>(le & 0xFF);
    } else {
        frame[4] = static_cast<std::uint8_t>(lc);
        // An le of 256 is written as 0x00, which the short form reads as 256.
        frame[frame.size() - 1] = static_cast<std::uint8_t>(le & 0xFF);
    }
    std::copy(data.begin(), data.end(), frame.begin() + static_cast<std::ptrdiff_t>(header));

    const auto macAt = static_cast<std::int32_t>(header + n);
    // The MAC covers the header and the plaintext data, so it must be computed before the
    // encryption below. The expected length at the end is outside it.
    Mac->Update(frame, 0, macAt);
    Mac->Final(frame, macAt);

    // Decided once, so that command and answer are treated alike. Only the data is encrypted;
    // header and MAC stay readable.
    const bool encrypted = SessionState != ::SessionState::None && Ctr;
    if (encrypted && n > 0)
        Ctr->Encrypt(frame, static_cast<std::int32_t>(header), frame, static_cast<std::int32_t>(header),
                     static_cast<std::int32_t>(n));

    if (!Reader || Reader->Handle() == 0)
        throw PcscError(SCARD_E_INVALID_HANDLE);
    std::vector<std::uint8_t> received = Reader->Transmit(frame, ReceiveBufferSize);
    WipeOnExit wipeReceived(received);

    const std::size_t d = received.size();
    // The shortest answer is 8 bytes: a 6-byte MAC and two trailing bytes, the last being the
    // status. Anything between them is data.
    if (d < 8)
        throw HsmException("Помилка обміну даними", 8);
    if (encrypted && d > 8)
        Ctr->Encrypt(received, 6, received, 6, static_cast<std::int32_t>(d - 8));

    const std::uint8_t status = received[d - 1];
    std::array<std::uint8_t, MacSize> mac{};
    // Runs over the decrypted data and both trailing bytes, so decryption has to come first and
    // the status is covered too.
    Mac->Update(received, 6, static_cast<std::int32_t>(d - 6));
    Mac->Final(mac, 0);
    bool accepted = CRYPTO_memcmp(mac.data(), received.data(), MacSize) == 0;
    // An error answer may come MACed under the default key.
    if (!accepted && status != 0) {
        DefaultMac->Update(received, 6, static_cast<std::int32_t>(d - 6));
        DefaultMac->Final(mac, 0);
        accepted = CRYPTO_memcmp(mac.data(), received.data(), MacSize) == 0;
    }
    if (!accepted)
        throw HsmException("Помилка обміну даними (неправильна контрольна сума)", 42);

    if (d > 8)
        answer.assign(received.begin() + 6, received.end() - 2);
    return status;
}

void HsmCcid::OpenSession(bool resetWhenBusy, bool withoutAuthentication)
{
    if (SessionId != 0)
        return;
    std::vector<std::uint8_t> answer;
    std::uint8_t status = HsmTransact(HsmCommand::OpenSession, {}, 2, answer);
    if (status == 44 && resetWhenBusy) {
        std::vector<std::uint8_t> ignored;
        HsmTransact(HsmCommand::ResetSessions, {}, 0, ignored);
        status = HsmTransact(HsmCommand::OpenSession, {}, 2, answer);
    }
    if (status != 0)
        throw HsmException("Помилка відкриття сесії", status);
    if (answer.size() < 2)
        throw HsmException("Помилка обміну даними", 8);
    SessionId = Pack::LE_To_UInt16(answer, 0);
    if (withoutAuthentication)
        return;
    try {
        AuthDevice();
    } catch (...) {
        // An unauthenticated session is not kept: the next login starts anew.
        DropSession();
        throw;
    }
}

void HsmCcid::DropSession() noexcept
{
    // Command 36 as a close sends it; the key may no longer follow the host,
    // so the session is given up whatever it answered.
    CloseSession();
    SessionId = 0;
    BaseHsm::DropSession();
}

void HsmCcid::CloseSession() noexcept
{
    if (SessionId == 0)
        return;
    try {
        std::vector<std::uint8_t> answer;
        // The status is not looked at: any answer that passes the MAC check clears the session,
        // while an exception skips the three lines below.
        HsmTransact(HsmCommand::CloseSession, {}, 0, answer);
        SessionId = 0;
        SessionState = ::SessionState::None;
        PutDefaultKeyInForce();
    } catch (...) {
        // Closing never fails for the caller; a failed exchange changes nothing.
    }
}

void HsmCcid::Dispose(bool disposing) noexcept
{
    if (!disposing)
        return;
    // The session is closed first because that command still needs Reader.
    if (SessionId != 0)
        CloseSession();
    if (Reader) {
        Reader->Release();
        Reader.reset();
    }
}
