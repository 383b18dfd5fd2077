// The certificate import's reading of a file: DER, PEM, PKCS#7 or PKCS#12,
// then the subject key identifier and the DER form that is stored.
#include "shell/X509Certificate.h"

#include <openssl/err.h>

#include <cstdlib>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto cert = X509Certificate::Load(std::span<const std::uint8_t>(data, size));
    if (cert) {
        try {
            cert->SubjectKeyId();
        } catch (const std::runtime_error&) {
            // An identifier extension that does not decode.
        }
        // What is stored loads again as the same certificate.
        const std::vector<std::uint8_t> der = cert->Der();
        const auto again = X509Certificate::Load(der);
        if (der.empty() || !again || again->Der() != der)
            std::abort();
    }
    ERR_clear_error();
    return 0;
}
