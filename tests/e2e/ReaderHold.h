// Whether anybody holds a connection to a reader's card: an exclusive
// connection from a context of its own is refused while one is open.
#pragma once

#include "token/Pcsc.h"

#include <string>

namespace e2e {

inline LONG TryExclusive(const std::string& readerName)
{
    PcscContext other;
    SCARDHANDLE h = 0;
    DWORD protocol = 0;
    LONG rc = SCardConnect(other.Handle(), readerName.c_str(), SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1, &h, &protocol);
    if (rc == SCARD_S_SUCCESS)
        SCardDisconnect(h, SCARD_LEAVE_CARD);
    return rc;
}

}  // namespace e2e
