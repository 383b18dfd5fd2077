// Keys exported sealed from one simulated key and imported on another.
#include "TestHost.h"
#include "TestKeys.h"

#include "device/sim/SimDevice.h"
#include "device/sim/SimKeyBlob.h"
#include "device/sim/SimKeyPages.h"
#include "device/sim/SimProtocol.h"
#include "device/sim/SimProvision.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>

namespace {

using sim::Bytes;
using sim::ByteView;
using testhost::Host;
using testhost::ImportRequest;
namespace Status = sim::Status;

constexpr char User[] = "12345678";
constexpr char Officer[] = "87654321";

// One simulated key with its store and its host.
struct Key {
    // Device is given the store, and host is given the device together with a minor number taken
    // from its ATR, so the members have to come to life in that order.
    explicit Key(sim::KeyState state)
        : device(std::move(state), store, sim::Faults{}, ORVANTA_SIM_ISSUER_PEM),
          host(device, sim::HostMinorFromAtr(device.Atr()))
    {
    }
    // Members are built in the order of their declaration, not of the initialiser list, so store
    // has to stay above device and device above host. Destruction runs the other way, and host
    // goes first.
    testkeys::MemoryStore store;
    sim::Device device;
    Host host;
};

// Each string is parsed into one entry of the options: keys take the key layout syntax, pages the
// plain page syntax. A layout that cannot be provisioned surfaces as std::invalid_argument, which
// the limits test at the end of the file relies on. Different serials keep the source and the
// target two distinct keys.
sim::KeyState Provisioned(std::uint32_t serial, std::vector<std::string> keys, std::vector<std::string> pages = {})
{
    sim::ProvisionOptions o = testkeys::Defaults(serial);
    for (const auto& k : keys)
        o.keys.push_back(sim::ParseKeyLayout(k));
    for (const auto& p : pages)
        o.layout.push_back(sim::ParsePageLayout(p));
    return testkeys::Provision(o);
}

Bytes Sha1OfPoint(ByteView xy)
{
    // The digest covers the uncompressed form of the point: the byte 0x04, then x and y, 65 bytes
    // for a 64-byte input.
    Bytes point = {0x04};
    point.insert(point.end(), xy.begin(), xy.end());
    Bytes out(20);
    unsigned int len = 0;
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(EVP_Digest(point.data(), point.size(), out.data(), &len, EVP_sha1(), nullptr), 1);
    return out;
}

Bytes Material(const sim::Page& p)
{
    // The view points into the page, so a copy is returned that can be compared and kept after the
    // page changes.
    ByteView m = sim::KeyMaterialOf(p);
    return Bytes(m.begin(), m.end());
}

// Each test gets a fresh pair of keys. Most export with opcode 70 from source and feed the blob to
// target with opcode 68, after logging in on whichever side the case needs.
class SimKeyTransfer : public ::testing::Test {
protected:
    // Bit 0x10 of the flags is what lets a key be exported: pages 3, 5 and 6 carry it and page 4
    // does not. Page 5 is the one public key among them. The target's pages 0 to 2 are taken, so
    // imports go to page 3 or 4, which are free.
    SimKeyTransfer()
        : source(Provisioned(1111111, {"3:1,flags=0x10,label=Підпис,app=demo,pub=63", "4:11,flags=0x00,label=fixed",
                                       "5:11,access=public,flags=0x14,label=shared", "6:7,flags=0x10,label=rsa"})),
          target(Provisioned(2222222, {}, {"0:private", "1:public", "2:private"}))
    {
    }

    // Exports the page as the user of the source key; the blob after the record.
    Bytes Export(std::uint8_t page)
    {
        testhost::Answer a = source.host.Transact(70, Bytes{page}, 2040);
        EXPECT_EQ(a.status, 0);
        EXPECT_TRUE(a.macOk);
        EXPECT_GE(a.data.size(), 104u);
        // The record travels in the clear ahead of the blob and has to equal the one on the
        // source's page byte for byte, identifier included.
        ByteView record = sim::KeyRecordOf(source.device.State().pages[page]);
        EXPECT_EQ(Bytes(a.data.begin(), a.data.begin() + 104), Bytes(record.begin(), record.end()));
        return Bytes(a.data.begin() + 104, a.data.end());
    }

