// Key attestation on the simulated key: which keys it signs for whom, and
// what it signs.
#include "TestHost.h"
#include "TestKeys.h"

#include "device/sim/SimDevice.h"
#include "device/sim/SimKeyPages.h"
#include "device/sim/SimProtocol.h"
#include "device/sim/SimProvision.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using sim::Bytes;
using sim::ByteView;
using testhost::Host;
namespace Status = sim::Status;

class SimAttest : public ::testing::Test {
protected:
    void Make(sim::Faults f = {})
    {
        sim::ProvisionOptions o = testkeys::Defaults();
        for (const char* k : {"0:1,label=private", "1:1,access=public,id=sha256", "2:11,access=public",
                              "3:7,access=public", "4:1,access=public,id=none", "5:1,access=public,id=0011223344",
                              "8:200,access=public", "9:3,param=35,access=public",
                              "10:1,access=public,flags=0x10,label=exportable"})
            o.keys.push_back(sim::ParseKeyLayout(k));
        o.layout = {sim::ParsePageLayout("6:public:8:6:3")};
        Start(testkeys::Provision(o), std::move(f));
    }
    void Start(sim::KeyState state, sim::Faults f = {})
    {
        host.reset();
        device = std::make_unique<sim::Device>(std::move(state), store, std::move(f), ORVANTA_SIM_ISSUER_PEM);
        host = std::make_unique<Host>(*device, sim::HostMinorFromAtr(device->Atr()));
    }
    void SetUp() override { Make(); }

    Bytes Id(std::uint8_t page) const
    {
        // Byte 4 of the key record holds the identifier's length and the identifier starts at byte
        // 8: a 20-byte one fills bytes 8 to 27.
        ByteView r = sim::KeyRecordOf(device->State().pages[page]);
        return Bytes(r.begin() + 8, r.begin() + 8 + r[4]);
    }
    // The device's public key, from its certificate.
    ByteView DevicePublic() const { return ByteView(device->State().certificate).subspan(12, 64); }

    // A failed ASSERT returns from this helper only, so a caller has to wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    void Authenticate()
    {
        ASSERT_EQ(host->OpenSession().status, 0);
        const Host::Auth auth = host->Authenticate();
        ASSERT_EQ(auth.answer.status, 0);
        ASSERT_TRUE(auth.certSignatureOk && auth.deviceSignatureOk);
    }

    struct Step {
        std::uint8_t Page;
        std::uint8_t Status;
    };
    // Sends command 241 for each page in the session as it stands. A refusal must still carry a
    // good MAC but no data; a success must carry a 64-byte signature that verifies under the
    // device's public key.
    void Check(const char* state, std::initializer_list<Step> steps)
    {
        for (const Step& s : steps) {
            SCOPED_TRACE(std::string(state) + " page " + std::to_string(s.Page));
            const testhost::Answer a = host->Transact(241, Bytes{s.Page}, 64);
            EXPECT_EQ(a.status, s.Status);
            EXPECT_TRUE(a.macOk);
            if (s.Status != 0) {
                EXPECT_TRUE(a.data.empty());
                continue;
            }
            ASSERT_EQ(a.data.size(), 64u);
            // Over the identifier bytes as they stand, not a digest of them.
            const Bytes id = Id(s.Page);
            EXPECT_TRUE(sim::VerifyDigest(DevicePublic(), id, a.data));
            EXPECT_FALSE(sim::VerifyDigest(DevicePublic(), sim::Sha256(id), a.data));
        }
    }

    testkeys::MemoryStore store;
    std::unique_ptr<sim::Device> device;
    std::unique_ptr<Host> host;
};

