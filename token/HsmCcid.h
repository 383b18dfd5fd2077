#pragma once

#include "token/BaseHsm.h"
#include "token/Pcsc.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The key object's transport: the card connection, the command frame with
// its secure messaging, and the device session.
class HsmCcid : public BaseHsm {
public:
    // Opens the first reader whose name begins with readerPrefix and whose
    // key answers the information request with serialNumber (any key when
    // none is given). Readers that fail are skipped and released. The
    // context stays the caller's. Raises HsmException("Не знайдено", 1).
    HsmCcid(SCARDCONTEXT context, const std::string& readerPrefix, std::optional<std::uint32_t> serialNumber,
            std::shared_ptr<IHsmClock> clock = nullptr);
    // Disposes of the object: the device session is closed and the card
    // released, leaving the card.
    ~HsmCcid() override;

    // Frames, MACs, encrypts (while a role is logged in), sends, decrypts and
    // checks one command. More than 2049 bytes of data raise
    // std::invalid_argument and send nothing.
    std::uint8_t HsmTransact(HsmCommand opcode, std::span<const std::uint8_t> data, std::int32_t expectedLength,
                             std::vector<std::uint8_t>& answer) override;
    // Command 32 (and 166 once for a busy key), then device authentication;
    // a failed authentication closes the session again and puts the default
    // key back in force. Nothing is sent while a session is open.
    void OpenSession(bool resetWhenBusy, bool withoutAuthentication) override;
    // Closes the device session, if one is open; never raises.
    void CloseSession() noexcept override;
    // With true: closes the device session and releases the connection.
    virtual void Dispose(bool disposing) noexcept;

    // The name begins with the prefix, compared byte by byte, case-sensitively.
    static bool ReaderFilter(std::string_view name, std::string_view prefix);
    // The firmware's minor version from a recognised ATR, 0 for any other.
    static std::uint8_t FirmwareMinorFromAtr(std::span<const std::uint8_t> atr);

    // Longest command data and size of the receive buffer.
    static constexpr std::size_t MaxDataLength = 2049;
    static constexpr std::size_t ReceiveBufferSize = 2056;

    SCARDCONTEXT Context;
    std::unique_ptr<PcscCard> Reader;
    std::uint16_t SessionId = 0;

protected:
    // Sends command 36 best effort, then forgets the session whatever the
    // key answered: the next OpenSession opens a new one.
    void DropSession() noexcept override;
};
