// Keys on the simulated key: how provisioning makes them, and their records
// answered to opcode 80 by the login state.
#include "TestHost.h"
#include "TestKeys.h"

#include "device/sim/SimDevice.h"
#include "device/sim/SimKeyPages.h"
#include "device/sim/SimProtocol.h"
#include "device/sim/SimProvision.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

namespace {

using sim::Bytes;
using sim::ByteView;
using testhost::Host;
namespace Status = sim::Status;

// The digest computed here, apart from the key's own code.
Bytes Digest(const EVP_MD* md, ByteView data)
{
    // Sized for the longest digest OpenSSL has and cut to the real length afterwards: 20 bytes for
    // SHA-1, 32 for SHA-256.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr), 1);
    out.resize(len);
    return out;
}

Bytes Uncompressed(ByteView xy)
{
    // Identifiers are digests of the point with its 0x04 prefix, not of x and y alone.
    Bytes point = {0x04};
    point.insert(point.end(), xy.begin(), xy.end());
    return point;
}

// Parsing and provisioning both happen here, so a std::invalid_argument from either reaches the
// caller; the placement cases below depend on that.
sim::KeyState WithKeys(std::vector<std::string> keys, std::vector<std::string> pages = {})
{
    sim::ProvisionOptions o = testkeys::Defaults();
    for (const auto& k : keys)
        o.keys.push_back(sim::ParseKeyLayout(k));
    for (const auto& p : pages)
        o.layout.push_back(sim::ParsePageLayout(p));
    return testkeys::Provision(o);
}

TEST(SimKeys, AnEcdsaKeyIsAP256PairWithItsPublicKeyObject)
{
    const sim::KeyState s = WithKeys({"0:1,flags=0x10,label=Підпис,app=demo,pub=63"});
    const sim::Page& key = s.pages[0];
    // The layout names no access, so this is the default.
    EXPECT_EQ(key.access, sim::Access::Private);
    EXPECT_EQ(key.type, 3);
    EXPECT_EQ(key.link, 0xFF);
    const ByteView material = sim::KeyMaterialOf(key);
    // Fatal, because the slices below need the private value, x and y at 32 bytes each.
    ASSERT_EQ(material.size(), 96u);
    const Bytes xy(material.begin() + 32, material.end());
    // The public half is recomputed from the private one, which proves that the stored parts
    // belong together.
    EXPECT_EQ(sim::EcKey::FromPrivate(material.first(32)).PublicXY(), xy);

    const Bytes id = Digest(EVP_sha1(), Uncompressed(xy));
    const std::string label = "Підпис";
    // Mechanism 1, flags, parameter 4 with the low byte first, then the lengths of identifier,
    // label and application, and the size. The label's six Cyrillic letters make a length of 12.
    Bytes record = {1, 0x10, 4, 0, 20, static_cast<std::uint8_t>(label.size()), 4, 32};
    // The resize fills the rest with zeros, so comparing the whole record also checks the padding
    // behind the identifier at 8, the label at 40 and the application at 72.
    record.resize(104, 0);
    std::copy(id.begin(), id.end(), record.begin() + 8);
    std::copy(label.begin(), label.end(), record.begin() + 40);
    std::copy_n("demo", 4, record.begin() + 72);
    const ByteView got = sim::KeyRecordOf(key);
    EXPECT_EQ(Bytes(got.begin(), got.end()), record);

    // The public-key object: a public file of one page linked to itself,
    // under the key's names, holding x then y.
    const sim::Page& pub = s.pages[63];
    EXPECT_EQ(pub.access, sim::Access::Public);
    EXPECT_EQ(pub.type, 4);
    EXPECT_EQ(pub.link, 63);
    ASSERT_EQ(pub.data.size(), 104u + 64u);
    Bytes header = record;
    // The file's header keeps the identifier and names of the key, but has 0xFF for mechanism,
    // flags and size, and the 64 bytes of content in place of the parameter.
    header[0] = header[1] = header[7] = 0xFF;
    header[2] = 64;
    EXPECT_EQ(Bytes(pub.data.begin(), pub.data.begin() + 104), header);
    EXPECT_EQ(Bytes(pub.data.begin() + 104, pub.data.end()), xy);

    // Every key pair is new.
    const sim::KeyState other = WithKeys({"0:1"});
    const ByteView otherMaterial = sim::KeyMaterialOf(other.pages[0]);
    EXPECT_NE(Bytes(otherMaterial.begin(), otherMaterial.end()), Bytes(material.begin(), material.end()));
}

TEST(SimKeys, RecordsAndMaterialOfEveryMechanism)
{
    // For mechanisms 7 and 8 the size byte is 0xFF and the material is the parameter divided by 8:
    // 2048 gives 256 bytes, 4096 gives 512. Mechanism 1 holds 96 bytes even when the layout says
    // size=48. Otherwise the material is as long as the size, down to an empty one for size=0.
    struct Case {
        std::string Layout;
        std::uint8_t Mechanism;
        std::uint16_t Parameter;
        std::uint8_t Size;
        std::size_t Material;
        bool Public;
    } cases[] = {
        {"5:1", 1, 4, 32, 96, false},
        {"5:1,param=8,size=48,access=public", 1, 8, 48, 96, true},
        {"5:3,param=35", 3, 35, 32, 32, false},
        {"5:6,param=47,size=72", 6, 47, 72, 72, false},
        {"5:7", 7, 2048, 0xFF, 256, false},
        {"5:8,param=4096,access=public", 8, 4096, 0xFF, 512, true},
        {"5:11,size=16", 11, 0, 16, 16, false},
        {"5:11", 11, 0, 32, 32, false},
        {"5:13,size=32", 13, 0, 32, 32, false},
        {"5:15", 15, 0, 32, 32, false},
        {"5:200,param=7,size=0", 200, 7, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Layout);
        const sim::KeyState s = WithKeys({c.Layout});
        const sim::Page& p = s.pages[5];
        const ByteView r = sim::KeyRecordOf(p);
        ASSERT_EQ(r.size(), 104u);
        EXPECT_EQ(r[0], c.Mechanism);
        EXPECT_EQ(sim::Le16(&r[2]), c.Parameter);
        EXPECT_EQ(r[7], c.Size);
        EXPECT_EQ(r[4], 20) << "a 20-byte identifier by default";
        EXPECT_EQ(sim::KeyMaterialOf(p).size(), c.Material);
        EXPECT_EQ(p.IsPublic(), c.Public);
    }
}

TEST(SimKeys, IdentifiersAndNamesAsGiven)
{
    const sim::KeyState s = WithKeys({"0:1,id=sha256", "1:1,id=none", "2:11,id=00112233445566778899",
                                      "3:11,id=random", "4:11,id=random", "5:11,label-hex=41FF42,app-hex=D0",
                                      "6:11,label=ЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖ"});
    const auto id = [&](std::size_t page) {
        ByteView r = sim::KeyRecordOf(s.pages[page]);
        return Bytes(r.begin() + 8, r.begin() + 8 + r[4]);
    };
    const ByteView first = sim::KeyMaterialOf(s.pages[0]);
    EXPECT_EQ(id(0), Digest(EVP_sha256(), Uncompressed(first.subspan(32))));
    EXPECT_TRUE(id(1).empty());
    EXPECT_EQ(id(2), testenv::Hex("00112233445566778899"));
    EXPECT_EQ(id(3).size(), 20u);
    EXPECT_NE(id(3), id(4));
    ByteView r5 = sim::KeyRecordOf(s.pages[5]);
    EXPECT_EQ(sim::ToHex(r5.subspan(4, 3)), "140301");
    EXPECT_EQ(sim::ToHex(r5.subspan(40, 4)), "41FF4200");
    EXPECT_EQ(r5[72], 0xD0);
    ByteView r6 = sim::KeyRecordOf(s.pages[6]);
    EXPECT_EQ(r6[5], 32);
    EXPECT_EQ(std::string(r6.begin() + 40, r6.begin() + 72), "ЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖ");
}

TEST(SimKeys, LayoutsThatAreRefused)
{
    const std::string label33(33, 'x');
    // These are refused by the parser alone. Among them are numbers beyond one byte, hash
    // identifiers and a public-key page for mechanism 11, which has no public key, a public-key
    // object on the key's own page, an odd count of hex digits, and 66 digits, which make 33
    // bytes.
    for (const std::string& layout :
         {std::string("5"), std::string("5:"), std::string("256:1"), std::string("5:256"), std::string("5:1,access=open"),
          "5:1,label=" + label33, std::string("5:11,id=sha1"), std::string("5:11,id=sha256"), std::string("5:11,pub=6"),
          std::string("5:1,pub=5"), std::string("5:1,colour=red"), std::string("5:1,flags"),
          std::string("5:1,id=ABC"), std::string("5:1,id=") + std::string(66, 'A'), std::string("5:1,size=256")}) {
        SCOPED_TRACE(layout);
        EXPECT_THROW(sim::ParseKeyLayout(layout), std::invalid_argument);
    }
    // Here the fault lies in how keys, pages and memory fit together, so the cases go through the
    // whole of provisioning.
    struct Case {
        std::vector<std::string> Keys;
        std::vector<std::string> Pages;
    } placements[] = {
        {{"5:11"}, {"5:public"}},          // a page laid out already
        {{"5:11", "5:1"}, {}},             // two keys on one page
        {{"4:1,pub=5"}, {"5:public"}},     // the public-key object's page in use
        {{"64:11"}, {}},                   // beyond the 64 pages
        {{"5:7,param=16384"}, {}},         // 2048 bytes of material do not fit
    };
    for (const Case& c : placements)
        EXPECT_THROW(WithKeys(c.Keys, c.Pages), std::invalid_argument) << c.Keys[0];
}

class SimKeyRecords : public ::testing::Test {
protected:
    // Gives the device a private key on page 0, a public one on page 1 and a data page on 5. The
    // host is made last, as it needs the running device.
    void SetUp() override
    {
        sim::ProvisionOptions o = testkeys::Defaults();
        for (const char* k : {"0:1,flags=0x10,label=private", "1:11,access=public,label=public,app=a"})
            o.keys.push_back(sim::ParseKeyLayout(k));
        o.layout = {sim::ParsePageLayout("5:public:8:5:3")};
        device = std::make_unique<sim::Device>(testkeys::Provision(o), store, sim::Faults{}, ORVANTA_SIM_ISSUER_PEM);
        host = std::make_unique<Host>(*device, sim::HostMinorFromAtr(device->Atr()));
    }
    Bytes Record(std::size_t page) const
    {
        ByteView r = sim::KeyRecordOf(device->State().pages[page]);
        return Bytes(r.begin(), r.end());
    }

