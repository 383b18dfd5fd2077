/*
 * Builds self-signed certificates wholly in memory and serialises them. The constructor does the
 * building: it makes a fresh P-256 key, fills in the X.509 fields, appends the given extensions
 * and signs last. The output methods then work from the key and certificate held in State, so they
 * may be called repeatedly and in any order. OpenSSL failures become std::runtime_error through
 * Check, and the owning pointers release whatever had been made by then.
 */
#include "tests/certs/TestCertificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace testcerts {

namespace {

// The free function is a template argument, so the deleter carries no state; unique_ptr calls it
// only for a non-null pointer.
template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const noexcept { F(p); }
};
template <class T, void (*F)(T*)>
using Ptr = std::unique_ptr<T, Deleter<T, F>>;

void Check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("OpenSSL: ") + what);
}

template <class T>
Bytes Encode(int (*i2d)(const T*, unsigned char**), const T* object)
{
    // Given a null pointer, the i2d function allocates the buffer itself and leaves out at its
    // start. Given a caller's buffer, it would move the pointer past the encoding instead.
    unsigned char* out = nullptr;
    const int n = i2d(object, &out);
    Check(n > 0, "encoding");
    Bytes der(out, out + n);
    OPENSSL_free(out);
    return der;
}

Bytes BioBytes(BIO* bio)
{
    char* data = nullptr;
    // The memory still belongs to the BIO, so the bytes are copied out while the BIO is alive.
    const long n = BIO_get_mem_data(bio, &data);
    return Bytes(data, data + n);
}

} // namespace

// The deleters run in reverse order of the members. Both are empty until the constructor fills
// them.
struct TestCertificate::State {
    Ptr<EVP_PKEY, EVP_PKEY_free> key;
    Ptr<X509, X509_free> cert;
};

// An extension's value is itself DER, here an OCTET STRING: the id 01 02 03 becomes 04 03 01 02
// 03. The certificate wraps this in a second OCTET STRING of its own.
Bytes SubjectKeyIdValue(const Bytes& id)
{
    Ptr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> octets(ASN1_OCTET_STRING_new());
    Check(octets && ASN1_OCTET_STRING_set(octets.get(), id.data(), static_cast<int>(id.size())) == 1, "octet string");
    return Encode(i2d_ASN1_OCTET_STRING, octets.get());
}

Bytes IdOf(std::size_t n)
{
    Bytes id(n);
    // The cast wraps after 255 bytes, so the 256th byte is 0.
    for (std::size_t i = 0; i < n; ++i)
        id[i] = static_cast<std::uint8_t>(i + 1);
    return id;
}

TestCertificate::TestCertificate(const std::vector<Extension>& extensions, const std::string& commonName)
    : state_(std::make_unique<State>())
{
    state_->key.reset(EVP_EC_gen("P-256"));
    Check(state_->key != nullptr, "key");
    state_->cert.reset(X509_new());
    X509* x = state_->cert.get();
    Check(x && X509_set_version(x, X509_VERSION_3) == 1, "version");
    Check(ASN1_INTEGER_set(X509_get_serialNumber(x), 1) == 1, "serial");
    // The name is owned by the certificate and must not be freed here. Adding the CN edits the
    // subject in place, so the issuer has to be set afterwards to receive the same name.
    X509_NAME* name = X509_get_subject_name(x);
    Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1,
          "name");
    Check(X509_set_issuer_name(x, name) == 1, "issuer");
    Check(X509_gmtime_adj(X509_getm_notBefore(x), 0) && X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365),
          "validity");
    Check(X509_set_pubkey(x, state_->key.get()) == 1, "public key");
    for (const Extension& e : extensions) {
        // The 1 accepts only the dotted numeric form, not OpenSSL's short or long names.
        Ptr<ASN1_OBJECT, ASN1_OBJECT_free> oid(OBJ_txt2obj(e.Oid.c_str(), 1));
        Ptr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> value(ASN1_OCTET_STRING_new());
        Check(oid && value && ASN1_OCTET_STRING_set(value.get(), e.Value.data(), static_cast<int>(e.Value.size())) == 1,
              "extension value");
        // The extension copies the identifier and the value, and X509_add_ext copies the
        // extension, so the three pointers can free their objects at the end of each round. The 0
        // marks it as not critical.
        Ptr<X509_EXTENSION, X509_EXTENSION_free> ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 0, value.get()));
        // X509_add_ext appends, a second extension of the same kind too.
        Check(ext && X509_add_ext(x, ext.get(), -1) == 1, "extension");
    }
    // The signature covers all fields set above, so nothing may be changed after it.
    Check(X509_sign(x, state_->key.get(), EVP_sha256()) > 0, "signature");
}

// Defaulted here because unique_ptr needs the complete State to delete it. A moved-from object
// holds no State and can only be destroyed or assigned to.
TestCertificate::~TestCertificate() = default;
TestCertificate::TestCertificate(TestCertificate&&) noexcept = default;
TestCertificate& TestCertificate::operator=(TestCertificate&&) noexcept = default;

TestCertificate TestCertificate::WithSubjectKeyId(const Bytes& id)
{
    return TestCertificate({{SubjectKeyIdValue(id)}});
}

Bytes TestCertificate::Der() const
{
    return Encode(i2d_X509, state_->cert.get());
}

std::string TestCertificate::Pem() const
{
    Ptr<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
    Check(bio && PEM_write_bio_X509(bio.get(), state_->cert.get()) == 1, "PEM");
    const Bytes text = BioBytes(bio.get());
    return std::string(text.begin(), text.end());
}

namespace {

Ptr<PKCS7, PKCS7_free> CertsOnly(X509* cert)
{
    // A signed-data container without signers or content serves purely to carry certificates.
    // PKCS7_add_certificate takes its own reference, so the caller's certificate stays owned by
    // State.
    Ptr<PKCS7, PKCS7_free> p7(PKCS7_new());
    Check(p7 && PKCS7_set_type(p7.get(), NID_pkcs7_signed) == 1, "PKCS#7 type");
    Check(PKCS7_content_new(p7.get(), NID_pkcs7_data) == 1, "PKCS#7 content");
    Check(PKCS7_add_certificate(p7.get(), cert) == 1, "PKCS#7 certificate");
    return p7;
}

} // namespace

Bytes TestCertificate::Pkcs7() const
{
    const auto p7 = CertsOnly(state_->cert.get());
    return Encode(i2d_PKCS7, p7.get());
}

std::string TestCertificate::Pkcs7Pem() const
{
    const auto p7 = CertsOnly(state_->cert.get());
    Ptr<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
    Check(bio && PEM_write_bio_PKCS7(bio.get(), p7.get()) == 1, "PKCS#7 PEM");
    const Bytes text = BioBytes(bio.get());
    return std::string(text.begin(), text.end());
}

Bytes TestCertificate::Pkcs12(const std::optional<std::string>& password) const
{
    // Without a password: no encryption (-1) and no MAC (-1).
    const int nid = password ? 0 : -1;
    // With a password, the zeros select OpenSSL's default algorithms and iteration counts. The
    // choice depends on whether the optional holds a value, not on its text.
    Ptr<PKCS12, PKCS12_free> p12(PKCS12_create(password ? password->c_str() : nullptr, "orvanta test",
                                               state_->key.get(), state_->cert.get(), nullptr, nid, nid, 0,
                                               password ? 0 : -1, 0));
    Check(p12 != nullptr, "PKCS#12");
    return Encode(i2d_PKCS12, p12.get());
}

} // namespace testcerts
