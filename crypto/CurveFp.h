#pragma once

#include "crypto/EcPointFp.h"

#include <gmpxx.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>

// Interface of the curve family; nothing is called through it.
class IECurve {
public:
    virtual ~IECurve() = default;
};

// A short-Weierstrass curve y^2 = x^3 + A x + B over the prime field of P,
// with its Jacobian point arithmetic, key generation, the byte encodings
// and ECDSA verification. Built by NamedCurvesFp; never changed afterwards.
// Remainders follow truncating division, as mpz_class's % does.
class CurveFp final : public IECurve {
public:
    // P must be odd (the multiplication works in Montgomery form).
    CurveFp(std::array<std::int32_t, 7> oid, std::string name, mpz_class a, mpz_class b, mpz_class p,
            mpz_class n, EcPointFp g);

    const std::array<std::int32_t, 7> Oid;
    const std::string Name;
    const mpz_class A; // stored non-negative (P - 3 on P-256)
    const mpz_class B;
    const mpz_class P;
    const mpz_class N;
    const EcPointFp G; // affine, Z = 1

    // Affine on-curve test; Z is not looked at. Coordinates outside
    // 0..P-1 are refused before the equation is evaluated.
    bool Contains(const EcPointFp& point) const;

    static EcPointFp ToJacobian(const EcPointFp& point);
    // (0, 0, 1) for any point whose Z is 0.
    EcPointFp FromJacobian(const EcPointFp& point) const;
    // Inverse of a modulo m, 0 for a = 0.
    mpz_class InvMod(const mpz_class& a, const mpz_class& m) const;

    // Raises std::invalid_argument "Point at infinity (Add)" for opposite points.
    EcPointFp JacobianAdd(const EcPointFp& p, const EcPointFp& q) const;
    // Raises std::invalid_argument "Point at infinity (Double)" when Y is 0.
    EcPointFp JacobianDouble(const EcPointFp& p) const;
    // n * p for a scalar n >= 0 (reduced modulo N); (0, 0, 1) for 0 or a
    // point at infinity, p itself for 1. A negative n multiplies by n mod N.
    // On P-256, for a point of the curve, the product takes the same steps
    // whatever n (see P256Point.h) and comes back affine, with Z = 1.
    EcPointFp JacobianMultiply(const EcPointFp& p, const mpz_class& n) const;

    // Uniform in 2..N-1, drawn from SharedRandom.
    mpz_class CreatePrivateKey() const;

    // Bytes of N and of P in minimal unsigned form.
    std::int32_t Length() const;
    std::int32_t BaseFieldLength() const;

    // count bytes from offset, unsigned big-endian; std::out_of_range past the end.
    mpz_class BytesToFieldElement(std::span<const std::uint8_t> data, std::int32_t offset,
                                  std::int32_t count) const;
    // Minimal unsigned big-endian form written at offset, nothing padded;
    // "Buffer too small" (std::invalid_argument) when it does not fit.
    void FieldElementToBytes(const mpz_class& value, std::span<std::uint8_t> buffer, std::int32_t offset) const;

    // digest (its leftmost BaseFieldLength bytes at most), signature r || s,
    // public key X || Y, each at its offset.
    bool EcdsaVerify(std::span<const std::uint8_t> digest, std::int32_t digestOffset,
                     std::span<const std::uint8_t> signature, std::int32_t signatureOffset,
                     std::span<const std::uint8_t> publicKey, std::int32_t publicKeyOffset) const;
    bool EcdsaVerify(const mpz_class& e, const mpz_class& r, const mpz_class& s, const EcPointFp& q) const;

private:
    // Set when the parameters are those of P-256: the multiplication and the
    // verification then run on its own field arithmetic.
    bool IsP256 = false;
};
