// Key attestation: the device's signature over a key's identifier, with the
// device certificate, checkable later without the device.
#include "token/BaseHsm.h"

#include "crypto/NamedCurvesFp.h"
#include "token/Hex.h"
#include "token/HsmException.h"

#include <algorithm>
#include <array>

namespace {

// Builds and checks a portable proof that a key identifier was signed by the device. KeyAttestate
// has the device sign, then joins version, identifier length, identifier, 64-byte signature and
// raw certificate into one buffer. It passes that buffer through VerifyKeyAttestate before
// returning it. The check needs no device, as the public key comes from the certificate inside the
// buffer. KeyAttestate relies on DeviceCert, which AuthDevice fills.
constexpr std::uint8_t Version = 1;
constexpr std::size_t SignatureSize = 64;
// Version, length, signature and certificate around the identifier.
constexpr std::size_t FixedSize = 2 + SignatureSize + HsmCert::Size;
// With the shorter identifier, 20 bytes. Anything below this is refused before the version and
// length bytes are read.
constexpr std::size_t ShortestSize = FixedSize + 20;

bool SupportedLength(std::size_t length)
{
    return length == 20 || length == 32;
}

} // namespace

std::vector<std::uint8_t> BaseHsm::KeyAttestate(const HsmFileInfo& record)
{
    if (!DeviceCert)
        throw HsmException("Відсутній сетрифікат пристрою", 54);
    const std::vector<std::uint8_t> id = Hex::HexStringToByteArray(record.Id);
    if (!SupportedLength(id.size()))
        throw HsmException("Непідтримуваний тип ключа", 53);

    // A record without pages is the caller's fault: the list access raises.
    const std::uint8_t request[] = {record.Pages.at(0)};
    std::vector<std::uint8_t> answer;
    const std::uint8_t status =
        HsmTransact(HsmCommand::KeyAttestate, request, static_cast<std::int32_t>(SignatureSize), answer);
    if (status != 0 || answer.size() != SignatureSize)
        throw HsmException("Помилка формування атестата ключа", status);

    std::vector<std::uint8_t> attestation;
    attestation.reserve(FixedSize + id.size());
    attestation.push_back(Version);
    attestation.push_back(static_cast<std::uint8_t>(id.size()));
    attestation.insert(attestation.end(), id.begin(), id.end());
    attestation.insert(attestation.end(), answer.begin(), answer.end());
    attestation.insert(attestation.end(), DeviceCert->Raw.begin(), DeviceCert->Raw.end());

    // A key whose signature fails against its own certificate gives nothing.
    std::vector<std::uint8_t> checked;
    VerifyKeyAttestate(attestation, checked);
    return attestation;
}

HsmCert BaseHsm::VerifyKeyAttestate(std::span<const std::uint8_t> attestation, std::vector<std::uint8_t>& identifier)
{
    if (attestation.size() < ShortestSize)
        throw HsmException("Неправильний формат атестату ключа", 0);
    if (attestation[0] != Version)
        throw HsmException("Непідтримувана версія атестату ключа", 0);
    const std::size_t length = attestation[1];
    // The size must match exactly, so missing and trailing bytes are both refused.
    if (!SupportedLength(length) || attestation.size() != FixedSize + length)
        throw HsmException("Неправильний формат атестату ключа", 0);

    const auto idStart = attestation.begin() + 2;
    const auto signatureStart = idStart + static_cast<std::ptrdiff_t>(length);
    const std::vector<std::uint8_t> id(idStart, signatureStart);
    std::array<std::uint8_t, SignatureSize> signature{};
    std::copy_n(signatureStart, SignatureSize, signature.begin());
    identifier = id;

    // The certificate starts right after the signature: at 2 + 20 + 64 = 86 for a 20-byte
    // identifier, at 98 for a 32-byte one.
    HsmCert cert(attestation, static_cast<std::int32_t>(2 + length + SignatureSize));
    // The identifier is the digest as it stands: no hashing.
    const CurveFp curve = NamedCurvesFp::GetByName("P-256");
    if (!curve.EcdsaVerify(id, 0, signature, 0, cert.PublicKey, 0))
        throw HsmException("Невалідний атестат ключа", 0);
    return cert;
}
