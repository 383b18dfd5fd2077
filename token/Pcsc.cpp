#include "token/Pcsc.h"

#include <reader.h>

#include <algorithm>
#include <cstring>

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
    if (handle_ == 0 || SCardIsValidContext(handle_) != SCARD_S_SUCCESS)
        return false;
    // pcsc-lite answers the check above from the client's own table, so a
    // context whose resource manager has stopped or restarted still passes
    // it. A reader listing asks the resource manager itself; "no readers" is
    // an answer too.
    DWORD len = 0;
    const LONG rc = SCardListReaders(handle_, nullptr, nullptr, &len);
    return rc == SCARD_S_SUCCESS || rc == SCARD_E_NO_READERS_AVAILABLE;
}

std::vector<std::string> PcscContext::ListReaders() const
{
    return PcscListReaders(handle_);
}

namespace {

// How often a listing is sized anew while readers keep coming in between
// the call that sizes the buffer and the one that fills it.
constexpr int ListAttempts = 8;

// Names separated by NUL and ended by an empty name, read only within the
// n bytes given: a name without its NUL ends at the end of the data.
std::vector<std::string> SplitMultiString(const char* data, std::size_t n)
{
    std::vector<std::string> names;
    std::size_t i = 0;
    while (i < n && data[i] != '\0') {
        const auto* nul = static_cast<const char*>(std::memchr(data + i, '\0', n - i));
        const std::size_t end = nul ? static_cast<std::size_t>(nul - data) : n;
        names.emplace_back(data + i, end - i);
        i = end + 1;
    }
    return names;
}

}  // namespace

std::vector<std::string> PcscListReaders(SCARDCONTEXT context)
{
    for (int attempt = 1;; ++attempt) {
        DWORD len = 0;
        LONG rc = SCardListReaders(context, nullptr, nullptr, &len);
        if (rc == SCARD_E_NO_READERS_AVAILABLE)
            return {};
        PcscCheck(rc);
        if (len == 0)
            return {};
        std::vector<char> buf(len);
        DWORD filled = len;
        rc = SCardListReaders(context, nullptr, buf.data(), &filled);
        if (rc == SCARD_E_INSUFFICIENT_BUFFER && attempt < ListAttempts)
            continue;
        if (rc == SCARD_E_NO_READERS_AVAILABLE)
            return {};
        PcscCheck(rc);
        return SplitMultiString(buf.data(), std::min<std::size_t>(filled, buf.size()));
    }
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