    Key source;
    Key target;
};

TEST_F(SimKeyTransfer, AKeyCopiedToAnotherKeyUnderTheHostsHeader)
{
    // A fatal failure inside a helper ends only that helper; this macro makes it end the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(source.host.LogIn(User));
    ASSERT_NO_FATAL_FAILURE(target.host.LogIn(User));
    const Bytes blob = Export(3);
    const sim::Page& original = source.device.State().pages[3];
    // The material never leaves in the clear, not even a part of it.
    const Bytes material = Material(original);
    // The material is the private value in bytes 0 to 31, then x and y of 32 bytes each. Half of
    // the private value and half of x are searched for, and a result of end() means that the run
    // does not occur.
    EXPECT_EQ(std::search(blob.begin(), blob.end(), material.begin(), material.begin() + 16), blob.end());
    EXPECT_EQ(std::search(blob.begin(), blob.end(), material.begin() + 32, material.begin() + 48), blob.end());

    const ByteView record = sim::KeyRecordOf(original);
    // Counted after the login, so the difference is the import's own save and nothing else.
    const int savesBefore = target.store.saves;
    // Flags, label and application all differ from the source's, so the checks below can tell a
    // header taken from the request from one carried over with the key.
    testhost::Answer a = target.host.Transact(68, ImportRequest(3, record, 0x50, "Копія", "app2", blob), 2040);
    ASSERT_EQ(a.status, 0);
    EXPECT_TRUE(a.macOk);
    EXPECT_EQ(target.store.saves, savesBefore + 1);

    // Read from the state last saved and not from the device's memory, so the checks cover what
    // was stored. The two are compared further down.
    const sim::Page& copy = target.store.last.pages[3];
    EXPECT_TRUE(sim::IsKeyPage(copy));
    // The request has no field for the access; it comes sealed in the blob along with the
    // material.
    EXPECT_FALSE(copy.IsPublic());
    EXPECT_EQ(Material(copy), material);
    const ByteView got = sim::KeyRecordOf(copy);
    EXPECT_EQ(Bytes(a.data.begin(), a.data.end()), Bytes(got.begin(), got.end())) << "the answer is the new record";
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[1], 0x50);
    EXPECT_EQ(sim::Le16(&got[2]), 4);
    EXPECT_EQ(got[7], 32);
    // Fatal, because the next two comparisons read 20 identifier bytes.
    ASSERT_EQ(got[4], 20);
    // Skipping the 32 private bytes leaves x and y. The request named no identifier, so the target
    // must have computed this one from the imported key.
    EXPECT_EQ(Bytes(got.begin() + 8, got.begin() + 28), Sha1OfPoint(ByteView(material).subspan(32)));
    // The source's identifier was made by the same rule at provisioning, so both copies of a key
    // answer to the same identifier.
    EXPECT_EQ(Bytes(got.begin() + 8, got.begin() + 28), Bytes(record.begin() + 8, record.begin() + 28));
    const std::string label = "Копія";
    // Lengths are counted in bytes and not in letters: the five Cyrillic letters take two bytes
    // each in UTF-8, so this is 10.
    EXPECT_EQ(got[5], label.size());
    EXPECT_EQ(std::string(got.begin() + 40, got.begin() + 40 + got[5]), label);
    EXPECT_EQ(std::string(got.begin() + 72, got.begin() + 72 + got[6]), "app2");
    EXPECT_EQ(target.device.State().pages[3].data, copy.data);
    // The source keeps its key.
    EXPECT_EQ(Material(source.device.State().pages[3]), material);
}

