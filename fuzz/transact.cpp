// A whole answer (MAC, encrypted data, trailer, status) through the key
// object's transact on the scripted PC/SC layer: the answer made right by a
// key that follows the protocol, then left alone, cut, altered or replaced.
#include "FuzzKey.h"

#include "ScriptedPcsc.h"
#include "TokenTestSupport.h"
#include "token/OrvantaToken.h"
#include "token/Pcsc.h"

namespace {

// One draw picks the outcome: 0 leaves the answer whole, 1 cuts it to a length from nothing to
// full, 2 changes one byte, 3 puts unrelated bytes in its place.
void Tamper(FuzzedDataProvider& in, tt::Bytes& answer)
{
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        break;
    case 1:
        answer.resize(in.ConsumeIntegralInRange<std::size_t>(0, answer.size()));
        break;
    case 2:
        // An empty answer has no byte to pick, and size() - 1 would wrap round. The mask is never
        // 0, so the chosen byte does change.
        if (!answer.empty())
            answer[in.ConsumeIntegralInRange<std::size_t>(0, answer.size() - 1)] ^=
                in.ConsumeIntegralInRange<std::uint8_t>(1, 255);
        break;
    default:
        answer = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 2100));
        break;
    }
}

}  // namespace

// The input is drawn on from two sides in turn: the loop takes a command from it, and the fake
// key's handlers take the reply while that command runs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    scripted::Script::Reset();
    SCARDCONTEXT context = 0;
    SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);

    auto fake = std::make_shared<tt::FakeKey>();
    int exchanges = 0;
    // The loop leaves from inside, after opcode 255 has its handler: a condition of op <= 255
    // would always hold, as the 8-bit counter wraps to 0.
    for (std::uint8_t op = 0;; ++op) {
        // The handlers keep references to this call's locals, so they must not run after it
        // returns.
        fake->On[op] = [&in, &exchanges](const tt::Frame&) {
            // From the 301st exchange on, or once the input is used up, the reply is status 0xFF
            // with no data.
            if (++exchanges > 300 || in.remaining_bytes() == 0)
                return tt::FakeKey::Result{0xFF, {}};
            const auto status = in.ConsumeIntegral<std::uint8_t>();
            return tt::FakeKey::Result{status, in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 2060))};
        };
        if (op == 255)
            break;
    }
    fake->Tamper = [&in](tt::Bytes& answer) { Tamper(in, answer); };
    scripted::Script::AddReader(tt::KeyReader(fake));

    fuzzkey::Run([&] {
        OrvantaToken token(context, tt::Prefix, std::nullopt, std::make_shared<fuzzkey::NoWaitClock>());
        if (in.ConsumeBool()) {
            // A role logged in: data travels encrypted under a session key.
            const tt::Bytes key = in.ConsumeBytes<std::uint8_t>(16), counter = in.ConsumeBytes<std::uint8_t>(16);
            // ConsumeBytes gives fewer bytes when the input runs short; then the session is left
            // unset on both sides.
            if (key.size() == 16 && counter.size() == 16) {
                // The cipher comes first because the MAC and the counter mode are built on it. The
                // fake key gets the same key and counter below, so both ends agree.
                token.Cipher = BaseHsm::NewCipher(key);
                token.Mac = std::make_unique<CbcMac>(token.Cipher, 48);
                token.Ctr = std::make_unique<CtrBlockCipher>(token.Cipher, counter, 0);
                token.SessionState = static_cast<SessionState>(in.ConsumeIntegralInRange<std::int32_t>(0, 1));
                fake->MacKey = key;
                fake->Stream = std::make_unique<tt::Keystream>(key, counter);
            }
        }
        // Each pass uses up at least the opcode byte, so the loop ends even if no exchange takes
        // place.
        while (in.remaining_bytes() > 0 && exchanges < 300) {
            const auto opcode = static_cast<HsmCommand>(in.ConsumeIntegral<std::uint8_t>());
            const auto request = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 300));
            const auto expected = in.ConsumeIntegralInRange<std::int32_t>(0, 2048);
            std::vector<std::uint8_t> answer;
            fuzzkey::Run([&] {
                try {
                    token.HsmTransact(opcode, request, expected, answer);
                } catch (const PcscError&) {
                    // An answer longer than the receive buffer: PC/SC refuses it.
                }
            });
        }
    });
    // The token lived inside the lambda above, so it is gone before its context is released.
    SCardReleaseContext(context);
    scripted::Script::Reset();
    return 0;
}
