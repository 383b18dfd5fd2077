// Certificates read from a file's bytes: the forms that load, the subject key
// identifier and the DER encoding.
#include <gtest/gtest.h>

#include "shell/X509Certificate.h"
#include "tests/certs/TestCertificates.h"
#include "token/Hex.h"

using testcerts::Bytes;
using testcerts::IdOf;
using testcerts::SubjectKeyIdValue;
using testcerts::TestCertificate;

namespace {

Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

std::string HexOf(const Bytes& b)
{
    return Hex::ByteArrayToHexString(b, 0, static_cast<std::int32_t>(b.size()));
}

}  // namespace

TEST(X509Certificate, EveryFormYieldsTheSameCertificate)
{
    const TestCertificate cert = TestCertificate::WithSubjectKeyId(IdOf(20));
    const Bytes der = cert.Der();
    Bytes longer = der;
    longer.push_back(0);
    struct Case {
        const char* Name;
        Bytes File;
        bool Loads;
    } cases[] = {
        {"DER", der, true},
        {"PEM", Text(cert.Pem()), true},
        {"PEM among other text", Text("Certificate:\n    issued for a test\n" + cert.Pem() + "end\n"), true},
        {"PKCS#7", cert.Pkcs7(), true},
        {"PKCS#7 in PEM", Text(cert.Pkcs7Pem()), true},
        {"PKCS#12 without a password", cert.Pkcs12(), true},
        {"PKCS#12 with the empty password", cert.Pkcs12(""), true},
        {"PKCS#12 with a password", cert.Pkcs12("secret"), false},
        {"DER with a byte after it", longer, false},
        {"DER cut short", Bytes(der.begin(), der.end() - 1), false},
        {"PEM cut short", Text(cert.Pem().substr(0, cert.Pem().size() - 30)), false},
        {"empty", {}, false},
        {"text", Text("a text file\n"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto loaded = X509Certificate::Load(c.File);
        ASSERT_EQ(loaded.has_value(), c.Loads);
        if (!loaded)
            continue;
        EXPECT_EQ(loaded->Der(), der);
        EXPECT_EQ(loaded->SubjectKeyId(), HexOf(IdOf(20)));
    }
}

TEST(X509Certificate, TheFirstSubjectKeyIdentifierInTheCertificatesOrder)
{
    const testcerts::Extension basicConstraints{Bytes{0x30, 0x00}, "2.5.29.19"};
    const testcerts::Extension keyUsage{Bytes{0x03, 0x02, 0x07, 0x80}, "2.5.29.15"};
    struct Case {
        const char* Name;
        std::vector<testcerts::Extension> Extensions;
        std::optional<std::string> Id;
    } cases[] = {
        {"20 bytes", {{SubjectKeyIdValue(IdOf(20))}}, HexOf(IdOf(20))},
        {"32 bytes", {{SubjectKeyIdValue(IdOf(32))}}, HexOf(IdOf(32))},
        {"empty", {{SubjectKeyIdValue({})}}, ""},
        {"after other extensions", {basicConstraints, keyUsage, {SubjectKeyIdValue(IdOf(8))}}, HexOf(IdOf(8))},
        {"twice", {{SubjectKeyIdValue(IdOf(32))}, {SubjectKeyIdValue(IdOf(20))}}, HexOf(IdOf(32))},
        {"other extensions only", {basicConstraints, keyUsage}, std::nullopt},
        {"no extension", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto loaded = X509Certificate::Load(TestCertificate(c.Extensions).Der());
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->SubjectKeyId(), c.Id);
    }
    // Upper-case digits.
    const auto loaded = X509Certificate::Load(TestCertificate::WithSubjectKeyId(Bytes{0xAB, 0xCD, 0xEF}).Der());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->SubjectKeyId(), "ABCDEF");
}

TEST(X509Certificate, AnIdentifierThatDoesNotDecodeIsAnError)
{
    // The extension's value is no OCTET STRING, first or behind a good one.
    for (const auto& extensions : {std::vector<testcerts::Extension>{{Bytes{0x05, 0x00}}},
                                   std::vector<testcerts::Extension>{{Bytes{0x04, 0x05, 0x01}}, {SubjectKeyIdValue(IdOf(20))}}}) {
        const auto loaded = X509Certificate::Load(TestCertificate(extensions).Der());
        ASSERT_TRUE(loaded);
        EXPECT_THROW(loaded->SubjectKeyId(), std::runtime_error);
    }
}