TEST_F(SimKeyTransfer, EveryKindOfKeyComesAcrossWithItsAccess)
{
    ASSERT_NO_FATAL_FAILURE(source.host.LogIn(User));
    ASSERT_NO_FATAL_FAILURE(target.host.LogIn(User));
    // Together with the ECDSA key of the previous test this covers the exportable keys of the
    // source: a public one of mechanism 11 and a private RSA one.
    struct Case {
        std::uint8_t From, To;
        bool Public;
    } cases[] = {{5, 3, true}, {6, 4, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.From));
        const Bytes blob = Export(c.From);
        const ByteView record = sim::KeyRecordOf(source.device.State().pages[c.From]);
        ASSERT_EQ(target.host.Transact(68, ImportRequest(c.To, record, 0, "copy" + std::to_string(c.To), "", blob), 2040)
                      .status,
                  0);
        const sim::Page& copy = target.device.State().pages[c.To];
        EXPECT_EQ(copy.IsPublic(), c.Public);
        EXPECT_EQ(Material(copy), Material(source.device.State().pages[c.From]));
        const ByteView got = sim::KeyRecordOf(copy);
        // Mechanism, parameter and size come from the source's record, the flags are the request's
        // zero, and "copy3" or "copy4" gives a label length of 5. The identifier length is 20
        // although the request said 0.
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 8), Bytes({record[0], 0, record[2], record[3], 20, 5, 0, record[7]}));
    }
}

TEST_F(SimKeyTransfer, ExportRefusals)
{
    struct Step {
        const char* Role;
        Bytes Data;
        std::uint8_t Status;
    };
    // Steps run in order under whatever login is in force. Role is only text for the trace and
    // logs nobody in, so each call has to follow the matching login.
    const auto check = [&](std::initializer_list<Step> steps) {
        for (const Step& s : steps) {
            SCOPED_TRACE(std::string(s.Role) + " " + sim::ToHex(s.Data));
            testhost::Answer a = source.host.Transact(70, s.Data, 2040);
            EXPECT_EQ(a.status, s.Status);
            EXPECT_TRUE(a.macOk);
            // A refusal carries a status and no data, while a success is longer than the 104-byte
            // record because the blob follows it.
            if (s.Status != 0)
                EXPECT_TRUE(a.data.empty());
            else
                EXPECT_GT(a.data.size(), 104u);
        }
    };
    check({{"none", {3}, Status::AccessDenied},  // private: the user's alone
           {"none", {5}, 0},                     // public and exportable
           {"none", {4}, Status::AccessDenied},
           {"none", {63}, Status::BadParameter},  // the public-key object is a file
           {"none", {10}, Status::BadParameter},  // free
           {"none", {64}, Status::BadParameter},
           {"none", {}, Status::BadLength},
           {"none", {3, 3}, Status::BadLength}});
    ASSERT_NO_FATAL_FAILURE(source.host.LogIn(Officer, false));
    check({{"officer", {3}, Status::AccessDenied}, {"officer", {5}, 0}});
    ASSERT_EQ(source.host.Logout().status, 0);
    ASSERT_EQ(source.host.Login(User).status, 0);
    // Page 4 stays refused even to the user, since its flags lack 0x10: the login and the flag are
    // both needed.
    check({{"user", {3}, 0}, {"user", {4}, Status::AccessDenied}, {"user", {6}, 0}});
    // An export changes no page; the key logs each one that it answers.
    std::vector<std::pair<std::uint8_t, std::uint32_t>> exports;
    // Entries of other opcodes, such as those a login may leave, are passed over.
    for (const sim::LogEntry& e : source.device.State().log)
        if (e.opcode == 70)
            exports.emplace_back(e.page, e.keyId);
    const auto& pages = source.device.State().pages;
    // Four steps above succeeded: page 5 without a role, page 5 as officer, then pages 3 and 6 as
    // user. The refused ones must not appear, and the order is that of the requests.
    EXPECT_EQ(exports, (std::vector<std::pair<std::uint8_t, std::uint32_t>>{
                           {5, sim::LogKeyId(pages[5])}, {5, sim::LogKeyId(pages[5])},
                           {3, sim::LogKeyId(pages[3])}, {6, sim::LogKeyId(pages[6])}}));
    // Without this the comparison above could hold with the same empty identifier on both sides.
    EXPECT_NE(sim::LogKeyId(pages[3]), sim::kNoKeyId);
}

