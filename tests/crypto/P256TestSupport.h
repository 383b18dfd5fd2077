#pragma once

// Values of the P-256 field and their limbs and Montgomery forms, made with
// GMP alone, for the tests of the field and point layer.

#include "crypto/P256Field.h"

#include "TestSupport.h"

#include <gmpxx.h>

namespace test::p256v {

inline const mpz_class Prime = MpzHex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
inline const mpz_class Order = MpzHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
inline const mpz_class R = mpz_class(1) << 256;

inline p256::Limbs Limbs(const mpz_class& v)
{
    p256::Limbs l{};
    for (std::size_t i = 0; i < l.size(); ++i)
        l[i] = mpz_getlimbn(v.get_mpz_t(), static_cast<mp_size_t>(i));
    return l;
}

inline mpz_class Value(const p256::Limbs& l)
{
    mpz_class v;
    mpz_import(v.get_mpz_t(), l.size(), -1, sizeof(l[0]), 0, 0, l.data());
    return v;
}

// x (a residue) in Montgomery form.
inline p256::Fe Mont(const mpz_class& x) { return p256::Fe{Limbs(x * R % Prime)}; }

inline mpz_class Plain(const p256::Fe& f)
{
    mpz_class rInv;
    mpz_invert(rInv.get_mpz_t(), R.get_mpz_t(), Prime.get_mpz_t());
    return Value(f.v) * rInv % Prime;
}

} // namespace test::p256v
