// An X.509 certificate read from the bytes of a file with OpenSSL.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <openssl/x509.h>

class X509Certificate {
public:
    // The certificate in a DER or PEM file, or the first one in a PKCS#7
    // container or in a PKCS#12 container without a password; none when the
    // bytes are none of these. A DER form must fill the bytes whole.
    static std::optional<X509Certificate> Load(std::span<const std::uint8_t> bytes);

    // The value of the first subject key identifier extension (2.5.29.14) in
    // the certificate's order, as upper-case hexadecimal; none without one.
    // An extension that does not decode raises std::runtime_error.
    std::optional<std::string> SubjectKeyId() const;

    std::vector<std::uint8_t> Der() const;

private:
    struct Free {
        void operator()(X509* x) const noexcept { X509_free(x); }
    };
    explicit X509Certificate(std::unique_ptr<X509, Free> cert) : cert_(std::move(cert)) {}

    std::unique_ptr<X509, Free> cert_;
};