TEST_F(SimKeyTransfer, ImportRefusalsStoreNothing)
{
    ASSERT_NO_FATAL_FAILURE(source.host.LogIn(User));
    const Bytes blob = Export(3);
    const Bytes rsaBlob = Export(6);
    const Bytes record = [&] {
        ByteView r = sim::KeyRecordOf(source.device.State().pages[3]);
        return Bytes(r.begin(), r.end());
    }();
    const Bytes good = ImportRequest(3, record, 0x10, "copy", "", blob);
    // Returns a copy of the good request with a single byte replaced, so a refusal can be put down
    // to that byte.
    const auto with = [&](std::size_t at, std::uint8_t value) {
        Bytes r = good;
        r[at] = value;
        return r;
    };
    // The header must agree with what the blob holds: changing the parameter from 4 to 8, or
    // pairing the intact RSA blob with the ECDSA header, gives BadParameter. Damage to the blob
    // itself gives BadBlob. 104 bytes are too few for the header and give BadLength, whereas 105
    // are a whole header with an empty blob. Offset 105 is the blob's first byte, its version.
    struct Case {
        const char* Name;
        Bytes Request;
        std::uint8_t Status;
    } cases[] = {
        {"a page in use", with(0, 1), Status::BadParameter},
        {"a page beyond the memory", with(0, 64), Status::BadParameter},
        {"another mechanism", with(1, 11), Status::BadParameter},
        {"another parameter", with(3, 8), Status::BadParameter},
        {"a label of 33 bytes", with(6, 33), Status::BadParameter},
        {"an application name of 33 bytes", with(7, 33), Status::BadParameter},
        {"no blob", Bytes(good.begin(), good.begin() + 105), Status::BadBlob},
        {"a request shorter than its header", Bytes(good.begin(), good.begin() + 104), Status::BadLength},
        {"a blob cut short", Bytes(good.begin(), good.end() - 1), Status::BadBlob},
        {"a byte more", [&] { Bytes r = good; r.push_back(0); return r; }(), Status::BadBlob},
        {"another version", with(105, 2), Status::BadBlob},
        {"the RSA key's blob under the ECDSA header", ImportRequest(3, record, 0x10, "copy", "", rsaBlob),
         Status::BadParameter},
    };
    ASSERT_NO_FATAL_FAILURE(target.host.LogIn(User));
    const int savesAfterLogin = target.store.saves;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(target.host.Transact(68, c.Request, 2040).status, c.Status);
    }
    EXPECT_EQ(target.store.saves, savesAfterLogin);
    EXPECT_TRUE(target.device.State().pages[3].IsFree());
    // The unaltered request goes through on the same page, which shows that the cases failed by
    // their changes and that the refusals left the page usable.
    EXPECT_EQ(target.host.Transact(68, good, 2040).status, 0);
}

