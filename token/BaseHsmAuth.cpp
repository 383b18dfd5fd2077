// Device authentication.
#include "token/BaseHsm.h"

#include "crypto/NamedCurvesFp.h"
#include "crypto/SharedRandom.h"
#include "crypto/WipedNumber.h"
#include "token/HsmException.h"
#include "token/SecureBytes.h"
#include "token/Sha256.h"


#include <array>

namespace {

// Authenticates the device and agrees on session keys in a single exchange. AuthDevice sends 16
// random bytes and a new P-256 public point, and gets back the device's point, a signature and a
// certificate. The certificate must match the serial number and device type before its key checks
// the signature. Only then is the shared secret computed, hashed and handed to PutKeyInForce.
constexpr std::size_t RequestSize = 80;
constexpr std::size_t AnswerSize = 268;

// Significant bytes of a non-negative number (none for 0).
std::size_t ByteLength(const mpz_class& value)
{
    // mpz_sizeinbase gives 1 for zero, hence the separate case. Otherwise bits round up to bytes:
    // 255 has 8 bits and takes 1 byte, 256 has 9 and takes 2.
    return value == 0 ? 0 : (mpz_sizeinbase(value.get_mpz_t(), 2) + 7) / 8;
}

// value as 32 big-endian bytes at offset, zero bytes in front when shorter.
void WritePadded(const CurveFp& curve, const mpz_class& value, std::span<std::uint8_t> buffer, std::size_t offset)
{
    // A 31-byte value at offset 16 starts at 17. Byte 16 is not written, so the buffer must be
    // zeroed beforehand.
    curve.FieldElementToBytes(value, buffer, static_cast<std::int32_t>(offset + 32 - ByteLength(value)));
}

} // namespace

void BaseHsm::AuthDevice()
{
    const CurveFp curve = NamedCurvesFp::GetByName("P-256");
    mpz_class d = curve.CreatePrivateKey();
    WipedNumber wipeD(d);
    const EcPointFp q = curve.FromJacobian(curve.JacobianMultiply(curve.G, d));

    std::array<std::uint8_t, RequestSize> request{};
    SharedRandom::Instance().NextBytes(std::span(request).first(16));
    WritePadded(curve, q.X, request, 16);
    WritePadded(curve, q.Y, request, 48);

    std::vector<std::uint8_t> answer;
    const std::uint8_t status = HsmTransact(HsmCommand::AuthDevice, request, static_cast<std::int32_t>(AnswerSize), answer);
    if (status != 0)
        throw HsmException("Помилка автентифікації пристрою", status);
    if (answer.size() != AnswerSize)
        throw HsmException("Пристрій не автентичний", 8);

    const EcPointFp p(curve.BytesToFieldElement(answer, 0, 32), curve.BytesToFieldElement(answer, 32, 32));
    // This must precede the multiplication by d: a point off the curve would move that calculation
    // into another group, where the result could reveal parts of d.
    if (!curve.Contains(p))
        throw HsmException("Пристрій не автентичний", 8);

    // Kept from here on, also when the checks below fail.
    HsmCert cert(answer, 128);
    DeviceCert = cert;
    if (DeviceCert->Serial != SerialNumber)
        throw HsmException("Пристрій не автентичний", 110);
    if (DeviceCert->Type != static_cast<std::uint32_t>(GetHsmType()))
        throw HsmException("Пристрій не автентичний", 110);
    // The random bytes tie the signature to this exchange, and the device's point ties the shared
    // secret to the certificate's key.
    const auto digest = Sha256(std::span(request).first(16), std::span(answer).first(64));
    if (!curve.EcdsaVerify(digest, 0, answer, 64, DeviceCert->PublicKey, 0))
        throw HsmException("Пристрій не автентичний", 110);

    EcPointFp shared = curve.FromJacobian(curve.JacobianMultiply(CurveFp::ToJacobian(p), d));
    WipedNumber wipeX(shared.X);
    // The minimal form of x at the front; a shorter x leaves the tail zero.
    SecureBytes x(32);
    curve.FieldElementToBytes(shared.X, x, 0);
    auto k = Sha256(x);
    SecureBytes key(k);
    // The digest is wiped from the plain array only after key has been built from it.
    Cleanse(k);
    PutKeyInForce(std::span(key).first(16), std::span(key).subspan(16));
}
