/*
 * Builds the P-256 curve from hexadecimal constants. The lookup by name accepts one exact spelling
 * and hands over to the builder, which parses each constant with the checked hexadecimal reader
 * and passes the numbers to the CurveFp constructor. No state is kept between calls.
 */
#include "crypto/NamedCurvesFp.h"

#include <stdexcept>
#include <string>

CurveFp NamedCurvesFp::GetByName(std::optional<std::string_view> name)
{
    if (!name || *name != "P-256")
        throw std::invalid_argument("unknown curve " + std::string(name.value_or(std::string_view{})));
    return P_256();
}

CurveFp NamedCurvesFp::P_256()
{
    // FIPS 186-4 D.1.2.3; a is kept as p - 3.
    const mpz_class a = BigIntegerFromHex("ffffffff00000001000000000000000000000000fffffffffffffffffffffffc");
    const mpz_class b = BigIntegerFromHex("5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b");
    const mpz_class p = BigIntegerFromHex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
    const mpz_class n = BigIntegerFromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    const mpz_class gx = BigIntegerFromHex("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
    const mpz_class gy = BigIntegerFromHex("4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
    // prime256v1: 1.2.840.10045.3.1.7
    return CurveFp({1, 2, 840, 10045, 3, 1, 7}, "P-256", a, b, p, n, EcPointFp(gx, gy, 1));
}

mpz_class NamedCurvesFp::BigIntegerFromHex(std::string_view hex)
{
    // The digit loop below would let an empty text through, so it is refused here.
    if (hex.empty())
        throw std::invalid_argument("empty hexadecimal text");
    // GMP's set_str also takes a minus sign and white space; admitting digits only keeps the
    // result non-negative, so "ff" gives 255.
    for (const char c : hex) {
        const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit)
            throw std::invalid_argument("invalid hexadecimal text");
    }
    // Read as unsigned: the same as prefixing a "0" digit and reading two's
    // complement.
    mpz_class v;
    v.set_str(std::string(hex), 16);
    return v;
}
