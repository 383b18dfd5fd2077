// The device certificate, alone at any offset of a buffer and inside the
// answer to device authentication (opcode 240).
#include "FuzzKey.h"
#include "GoodCert.h"

#include "token/HsmCert.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const auto offset = in.ConsumeIntegralInRange<std::int32_t>(-4, 300);
    std::vector<std::uint8_t> buffer = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 420));
    // Half the runs start from a certificate that verifies, so that what
    // follows the signature check is reached too.
    if (in.ConsumeBool() && !fuzzkey::GoodCert().empty() && offset >= 0) {
        const auto& good = fuzzkey::GoodCert();
        if (buffer.size() < static_cast<std::size_t>(offset) + good.size())
            buffer.resize(static_cast<std::size_t>(offset) + good.size());
        std::copy(good.begin(), good.end(), buffer.begin() + offset);
        if (!buffer.empty() && in.ConsumeBool())
            buffer[in.ConsumeIntegralInRange<std::size_t>(0, buffer.size() - 1)] ^= in.ConsumeIntegral<std::uint8_t>();
    }
    fuzzkey::Run([&] { HsmCert cert(buffer, offset); });

    fuzzkey::AnsweringKey key(in);
    fuzzkey::Run([&] { key.AuthDevice(); });
    return 0;
}
