#include "ScriptedPcsc.h"

#include <reader.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <utility>

namespace scripted {
namespace {

struct State {
    std::vector<Reader> Readers;
    LONG ListResult = SCARD_S_SUCCESS;
    std::optional<std::string> ReaderList;
    std::optional<DWORD> FilledLength;
    std::map<std::pair<std::string, int>, std::function<void()>> Actions;
    std::deque<Step> Steps;
    std::map<std::pair<std::string, int>, LONG> Failures;
    std::map<std::string, int> Counts;
    std::vector<Call> Calls;
    std::set<SCARDCONTEXT> Contexts;
    std::map<SCARDHANDLE, std::size_t> Cards; // open handle -> reader index
    FaultHandler OnFault;
    SCARDCONTEXT NextContext = 0x1000;
    SCARDHANDLE NextCard = 0x2000;
};

State& S()
{
    static State state;
    return state;
}

std::string Hex(const Bytes& bytes)
{
    std::string s;
    char b[4];
    for (auto v : bytes) {
        std::snprintf(b, sizeof b, "%02X", v);
        s += b;
    }
    return s;
}

// Counts the call, runs the action set for it and returns the injected
// result, if there is one.
std::optional<LONG> Injected(const std::string& function)
{
    const int n = ++S().Counts[function];
    if (auto action = S().Actions.find({function, n}); action != S().Actions.end())
        action->second();
    auto it = S().Failures.find({function, n});
    if (it == S().Failures.end())
        return std::nullopt;
    return it->second;
}

LONG Record(Call call, LONG result)
{
    call.Result = result;
    S().Calls.push_back(std::move(call));
    return result;
}

} // namespace

void Script::Reset()
{
    S() = State{};
}

void Script::Fault(const std::string& what)
{
    if (S().OnFault)
        S().OnFault(what);
    else
        std::fprintf(stderr, "scripted PC/SC: %s\n", what.c_str());
}

void Script::OnFault(FaultHandler handler)
{
    S().OnFault = std::move(handler);
}

void Script::AddReader(Reader reader)
{
    S().Readers.push_back(std::move(reader));
}

void Script::SetListReadersResult(LONG result)
{
    S().ListResult = result;
}

void Script::SetReaderList(std::string multi, std::optional<DWORD> filledLength)
{
    S().ReaderList = std::move(multi);
    S().FilledLength = filledLength;
}

void Script::BeforeNth(const std::string& function, int nth, std::function<void()> action)
{
    S().Actions[{function, nth}] = std::move(action);
}

void Script::Expect(Step step)
{
    S().Steps.push_back(std::move(step));
}

void Script::FailNth(const std::string& function, int nth, LONG result)
{
    S().Failures[{function, nth}] = result;
}

const std::vector<Call>& Script::Calls()
{
    return S().Calls;
}

std::vector<Call> Script::CallsOf(std::string_view function)
{
    std::vector<Call> out;
    for (const auto& c : S().Calls)
        if (c.Function == function)
            out.push_back(c);
    return out;
}

std::vector<Bytes> Script::Transmitted()
{
    std::vector<Bytes> out;
    for (const auto& c : S().Calls)
        if (c.Function == "SCardTransmit")
            out.push_back(c.Sent);
    return out;
}

std::size_t Script::OpenCards()
{
    return S().Cards.size();
}

std::size_t Script::StepsLeft()
{
    return S().Steps.size();
}

} // namespace scripted

using namespace scripted;

extern "C" {

const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT phContext)
{
    Call call;
    call.Function = "SCardEstablishContext";
    if (auto rc = Injected(call.Function))
        return Record(call, *rc);
    *phContext = S().NextContext++;
    S().Contexts.insert(*phContext);
    return Record(call, SCARD_S_SUCCESS);
}

LONG SCardReleaseContext(SCARDCONTEXT hContext)
{
    Call call;
    call.Function = "SCardReleaseContext";
    if (auto rc = Injected(call.Function))
        return Record(call, *rc);
    return Record(call, S().Contexts.erase(hContext) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE);
}

LONG SCardIsValidContext(SCARDCONTEXT hContext)
{
    Call call;
    call.Function = "SCardIsValidContext";
    if (auto rc = Injected(call.Function))
        return Record(call, *rc);
    return Record(call, S().Contexts.count(hContext) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE);
}

LONG SCardListReaders(SCARDCONTEXT hContext, LPCSTR, LPSTR mszReaders, LPDWORD pcchReaders)
{
    Call call;
    call.Function = "SCardListReaders";
    call.LengthQuery = mszReaders == nullptr;
    if (auto rc = Injected(call.Function))
        return Record(call, *rc);
    if (!S().Contexts.count(hContext))
        return Record(call, SCARD_E_INVALID_HANDLE);
    if (S().ListResult != SCARD_S_SUCCESS)
        return Record(call, S().ListResult);
    if (S().Readers.empty() && !S().ReaderList)
        return Record(call, SCARD_E_NO_READERS_AVAILABLE);
    std::string multi;
    if (S().ReaderList) {
        multi = *S().ReaderList;
    } else {
        for (const auto& r : S().Readers) {
            multi += r.Name;
            multi += '\0';
        }
        multi += '\0';
    }
    DWORD reported = static_cast<DWORD>(multi.size());
    if (mszReaders != nullptr) {
        if (*pcchReaders < multi.size())
            return Record(call, SCARD_E_INSUFFICIENT_BUFFER);
        std::memcpy(mszReaders, multi.data(), multi.size());
        reported = S().FilledLength.value_or(reported);
    }
    *pcchReaders = reported;
    return Record(call, SCARD_S_SUCCESS);
}

