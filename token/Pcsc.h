// Thin RAII layer over pcsc-lite. Every SCard* call goes through PcscCheck so
// that a failing return code becomes a PcscError carrying pcsc-lite's text.
#pragma once

#include <winscard.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

class PcscError : public std::runtime_error {
public:
    explicit PcscError(LONG code);
    LONG Code() const noexcept { return code_; }

private:
    LONG code_;
};

// Throws PcscError unless rc is SCARD_S_SUCCESS.
void PcscCheck(LONG rc);

// Reader names of a context in the resource manager's order; empty when
// there are none (SCARD_E_NO_READERS_AVAILABLE). A reader plugged in while
// the names are read makes the listing start again.
std::vector<std::string> PcscListReaders(SCARDCONTEXT context);

// A resource-manager context. Not copyable; released on destruction.
class PcscContext {
public:
    // Establishes a context with system scope.
    PcscContext();
    ~PcscContext();
    PcscContext(const PcscContext&) = delete;
    PcscContext& operator=(const PcscContext&) = delete;

    SCARDCONTEXT Handle() const noexcept { return handle_; }
    // The context can still be used: it has a handle, the client library
    // knows it and the resource manager that made it still answers.
    bool IsValid() const noexcept;
    // Reader names in the resource manager's order; empty when there are none.
    std::vector<std::string> ListReaders() const;

private:
    SCARDCONTEXT handle_ = 0;
};

// A shared T=1 connection to the card in one reader. Released with
// SCARD_LEAVE_CARD on destruction. The context is borrowed, not owned.
class PcscCard {
public:
    PcscCard(SCARDCONTEXT context, const std::string& reader);
    ~PcscCard();
    PcscCard(const PcscCard&) = delete;
    PcscCard& operator=(const PcscCard&) = delete;

    SCARDHANDLE Handle() const noexcept { return handle_; }
    // Sends one APDU; the answer is at most maxAnswer bytes.
    std::vector<std::uint8_t> Transmit(const std::vector<std::uint8_t>& apdu, std::size_t maxAnswer);
    // The ATR through SCardGetAttrib: once for the length, then into a buffer
    // of that length. Empty when the length is 0 or the second call reports
    // another length.
    std::vector<std::uint8_t> Atr() const;
    // Disconnects leaving the card as it is; a failure raises PcscError.
    void Disconnect();
    // Disconnects now, leaving the card as it is; never throws.
    void Release() noexcept;

private:
    SCARDHANDLE handle_ = 0;
    DWORD protocol_ = 0;
};
