#pragma once

#include <gmpxx.h>

#include <utility>

// A curve point held by value: affine when Z is 1, otherwise Jacobian
// (X / Z^2, Y / Z^3). Y = 0 marks the point at infinity.
struct EcPointFp {
    mpz_class X;
    mpz_class Y;
    mpz_class Z;

    EcPointFp() : X(0), Y(0), Z(1) {}
    EcPointFp(mpz_class x, mpz_class y) : X(std::move(x)), Y(std::move(y)), Z(1) {}
    EcPointFp(mpz_class x, mpz_class y, mpz_class z) : X(std::move(x)), Y(std::move(y)), Z(std::move(z)) {}
};
