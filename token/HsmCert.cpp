/*
 * Accepts a device certificate only if its issuer field is 1 and its ECDSA signature verifies, and
 * fills the parsed fields after that.
 */
#include "token/HsmCert.h"

#include "crypto/NamedCurvesFp.h"
#include "crypto/Pack.h"
#include "token/HsmException.h"
#include "token/IssuerKey.h"
#include "token/Sha256.h"

#include <algorithm>

HsmCert::HsmCert(std::span<const std::uint8_t> buffer, std::int32_t offset)
{
    // The sign is tested first: cast to an unsigned size, -1 plus 140 would wrap to 139 and could
    // pass.
    if (offset < 0 || buffer.size() < static_cast<std::size_t>(offset) + Size)
        throw HsmException("Неправильний формат сертифікату пристрою", 0);
    const auto cert = buffer.subspan(static_cast<std::size_t>(offset), Size);
    std::copy(cert.begin(), cert.end(), Raw.begin());

    if (Pack::LE_To_UInt32(cert, 8) != 1)
        throw HsmException("Непідтримуваний видавець сертифікату пристрою", 0);

    const auto digest = Sha256(cert.first(76));
    const CurveFp curve = NamedCurvesFp::GetByName("P-256");
    // The signature is the last 64 bytes, 76 to 139.
    if (!curve.EcdsaVerify(digest, 0, cert, 76, IssuerKey(), 0))
        throw HsmException("Сертифікат пристрою пошкоджений", 0);

    Serial = Pack::LE_To_UInt32(cert, 0);
    Type = Pack::LE_To_UInt32(cert, 4);
    std::copy(cert.begin() + 12, cert.begin() + 76, PublicKey.begin());
}
