#pragma once

// A scripted stand-in for libpcsclite: the token library's SCard* calls land
// here in the unit tests and the host-side benchmarks. A test declares
// readers (name, connect result, ATR, a responder for frames) or queues
// expected frames with canned answers, injects a return code at the n-th
// call of a function, and reads back the record of every call. A frame that
// the script did not expect is a fault, handed to the handler that the test
// fixture sets (which fails the test), or else written to stderr.
// Script::Reset (run by the fixtures) empties it all, the handler too.

#include "tests/support/Bytes.h"

#include <winscard.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scripted {

using testenv::Bytes;

// One SCard* call as the library made it, with what it returned.
struct Call {
    std::string Function;
    std::string Reader;
    SCARDHANDLE Card = 0;
    DWORD ShareMode = 0;
    DWORD PreferredProtocols = 0;
    DWORD Disposition = 0;
    DWORD AttrId = 0;
    bool LengthQuery = false;
    const SCARD_IO_REQUEST* SendPci = nullptr;
    bool ReceivePciGiven = false;
    DWORD ReceiveBufferSize = 0;
    Bytes Sent;
    LONG Result = SCARD_S_SUCCESS;
};

// A card's answer to one frame, or a PC/SC failure instead.
struct Reply {
    Bytes Answer;
    LONG Result = SCARD_S_SUCCESS;
};

using Responder = std::function<Reply(const Bytes& frame)>;
using FaultHandler = std::function<void(const std::string& what)>;

// One queued exchange: the frame expected (any frame when none) and the reply.
struct Step {
    std::optional<Bytes> Expected;
    Bytes Answer;
    LONG Result = SCARD_S_SUCCESS;
};

struct Reader {
    std::string Name;
    LONG ConnectResult = SCARD_S_SUCCESS;
    Bytes Atr;
    LONG AtrResult = SCARD_S_SUCCESS;
    // The length the second SCardGetAttrib reports, when it differs from the ATR's.
    std::optional<DWORD> AtrSecondLength;
    // Answers this reader's frames; without one the queued steps answer.
    Responder Respond;
};

class Script {
public:
    static void Reset();

    static void AddReader(Reader reader);
    static void SetListReadersResult(LONG result);
    // The listing serves these bytes as they are in place of the readers'
    // names (a malformed multi-string, for one), and reports filledLength
    // from the call that fills the buffer when one is given.
    static void SetReaderList(std::string multi, std::optional<DWORD> filledLength = std::nullopt);
    // Runs action right before the n-th call (from 1) of the function is served.
    static void BeforeNth(const std::string& function, int nth, std::function<void()> action);
    // Queued steps answer the frames of readers that have no responder, in order.
    static void Expect(Step step);
    // The n-th call (from 1) of the function returns result and does nothing else.
    static void FailNth(const std::string& function, int nth, LONG result);

    static const std::vector<Call>& Calls();
    static std::vector<Call> CallsOf(std::string_view function);
    // Every frame sent, in order.
    static std::vector<Bytes> Transmitted();
    // Connections made and not yet disconnected.
    static std::size_t OpenCards();
    static std::size_t StepsLeft();

    // A fault of the script or of a card behind it: a frame not expected, a
    // malformed one.
    static void Fault(const std::string& what);
    static void OnFault(FaultHandler handler);
};

} // namespace scripted