    // Declared ahead of device and host, so it is destroyed after them: the device was handed this
    // store.
    testkeys::MemoryStore store;
    std::unique_ptr<sim::Device> device;
    std::unique_ptr<Host> host;
};

TEST_F(SimKeyRecords, AnsweredByLoginState)
{
    struct Step {
        const char* Role;
        std::uint8_t Page;
        std::uint8_t Status;
    };
    // Role only labels the trace; the login in force decides the answers.
    const auto check = [&](std::initializer_list<Step> steps) {
        for (const Step& s : steps) {
            SCOPED_TRACE(std::string(s.Role) + " page " + std::to_string(s.Page));
            testhost::Answer a = host->Transact(80, Bytes{s.Page}, 104);
            EXPECT_EQ(a.status, s.Status);
            EXPECT_TRUE(s.Status != 0 || a.macOk);
            // Only the chosen branch is evaluated, so Record is not called for a refused page such
            // as 64, which lies outside the pages.
            EXPECT_EQ(a.data, s.Status == 0 ? Record(s.Page) : Bytes{});
        }
    };
    check({{"none", 1, 0},
           {"none", 0, Status::AccessDenied},
           {"none", 5, Status::BadParameter},  // a data page
           {"none", 6, Status::BadParameter},  // a free page
           {"none", 64, Status::BadParameter}});
    ASSERT_NO_FATAL_FAILURE(host->LogIn("87654321", false));
    // The officer gets no more than a host without a login: private records are the user's alone.
    check({{"officer", 1, 0}, {"officer", 0, Status::AccessDenied}});
    ASSERT_EQ(host->Logout().status, 0);
    ASSERT_EQ(host->Login("12345678").status, 0);
    check({{"user", 0, 0}, {"user", 1, 0}, {"user", 5, Status::BadParameter}});
    // The request has to be exactly one page byte; none or two are refused for their length.
    EXPECT_EQ(host->Transact(80, Bytes{}, 104).status, Status::BadLength);
    EXPECT_EQ(host->Transact(80, Bytes{0, 1}, 104).status, Status::BadLength);
}

TEST_F(SimKeyRecords, KeyPagesAreListedButNeverRead)
{
    testhost::Answer map = host->Transact(18, {}, 256);
    ASSERT_EQ(map.status, 0);
    // Both key pages show up in the map with four bytes each, before any login.
    EXPECT_EQ(sim::ToHex(ByteView(map.data).first(8)), "33FFC800" "3CFF8800");
    ASSERT_NO_FATAL_FAILURE(host->LogIn("12345678"));
    // The user is logged in and may see both records, so the refusal comes from the pages holding
    // keys and not from a missing role. The data page read next, with the same opcode, confirms
    // it.
    for (std::uint8_t page : {0, 1})
        EXPECT_EQ(host->Transact(50, Bytes{page}, 2044).status, Status::AccessDenied) << int(page);
    EXPECT_EQ(host->Transact(50, Bytes{5}, 2044).status, 0);
    // Keys go by erasing their page.
    EXPECT_EQ(host->Transact(72, Bytes{0}).status, 0);
    // The erased page is refused as a free page is, and no longer as a key.
    EXPECT_EQ(host->Transact(80, Bytes{0}, 104).status, Status::BadParameter);
    // The erase has reached the store as well, so the key does not come back from the saved state.
    EXPECT_TRUE(store.last.pages[0].IsFree());
}

TEST_F(SimKeyRecords, KeyPagesSurviveTheStateFile)
{
    testkeys::TempDir dir;
    const std::string path = dir / "key.json";
    ASSERT_EQ(sim::SaveState(path, device->State()), "");
    const sim::KeyState loaded = sim::LoadState(path);
    for (std::size_t page : {0, 1}) {
        EXPECT_EQ(loaded.pages[page].data, device->State().pages[page].data);
        EXPECT_EQ(loaded.pages[page].Header(), device->State().pages[page].Header());
    }
}

}  // namespace
