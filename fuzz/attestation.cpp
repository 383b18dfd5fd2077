// Key attestation: the key's answer to opcode 241, and the check of an
// attestation read from a file or typed.
#include "FuzzKey.h"
#include "GoodCert.h"

#include "token/Hex.h"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const bool asAnswer = in.ConsumeBool();
    const auto& good = fuzzkey::GoodCert();
    if (asAnswer) {
        if (good.empty())
            return 0;
        fuzzkey::AnsweringKey key(in);
        key.DeviceCert.emplace(good, 0);
        HsmFileInfo record;
        record.Id = in.ConsumeRandomLengthString(80);
        record.Pages = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 3));
        try {
            key.KeyAttestate(record);
        } catch (const HsmException&) {
        } catch (const std::out_of_range&) {
            // An identifier that is no hexadecimal text (IndexError), or a
            // record without pages (the page list's own error).
        }
        return 0;
    }
    std::vector<std::uint8_t> attestation = in.ConsumeRemainingBytes<std::uint8_t>();
    // Where the layout would put the certificate, put one that verifies.
    if (attestation.size() >= 2 && !good.empty()) {
        const std::size_t at = 2 + attestation[1] + 64;
        if (attestation[0] & 0x80 && attestation.size() >= at + good.size()) {
            attestation[0] &= 0x7F;
            std::copy(good.begin(), good.end(), attestation.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
    std::vector<std::uint8_t> identifier;
    fuzzkey::Run([&] { BaseHsm::VerifyKeyAttestate(attestation, identifier); });
    return 0;
}
