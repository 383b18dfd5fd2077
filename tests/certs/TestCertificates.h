// Self-signed P-256 certificates made with OpenSSL for the tests, in the
// forms a file may hold them: DER, PEM, PKCS#7 and PKCS#12.
#pragma once

#include "tests/support/Bytes.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testcerts {

using testenv::Bytes;

struct Extension {
    // The extension's value (extnValue) as it is to be encoded.
    Bytes Value;
    // The object identifier; the subject key identifier's by default.
    std::string Oid = "2.5.29.14";
};

// extnValue of a subject key identifier whose key identifier is id.
Bytes SubjectKeyIdValue(const Bytes& id);
// A key identifier of n bytes (1, 2, 3, ...).
Bytes IdOf(std::size_t n);

class TestCertificate {
public:
    // The extensions in the order given.
    explicit TestCertificate(const std::vector<Extension>& extensions, const std::string& commonName = "orvanta test");
    ~TestCertificate();
    TestCertificate(TestCertificate&&) noexcept;
    TestCertificate& operator=(TestCertificate&&) noexcept;

    // A certificate whose only extension is a subject key identifier of id.
    static TestCertificate WithSubjectKeyId(const Bytes& id);

    Bytes Der() const;
    std::string Pem() const;
    // A signed-data container holding the certificate alone, as DER or PEM.
    Bytes Pkcs7() const;
    std::string Pkcs7Pem() const;
    // With the private key. No password: neither encrypted nor MACed; an
    // empty password: encrypted and MACed under the empty text.
    Bytes Pkcs12(const std::optional<std::string>& password = std::nullopt) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace testcerts
