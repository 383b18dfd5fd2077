// A client context of the test process for plain pcsc-lite calls, apart
// from the token library; released on destruction.
#pragma once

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

}  // namespace testenv