// Every bit of the blob counts: the version, the nonce, the sealed key and
// the tag.
TEST_F(SimKeyTransfer, ABlobChangedInOneBitIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(source.host.LogIn(User));
    ASSERT_NO_FATAL_FAILURE(target.host.LogIn(User));
    const int savesAfterLogin = target.store.saves;
    const Bytes blob = Export(3);
    const ByteView record = sim::KeyRecordOf(source.device.State().pages[3]);
    // Offsets run from the version at byte 0 to the end of the tag. The last three are counted
    // from the end: both ends of the final 16 bytes and the byte just before them.
    for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{12}, std::size_t{13}, std::size_t{17},
                           std::size_t{60}, blob.size() - 17, blob.size() - 16, blob.size() - 1}) {
        // The lowest and the highest bit of each byte, which makes 18 refused requests in all.
        for (std::uint8_t bit : {0x01, 0x80}) {
            SCOPED_TRACE("byte " + std::to_string(at) + " bit " + std::to_string(bit));
            // Starts again from the intact blob each time, so that exactly one bit differs.
            Bytes changed = blob;
            changed[at] ^= bit;
            EXPECT_EQ(target.host.Transact(68, ImportRequest(3, record, 0x10, "copy", "", changed), 2040).status,
                      Status::BadBlob);
        }
    }
    EXPECT_EQ(target.store.saves, savesAfterLogin);
    // The intact blob is still taken after all the refusals, so they neither block later imports
    // nor use up the page.
    EXPECT_EQ(target.host.Transact(68, ImportRequest(3, record, 0x10, "copy", "", blob), 2040).status, 0);
    const sim::LogEntry& imported = target.device.State().log.back();
    EXPECT_EQ(imported.opcode, 68);
    EXPECT_EQ(imported.page, 3);
    EXPECT_EQ(imported.keyId, sim::LogKeyId(target.device.State().pages[3]));
}

TEST_F(SimKeyTransfer, WhoMayImport)
{
    ASSERT_NO_FATAL_FAILURE(source.host.LogIn(User));
    const Bytes privateBlob = Export(3);
    const Bytes publicBlob = Export(5);
    // Every request aims at page 3 and differs only in the source key. This works because a
    // refusal leaves the page free; the one success therefore has to come last.
    const auto request = [&](std::uint8_t from, const Bytes& blob) {
        return ImportRequest(3, sim::KeyRecordOf(source.device.State().pages[from]), 0, "copy", "", blob);
    };
    // No role: neither; the officer: the public key only; the user: both.
    EXPECT_EQ(target.host.Transact(68, request(3, privateBlob), 2040).status, Status::AccessDenied);
    EXPECT_EQ(target.host.Transact(68, request(5, publicBlob), 2040).status, Status::AccessDenied);
    ASSERT_NO_FATAL_FAILURE(target.host.LogIn(Officer, false));
    // The header does not say that the key is private, so the refusal rests on the access sealed
    // in the blob.
    EXPECT_EQ(target.host.Transact(68, request(3, privateBlob), 2040).status, Status::AccessDenied);
    EXPECT_EQ(target.host.Transact(68, request(5, publicBlob), 2040).status, 0);
    EXPECT_TRUE(target.device.State().pages[3].IsPublic());
}

TEST_F(SimKeyTransfer, AFailedSaveKeepsThePageFree)
{
    ASSERT_NO_FATAL_FAILURE(source.host.LogIn(User));
    ASSERT_NO_FATAL_FAILURE(target.host.LogIn(User));
    const Bytes blob = Export(3);
    const Bytes request = ImportRequest(3, sim::KeyRecordOf(source.device.State().pages[3]), 0x10, "copy", "", blob);
    target.store.fail = true;
    testhost::Answer a = target.host.Transact(68, request, 2040);
    EXPECT_EQ(a.status, Status::StorageFailed);
    EXPECT_TRUE(a.data.empty());
    // The device's own state must not run ahead of the store: a key shown here but never saved
    // would be gone at the next load.
    EXPECT_TRUE(target.device.State().pages[3].IsFree());
    target.store.fail = false;
    // The very same request succeeds once the store works again, so the failed attempt left
    // nothing behind.
    EXPECT_EQ(target.host.Transact(68, request, 2040).status, 0);
    EXPECT_TRUE(sim::IsKeyPage(target.device.State().pages[3]));
}