TEST_F(SimAttest, SignsTheIdentifiersOfAsymmetricKeysInAnAuthenticatedSession)
{
    Check("session 0", {{1, Status::AccessDenied}});
    ASSERT_EQ(host->OpenSession().status, 0);
    Check("not authenticated", {{1, Status::AccessDenied}});
    ASSERT_NO_FATAL_FAILURE(host->Authenticate());

    Check("no role", {{1, 0},
                      {3, 0},
                      {9, 0},
                      {0, Status::AccessDenied},  // private: the user's
                      {2, Status::BadParameter},  // AES
                      {8, Status::BadParameter},  // a mechanism the key does not know
                      {4, Status::BadParameter},  // no identifier
                      {5, Status::BadParameter},  // a 5-byte identifier
                      {6, Status::BadParameter},  // a data page
                      {7, Status::BadParameter},  // a free page
                      {64, Status::BadParameter}});
    EXPECT_EQ(Id(1).size(), 32u);
    EXPECT_EQ(Id(3).size(), 20u);
    // The command takes exactly one page byte, so both none and two are refused.
    EXPECT_EQ(host->Transact(241, Bytes{}, 64).status, Status::BadLength);
    EXPECT_EQ(host->Transact(241, Bytes{1, 1}, 64).status, Status::BadLength);

    // Logged in, page byte and signature travel encrypted.
    EXPECT_EQ(store.saves, 0) << "nothing to store";
    ASSERT_EQ(host->Login("12345678").status, 0);
    const int savesAfterLogin = store.saves;  // the login's log entry
    // Login turns page 0 from denied to signed, while page 2 stays refused: its mechanism is at
    // fault, not the role.
    Check("user", {{0, 0}, {1, 0}, {2, Status::BadParameter}});
    EXPECT_EQ(store.saves, savesAfterLogin) << "nothing to store";
}

// An attestation says that the private key was made in the key and cannot
// leave it: an exportable key can, and an imported one is a copy of a key
// made elsewhere.
TEST_F(SimAttest, KeysThatMayLeaveOrCameInAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(host->LogIn("12345678"));
    // A copy of the exportable key that cannot be exported again.
    const testhost::Answer exported = host->Transact(70, Bytes{10}, 2040);
    ASSERT_EQ(exported.status, 0);
    const ByteView sealed(exported.data);
    ASSERT_EQ(host->Transact(68, testhost::ImportRequest(11, sealed.first(104), 0, "copy", "", sealed.subspan(104)),
                             2040)
                  .status,
              0);
    Check("user", {{0, 0}, {1, 0}, {10, Status::BadParameter}, {11, Status::BadParameter}});

    // What came in by import is kept in the state file.
    const std::string text = sim::StateToText(store.last);
    Start(sim::StateFromText(text, "key.state"));
    ASSERT_NO_FATAL_FAILURE(host->LogIn("12345678"));
    Check("restarted", {{0, 0}, {10, Status::BadParameter}, {11, Status::BadParameter}});

    // A state file from before the key kept it: every key was made there.
    nlohmann::json older = nlohmann::json::parse(text);
    for (auto& page : older["pages"])
        page.erase("imported");
    Start(sim::StateFromText(older.dump(), "key.state"));
    ASSERT_NO_FATAL_FAILURE(host->LogIn("12345678"));
    Check("older file", {{11, 0}, {10, Status::BadParameter}});
}

TEST_F(SimAttest, HashedSwitchSignsADigestOfTheIdentifier)
{
    sim::Faults f;
    f.attestHashed = true;
    // Replaces the device made in SetUp, so the session has to be opened and authenticated on the
    // new one.
    Make(f);
    ASSERT_NO_FATAL_FAILURE(Authenticate());
    const testhost::Answer a = host->Transact(241, Bytes{1}, 64);
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(a.data.size(), 64u);
    // The reverse of what Check expects: the digest of the identifier verifies and the raw
    // identifier doesn't.
    EXPECT_TRUE(sim::VerifyDigest(DevicePublic(), sim::Sha256(Id(1)), a.data));
    EXPECT_FALSE(sim::VerifyDigest(DevicePublic(), Id(1), a.data));
}

}  // namespace
