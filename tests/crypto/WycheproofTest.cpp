/*
 * Runs published ECDSA and ECDH test vectors for P-256 against the big-integer curve code. Both
 * tests fetch the curve by name, load a JSON file through a shared helper and walk its groups. The
 * first feeds digests, signatures and bare keys to the verifier and compares each verdict with the
 * vector's. The second checks that points lie on the curve or not, then multiplies the valid ones
 * by the private scalar. Counters checked at the end keep a skipped vector from passing unnoticed.
 */
#include "crypto/CurveFp.h"
#include "crypto/NamedCurvesFp.h"

#include "TestSupport.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

using test::Bytes;
using test::Hex;

namespace {

nlohmann::json Load(const std::string& name)
{
    std::ifstream in(test::DataPath("wycheproof/" + name));
    if (!in)
        throw std::runtime_error("cannot open " + name);
    return nlohmann::json::parse(in);
}

} // namespace

TEST(Wycheproof, EcdsaP256Sha256P1363)
{
    const CurveFp curve = NamedCurvesFp::GetByName("P-256");
    const nlohmann::json doc = Load("ecdsa_secp256r1_sha256_p1363_test.json");

    // Cases whose u1 G and u2 Q are opposite points: the addition raises its
    // argument error instead of returning false (the vectors say "invalid").
    const std::map<int, std::string> pointAtInfinity = {
        {169, "point at infinity during verify"},
        {205, "duplication bug"},
        {208, "comparison with point at infinity"},
        {222, "public key shares x-coordinate with generator"},
        {223, "public key shares x-coordinate with generator"},
    };

    int run = 0, accepted = 0, raised = 0;
    for (const auto& group : doc.at("testGroups")) {
        const Bytes encoded = Hex(group.at("publicKey").at("uncompressed").get<std::string>());
        ASSERT_EQ(encoded.size(), 65u);
        ASSERT_EQ(encoded[0], 0x04);
        // The verifier is given X || Y alone, so the leading 04 is dropped: 65 bytes become 64,
        // read from offset 0.
        const Bytes key(encoded.begin() + 1, encoded.end());
        for (const auto& t : group.at("tests")) {
            const int id = t.at("tcId").get<int>();
            const std::string result = t.at("result").get<std::string>();
            SCOPED_TRACE("tcId " + std::to_string(id) + ": " + t.at("comment").get<std::string>());
            const Bytes digest = test::OpenSslDigest("SHA256", Hex(t.at("msg").get<std::string>()));
            const Bytes sig = Hex(t.at("sig").get<std::string>());
            ++run;

            bool ok = false;
            // A signature of another length never reaches the verifier. ok stays false, which
            // agrees with the vector only if its result isn't "valid".
            if (sig.size() == 64) {
                try {
                    ok = curve.EcdsaVerify(digest, 0, sig, 0, key, 0);
                } catch (const std::invalid_argument& e) {
                    ++raised;
                    EXPECT_TRUE(pointAtInfinity.count(id)) << "unexpected error: " << e.what();
                    EXPECT_STREQ(e.what(), "Point at infinity (Add)");
                    EXPECT_EQ(result, "invalid");
                    // Skips the checks below, the first of which would fail for every listed id.
                    continue;
                }
            }
            EXPECT_FALSE(pointAtInfinity.count(id)) << "expected the addition's error";
            EXPECT_EQ(ok, result == "valid") << "vector says " << result;
            accepted += ok;
        }
    }
    EXPECT_EQ(run, doc.at("numberOfTests").get<int>());
    // Unlisted ids already fail in the handler, so this count catches a listed vector that is
    // absent from the file.
    EXPECT_EQ(raised, static_cast<int>(pointAtInfinity.size()));
    std::cout << "[ wycheproof ] ECDSA: " << run << " cases, " << accepted << " accepted, " << raised
              << " raised the addition's error\n";
}

TEST(Wycheproof, EcdhP256PublicPointsAndSharedX)
{
    const CurveFp curve = NamedCurvesFp::GetByName("P-256");
    const nlohmann::json doc = Load("ecdh_secp256r1_test.json");
    // SubjectPublicKeyInfo of an uncompressed prime256v1 point: the fixed
    // header, then 04 || X || Y. Other encodings are outside these checks.
    const std::string prefix = "3059301306072a8648ce3d020106082a8648ce3d03010703420004";

    int valid = 0, invalid = 0;
    for (const auto& group : doc.at("testGroups")) {
        for (const auto& t : group.at("tests")) {
            const std::string pub = t.at("public").get<std::string>();
            // The prefix is 54 hex digits and X || Y another 128, so only keys of exactly 182
            // digits pass.
            if (pub.size() != prefix.size() + 128 || pub.compare(0, prefix.size(), prefix) != 0)
                continue;
            SCOPED_TRACE("tcId " + std::to_string(t.at("tcId").get<int>()) + ": " + t.at("comment").get<std::string>());
            const Bytes xy = Hex(pub.substr(prefix.size()));
            const EcPointFp q(test::ToMpz(Bytes(xy.begin(), xy.begin() + 32)), test::ToMpz(Bytes(xy.begin() + 32, xy.end())));
            const std::string result = t.at("result").get<std::string>();
            // "acceptable" marks encodings of the key info, which these checks do not parse.
            if (result == "acceptable")
                continue;
            if (result == "invalid") {
                // A point off the curve ends here and is never multiplied.
                EXPECT_FALSE(curve.Contains(q));
                ++invalid;
                continue;
            }
            ASSERT_TRUE(curve.Contains(q));
            const mpz_class d = test::ToMpz(Hex(t.at("private").get<std::string>()));
            // The shared secret is the X coordinate alone. Comparing it as an integer makes
            // leading zero bytes irrelevant.
            const EcPointFp shared = curve.FromJacobian(curve.JacobianMultiply(curve.ToJacobian(q), d));
            EXPECT_EQ(shared.X, test::ToMpz(Hex(t.at("shared").get<std::string>())));
            ++valid;
        }
    }
    // Fixed totals, because the filter above skips silently: if it matched nothing, the loops
    // would pass without checking a single point.
    EXPECT_EQ(valid, 330);
    EXPECT_EQ(invalid, 18);
}