// The largest key a simulated key holds gives the longest export answer and
// the longest import request the frame allows.
TEST(SimKeyTransferLimits, TheLargestKeyFillsBothFrames)
{
    // For mechanism 7 the parameter is the key length in bits and the material takes an eighth of
    // that in bytes, so the largest material times 8 is the largest parameter.
    const std::uint16_t bits = static_cast<std::uint16_t>(sim::kMaxKeyMaterial * 8);
    Key source(Provisioned(1111111, {"0:7,flags=0x10,param=" + std::to_string(bits)}));
    Key target(Provisioned(2222222, {}));
    ASSERT_NO_FATAL_FAILURE(source.host.LogIn(User));
    ASSERT_NO_FATAL_FAILURE(target.host.LogIn(User));
    testhost::Answer a = source.host.Transact(70, Bytes{0}, 2040);
    ASSERT_EQ(a.status, 0);
    // 104 bytes of record and 1944 of blob.
    EXPECT_EQ(a.data.size(), 2048u);
    const Bytes blob(a.data.begin() + 104, a.data.end());
    const Bytes request = ImportRequest(0, ByteView(a.data).first(104), 0x10, "big", "", blob);
    // One more than the answer, because the import header has the page byte in front: 105 + 1944.
    EXPECT_EQ(request.size(), 2049u);
    EXPECT_EQ(target.host.Transact(68, request, 2040).status, 0);
    EXPECT_EQ(Material(target.device.State().pages[0]), Material(source.device.State().pages[0]));

    // One byte more is not a key the simulated key can hold.
    EXPECT_THROW(Provisioned(1111111, {"0:7,param=" + std::to_string(bits + 8)}), std::invalid_argument);
}

// The transport key is the build's: a blob sealed under another issuer's
// does not open.
TEST(SimKeyTransferLimits, ABlobOfAnotherBuildDoesNotOpen)
{
    // Derivation has to be repeatable, as the next line checks: two keys of one build share no
    // other secret in these tests, yet must open each other's blobs.
    const sim::Secret ours = sim::DeriveTransportKey(testkeys::Issuer());
    EXPECT_EQ(ours, sim::DeriveTransportKey(testkeys::Issuer()));
    const sim::Secret theirs = sim::DeriveTransportKey(sim::EcKey::Generate());
    EXPECT_NE(ours, theirs);
    sim::KeyBlobContent c;
    c.access = sim::Access::Private;
    c.mechanism = 11;
    c.size = 32;
    c.material = sim::Secret(32, 0xA5);
    const Bytes blob = sim::SealKeyBlob(theirs, c);
    EXPECT_FALSE(sim::OpenKeyBlob(ours, blob));
    // Opening with the right key shows that the blob is well formed and that only the key made the
    // difference above.
    const auto opened = sim::OpenKeyBlob(theirs, blob);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->material, c.material);
    EXPECT_NE(sim::SealKeyBlob(theirs, c), blob) << "a fresh nonce every time";
}

}  // namespace

TEST_F(SimKeyTransfer, ErasingAKeyLogsItsIdentifier)
{
    ASSERT_NO_FATAL_FAILURE(source.host.LogIn(User));
    // Taken before the erase, since afterwards the page no longer holds a key to read it from.
    const std::uint32_t id = sim::LogKeyId(source.device.State().pages[3]);
    const ByteView record = sim::KeyRecordOf(source.device.State().pages[3]);
    ASSERT_GE(record[4], 4);
    // The logged identifier is the first four bytes of the record's identifier, high byte first:
    // 01 02 03 04 would give 0x01020304. Each byte is widened before the shift, as a byte of 0x80
    // or more moved by 24 would not fit a signed int.
    EXPECT_EQ(id, std::uint32_t{record[8]} << 24 | std::uint32_t{record[9]} << 16 | std::uint32_t{record[10]} << 8 |
                      record[11]);
    ASSERT_EQ(source.host.Transact(72, Bytes{3}).status, 0);
    const sim::LogEntry& e = source.device.State().log.back();
    EXPECT_EQ(e.opcode, 72);
    EXPECT_EQ(e.page, 3);
    EXPECT_EQ(e.keyId, id);
}
