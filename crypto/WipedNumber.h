#pragma once

#include <gmpxx.h>
#include <openssl/crypto.h>

// Wipes the limbs of a number that holds a secret when it goes, before GMP
// hands them back to the allocator.
class WipedNumber {
public:
    explicit WipedNumber(mpz_class& value) : value_(value) {}
    ~WipedNumber()
    {
        mpz_ptr z = value_.get_mpz_t();
        OPENSSL_cleanse(z->_mp_d, static_cast<std::size_t>(z->_mp_alloc) * sizeof(mp_limb_t));
    }
    WipedNumber(const WipedNumber&) = delete;
    WipedNumber& operator=(const WipedNumber&) = delete;

private:
    mpz_class& value_;
};