LONG SCardConnect(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                  LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol)
{
    Call call;
    call.Function = "SCardConnect";
    call.Reader = szReader ? szReader : "";
    call.ShareMode = dwShareMode;
    call.PreferredProtocols = dwPreferredProtocols;
    if (auto rc = Injected(call.Function))
        return Record(call, *rc);
    if (!S().Contexts.count(hContext))
        return Record(call, SCARD_E_INVALID_HANDLE);
    for (std::size_t i = 0; i < S().Readers.size(); ++i) {
        if (S().Readers[i].Name != call.Reader)
            continue;
        if (S().Readers[i].ConnectResult != SCARD_S_SUCCESS)
            return Record(call, S().Readers[i].ConnectResult);
        *phCard = S().NextCard++;
        *pdwActiveProtocol = SCARD_PROTOCOL_T1;
        S().Cards[*phCard] = i;
        call.Card = *phCard;
        return Record(call, SCARD_S_SUCCESS);
    }
    return Record(call, SCARD_E_UNKNOWN_READER);
}

LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition)
{
    Call call;
    call.Function = "SCardDisconnect";
    call.Card = hCard;
    call.Disposition = dwDisposition;
    auto it = S().Cards.find(hCard);
    if (it != S().Cards.end())
        call.Reader = S().Readers[it->second].Name;
    if (auto rc = Injected(call.Function))
        return Record(call, *rc);
    if (it == S().Cards.end())
        return Record(call, SCARD_E_INVALID_HANDLE);
    S().Cards.erase(it);
    return Record(call, SCARD_S_SUCCESS);
}

LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr, LPDWORD pcbAttrLen)
{
    Call call;
    call.Function = "SCardGetAttrib";
    call.Card = hCard;
    call.AttrId = dwAttrId;
    call.LengthQuery = pbAttr == nullptr;
    auto it = S().Cards.find(hCard);
    if (it != S().Cards.end())
        call.Reader = S().Readers[it->second].Name;
    if (auto rc = Injected(call.Function))
        return Record(call, *rc);
    if (it == S().Cards.end())
        return Record(call, SCARD_E_INVALID_HANDLE);
    const Reader& reader = S().Readers[it->second];
    if (dwAttrId != SCARD_ATTR_ATR_STRING)
        return Record(call, SCARD_E_UNSUPPORTED_FEATURE);
    if (reader.AtrResult != SCARD_S_SUCCESS)
        return Record(call, reader.AtrResult);
    if (pbAttr == nullptr) {
        *pcbAttrLen = static_cast<DWORD>(reader.Atr.size());
        return Record(call, SCARD_S_SUCCESS);
    }
    if (*pcbAttrLen < reader.Atr.size())
        return Record(call, SCARD_E_INSUFFICIENT_BUFFER);
    if (!reader.Atr.empty())
        std::memcpy(pbAttr, reader.Atr.data(), reader.Atr.size());
    *pcbAttrLen = reader.AtrSecondLength.value_or(static_cast<DWORD>(reader.Atr.size()));
    return Record(call, SCARD_S_SUCCESS);
}

LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci, LPCBYTE pbSendBuffer, DWORD cbSendLength,
                   SCARD_IO_REQUEST* pioRecvPci, LPBYTE pbRecvBuffer, LPDWORD pcbRecvLength)
{
    Call call;
    call.Function = "SCardTransmit";
    call.Card = hCard;
    call.SendPci = pioSendPci;
    call.ReceivePciGiven = pioRecvPci != nullptr;
    call.ReceiveBufferSize = *pcbRecvLength;
    call.Sent = Bytes(pbSendBuffer, pbSendBuffer + cbSendLength);
    auto it = S().Cards.find(hCard);
    if (it != S().Cards.end())
        call.Reader = S().Readers[it->second].Name;
    if (auto rc = Injected(call.Function))
        return Record(call, *rc);
    if (it == S().Cards.end())
        return Record(call, SCARD_E_INVALID_HANDLE);

    Reply reply;
    const Reader& reader = S().Readers[it->second];
    if (reader.Respond) {
        reply = reader.Respond(call.Sent);
    } else if (S().Steps.empty()) {
        Script::Fault("unexpected frame " + Hex(call.Sent) + " to " + reader.Name);
        return Record(call, SCARD_F_INTERNAL_ERROR);
    } else {
        Step step = std::move(S().Steps.front());
        S().Steps.pop_front();
        if (step.Expected && *step.Expected != call.Sent)
            Script::Fault("frame " + Hex(call.Sent) + "\n expected " + Hex(*step.Expected));
        reply = Reply{std::move(step.Answer), step.Result};
    }
    if (reply.Result != SCARD_S_SUCCESS)
        return Record(call, reply.Result);
    if (reply.Answer.size() > *pcbRecvLength)
        return Record(call, SCARD_E_INSUFFICIENT_BUFFER);
    if (!reply.Answer.empty())
        std::memcpy(pbRecvBuffer, reply.Answer.data(), reply.Answer.size());
    *pcbRecvLength = static_cast<DWORD>(reply.Answer.size());
    return Record(call, SCARD_S_SUCCESS);
}

const char* pcsc_stringify_error(const LONG pcscError)
{
    // Stable storage: callers keep the pointer.
    static std::map<LONG, std::string> texts;
    auto& text = texts[pcscError];
    if (text.empty()) {
        char b[64];
        std::snprintf(b, sizeof b, "Scripted PC/SC result 0x%08lX", static_cast<unsigned long>(pcscError));
        text = b;
    }
    return text.c_str();
}

} // extern "C"
