// Plain pcsc-lite calls for the checks of the reader driver, kept apart from
// the token library so that these tests check pcscd and the driver alone.
#pragma once

#include "tests/support/PcscClient.h"
#include "tests/support/PcscdEnv.h"

#include <reader.h>
#include <winscard.h>

#include <string>
#include <vector>

namespace e2e {

using testenv::Bytes;

using testenv::Client;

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

}  // namespace e2e
