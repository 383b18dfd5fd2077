// The key object of a host-side benchmark: opened on one scripted reader
// (the token tests' SCard* functions in place of libpcsclite) whose card
// answers every frame with respond.
#pragma once

#include "ScriptedPcsc.h"

#include "token/OrvantaToken.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

inline std::unique_ptr<OrvantaToken> OpenScriptedToken(
    std::uint32_t serial, std::function<scripted::Reply(const std::vector<std::uint8_t>&)> respond)
{
    static constexpr const char* Prefix = "BRELLIXOMANTICS ORVANTA token";
    scripted::Script::Reset();
    scripted::Reader reader;
    reader.Name = std::string(Prefix) + " 0";
    reader.Atr = {0x3B, 0x8F, 0x11, 0x81, 0x00, 'Z', 'U', 'T', 'A', '8', '.', '3',
                  '1',  '2',  '3',  '4',  '5',  '6', '7', 0x00};
    reader.Respond = std::move(respond);
    scripted::Script::AddReader(std::move(reader));
    // The scripted context lives as long as the process.
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        throw std::runtime_error("no scripted PC/SC context");
    return std::make_unique<OrvantaToken>(context, Prefix, serial);
}

} // namespace bench
