// Plain pcsc-lite calls of the test process, apart from the token library,
// so that the checks of pcscd and the reader driver depend on them alone: a
// client context and a connection to a card, each released on destruction.
#pragma once

#include "tests/support/Bytes.h"

#include <reader.h>
#include <winscard.h>

#include <string>
#include <vector>

namespace testenv {

struct Client {
    SCARDCONTEXT ctx = 0;
    LONG rc = SCARD_S_SUCCESS;

    Client() { rc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx); }
    ~Client()
    {
        if (rc == SCARD_S_SUCCESS)
            SCardReleaseContext(ctx);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    std::vector<std::string> Readers(LONG* result = nullptr) const
    {
        DWORD len = 0;
        LONG r = SCardListReaders(ctx, nullptr, nullptr, &len);
        std::vector<char> buf(len > 0 ? len : 1);
        if (r == SCARD_S_SUCCESS)
            r = SCardListReaders(ctx, nullptr, buf.data(), &len);
        if (result)
            *result = r;
        std::vector<std::string> names;
        if (r != SCARD_S_SUCCESS)
            return names;
        for (std::size_t i = 0; i < len && buf[i] != '\0';) {
            names.emplace_back(&buf[i]);
            i += names.back().size() + 1;
        }
        return names;
    }

    // The reader's event state, 0 when it cannot be read.
    DWORD State(const std::string& reader) const
    {
        SCARD_READERSTATE rs{};
        rs.szReader = reader.c_str();
        rs.dwCurrentState = SCARD_STATE_UNAWARE;
        return SCardGetStatusChange(ctx, 0, &rs, 1) == SCARD_S_SUCCESS ? rs.dwEventState : 0;
    }
};

struct Card {
    SCARDHANDLE handle = 0;
    DWORD protocol = 0;
    LONG rc = SCARD_S_SUCCESS;

    Card(const Client& client, const std::string& reader)
    {
        rc = SCardConnect(client.ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &handle, &protocol);
    }
    ~Card()
    {
        if (rc == SCARD_S_SUCCESS)
            SCardDisconnect(handle, SCARD_LEAVE_CARD);
    }
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    // The answer, or nothing with *result set to the failing code.
    Bytes Transmit(const Bytes& apdu, LONG& result, std::size_t room = 4096) const
    {
        Bytes answer(room);
        DWORD len = static_cast<DWORD>(answer.size());
        result = SCardTransmit(handle, SCARD_PCI_T1, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr,
                               answer.data(), &len);
        answer.resize(result == SCARD_S_SUCCESS ? len : 0);
        return answer;
    }

    // SCARD_ATTR_ATR_STRING as the token library reads it: the length with
    // no buffer first, then into a buffer of that length.
    Bytes AtrAttrib(DWORD& firstLength, LONG& result) const
    {
        firstLength = 0;
        result = SCardGetAttrib(handle, SCARD_ATTR_ATR_STRING, nullptr, &firstLength);
        if (result != SCARD_S_SUCCESS)
            return {};
        Bytes atr(firstLength);
        DWORD len = firstLength;
        result = SCardGetAttrib(handle, SCARD_ATTR_ATR_STRING, atr.data(), &len);
        atr.resize(result == SCARD_S_SUCCESS ? len : 0);
        return atr;
    }

    // The ATR pcscd keeps from the power-up.
    Bytes StatusAtr() const
    {
        char name[256];
        DWORD nameLen = sizeof(name), state = 0, proto = 0;
        Bytes atr(MAX_ATR_SIZE);
        DWORD atrLen = static_cast<DWORD>(atr.size());
        if (SCardStatus(handle, name, &nameLen, &state, &proto, atr.data(), &atrLen) != SCARD_S_SUCCESS)
            return {};
        atr.resize(atrLen);
        return atr;
    }
};

}  // namespace testenv
