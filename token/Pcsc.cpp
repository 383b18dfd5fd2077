#include "token/Pcsc.h"

#include <reader.h>

PcscError::PcscError(LONG code) : std::runtime_error(pcsc_stringify_error(code)), code_(code) {}

void PcscCheck(LONG rc)
{
    if (rc != SCARD_S_SUCCESS)
        throw PcscError(rc);
}

PcscContext::PcscContext()
{
    PcscCheck(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &handle_));
}

PcscContext::~PcscContext()
{
    SCardReleaseContext(handle_);
}

bool PcscContext::IsValid() const noexcept
{
    return SCardIsValidContext(handle_) == SCARD_S_SUCCESS;
}

std::vector<std::string> PcscContext::ListReaders() const
{
    return PcscListReaders(handle_);
}

std::vector<std::string> PcscListReaders(SCARDCONTEXT context)
{
    DWORD len = 0;
    LONG rc = SCardListReaders(context, nullptr, nullptr, &len);
    if (rc == SCARD_E_NO_READERS_AVAILABLE)
        return {};
    PcscCheck(rc);
    std::vector<char> buf(len);
    rc = SCardListReaders(context, nullptr, buf.data(), &len);
    if (rc == SCARD_E_NO_READERS_AVAILABLE)
        return {};
    PcscCheck(rc);
    std::vector<std::string> readers;
    // A multi-string: names separated by NUL, ended by an empty name.
    for (std::size_t i = 0; i < len && buf[i] != '\0';) {
        std::string name(&buf[i]);
        i += name.size() + 1;
        readers.push_back(std::move(name));
    }
    return readers;
}

PcscCard::PcscCard(SCARDCONTEXT context, const std::string& reader)
{
    PcscCheck(SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &handle_, &protocol_));
}

PcscCard::~PcscCard()
{
    Release();
}

void PcscCard::Disconnect()
{
    if (handle_ == 0)
        return;
    PcscCheck(SCardDisconnect(handle_, SCARD_LEAVE_CARD));
    handle_ = 0;
}

void PcscCard::Release() noexcept
{
    if (handle_ != 0) {
        SCardDisconnect(handle_, SCARD_LEAVE_CARD);
        handle_ = 0;
    }
}

std::vector<std::uint8_t> PcscCard::Transmit(const std::vector<std::uint8_t>& apdu, std::size_t maxAnswer)
{
    std::vector<std::uint8_t> answer(maxAnswer);
    DWORD len = static_cast<DWORD>(answer.size());
    PcscCheck(SCardTransmit(handle_, SCARD_PCI_T1, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr,
                            answer.data(), &len));
    answer.resize(len);
    return answer;
}

std::vector<std::uint8_t> PcscCard::Atr() const
{
    DWORD len = 0;
    PcscCheck(SCardGetAttrib(handle_, SCARD_ATTR_ATR_STRING, nullptr, &len));
    if (len == 0)
        return {};
    std::vector<std::uint8_t> atr(len);
    DWORD got = len;
    PcscCheck(SCardGetAttrib(handle_, SCARD_ATTR_ATR_STRING, atr.data(), &got));
    if (got != len)
        return {};
    return atr;
}
