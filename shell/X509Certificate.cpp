/*
 * Recognizes a certificate in a file's bytes and gives out its subject key identifier and its DER
 * encoding. Load tries a DER certificate, a PEM certificate, a PKCS #7 container and a PKCS #12
 * container in that order, and yields nothing when none of them fits. A container contributes one
 * certificate. The OpenSSL objects are held by smart pointers with matching free functions, so
 * early returns and exceptions release them. Load and the methods that decode or encode also clear
 * OpenSSL's error queue after a failure.
 */
#include "shell/X509Certificate.h"

#include "token/Hex.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include <limits>
#include <stdexcept>

namespace {

// The free function is part of the type, so a pointer with this deleter stores no function
// address. unique_ptr does not call the deleter for null.
template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const noexcept { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using OctetsPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;

// Frees the certificates together with the stack; sk_X509_free would release the stack alone.
void FreeCerts(STACK_OF(X509) * certs)
{
    sk_X509_pop_free(certs, X509_free);
}
using CertsPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeCerts>>;

// OPENSSL_free is a macro and cannot be a template argument, hence this function around it.
void FreeBytes(void* bytes)
{
    OPENSSL_free(bytes);
}

// A DER object that fills the bytes whole, so that a file merely beginning
// with one is not taken for it.
template <class T, T* (*D2i)(T**, const unsigned char**, long), void (*F)(T*)>
std::unique_ptr<T, Deleter<T, F>> WholeDer(std::span<const std::uint8_t> bytes)
{
    // The d2i function moves p past what it has decoded. If an object takes 880 bytes of a
    // 900-byte file, p stops 20 bytes before the end and the object is dropped.
    const unsigned char* p = bytes.data();
    std::unique_ptr<T, Deleter<T, F>> object(D2i(nullptr, &p, static_cast<long>(bytes.size())));
    if (object && p != bytes.data() + bytes.size())
        object.reset();
    return object;
}

// The BIO reads the caller's bytes in place and makes no copy, so they must outlive it. The cast
// to int relies on the size check in Load.
BioPtr MemoryBio(std::span<const std::uint8_t> bytes)
{
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio)
        throw std::bad_alloc();
    return bio;
}

X509Ptr FromPkcs7(PKCS7* p7)
{
    STACK_OF(X509)* certs = nullptr;
    if (PKCS7_type_is_signed(p7))
        certs = p7->d.sign ? p7->d.sign->cert : nullptr;
    else if (PKCS7_type_is_signedAndEnveloped(p7))
        certs = p7->d.signed_and_enveloped ? p7->d.signed_and_enveloped->cert : nullptr;
    // sk_X509_num gives -1 for a null stack, so one test covers a container type without
    // certificates, missing content and an empty list.
    if (sk_X509_num(certs) < 1)
        return nullptr;
    X509* first = sk_X509_value(certs, 0);
    // The certificate still belongs to the container, which the caller frees. The added reference
    // keeps it alive for the returned pointer.
    if (X509_up_ref(first) != 1)
        return nullptr;
    return X509Ptr(first);
}

X509Ptr FromPkcs12(PKCS12* p12)
{
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* others = nullptr;
    // No password: PKCS12_parse tries both the absent and the empty one.
    if (PKCS12_parse(p12, nullptr, &key, &cert, &others) != 1)
        return nullptr;
    // The three results become owned before the first return below, so the private key and the
    // unused certificates are freed on each path.
    KeyPtr keyHolder(key);
    X509Ptr certHolder(cert);
    CertsPtr othersHolder(others);
    if (certHolder)
        return certHolder;
    // Without a key the container's certificates are all "others".
    if (sk_X509_num(others) < 1)
        return nullptr;
    // The shift takes the certificate out of the stack, so othersHolder no longer frees it and the
    // returned pointer is its only owner.
    return X509Ptr(sk_X509_shift(others));
}

X509Ptr LoadAny(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty())
        return nullptr;
    if (auto cert = WholeDer<X509, d2i_X509, X509_free>(bytes))
        return cert;
    if (X509Ptr cert{PEM_read_bio_X509(MemoryBio(bytes).get(), nullptr, nullptr, nullptr)})
        return cert;
    Pkcs7Ptr p7 = WholeDer<PKCS7, d2i_PKCS7, PKCS7_free>(bytes);
    if (!p7)
        p7.reset(PEM_read_bio_PKCS7(MemoryBio(bytes).get(), nullptr, nullptr, nullptr));
    // Once the bytes are read as PKCS #7 the answer is final: a container without certificates
    // gives null and PKCS #12 is not tried.
    if (p7)
        return FromPkcs7(p7.get());
    if (auto p12 = WholeDer<PKCS12, d2i_PKCS12, PKCS12_free>(bytes))
        return FromPkcs12(p12.get());
    return nullptr;
}

} // namespace

std::optional<X509Certificate> X509Certificate::Load(std::span<const std::uint8_t> bytes)
{
    // OpenSSL counts lengths in int.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return std::nullopt;
    X509Ptr cert = LoadAny(bytes);
    // What did not load leaves nothing behind in OpenSSL's error queue.
    ERR_clear_error();
    if (!cert)
        return std::nullopt;
    // The class uses a deleter type of its own, so ownership passes by release from one kind of
    // unique_ptr to the other.
    return X509Certificate(std::unique_ptr<X509, Free>(cert.release()));
}

std::optional<std::string> X509Certificate::SubjectKeyId() const
{
    // By index: X509_get_ext_d2i gives nothing when the extension appears
    // twice, and the first in the certificate's order is the one wanted.
    const int count = X509_get_ext_count(cert_.get());
    for (int i = 0; i < count; ++i) {
        X509_EXTENSION* ext = X509_get_ext(cert_.get(), i);
        if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_key_identifier)
            continue;
        // Decoding removes the ASN.1 wrapping and leaves the identifier's own bytes; 20 of them
        // become 40 hexadecimal digits. If the first such extension does not decode, the function
        // throws and does not look for another.
        OctetsPtr id(static_cast<ASN1_OCTET_STRING*>(X509V3_EXT_d2i(ext)));
        ERR_clear_error();
        if (!id)
            throw std::runtime_error("The subject key identifier extension does not decode");
        return Hex::ByteArrayToHexString(std::span(ASN1_STRING_get0_data(id.get()),
                                                   static_cast<std::size_t>(ASN1_STRING_length(id.get()))),
                                         0, ASN1_STRING_length(id.get()));
    }
    return std::nullopt;
}

std::vector<std::uint8_t> X509Certificate::Der() const
{
    // Starting from null makes i2d_X509 allocate the buffer itself and store its address here; the
    // caller then has to free it.
    unsigned char* out = nullptr;
    const int length = i2d_X509(cert_.get(), &out);
    if (length < 0) {
        ERR_clear_error();
        throw std::runtime_error("The certificate has no DER encoding");
    }
    // Takes the buffer over before the copy, so it is freed even if the vector cannot get its
    // memory.
    const std::unique_ptr<unsigned char, Deleter<void, FreeBytes>> holder(out);
    return std::vector<std::uint8_t>(out, out + length);
}
