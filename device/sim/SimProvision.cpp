/*
 * Turns the textual layouts and the options for a new key into its first KeyState. The two parsers
 * check one text each, and MakeKeyState then checks what depends on the whole key, such as the
 * number of pages. It fills the given pages first, then places keys on pages still free, and last
 * makes the device's own key pair and certificate. Refused input throws std::invalid_argument, and
 * as the state is a local until it is returned, a failure leaves no half-made key.
 */
#include "device/sim/SimProvision.h"

#include "device/sim/SimDevice.h"
#include "device/sim/SimFaults.h"
#include "device/sim/SimKeyPages.h"
#include "device/sim/SimProtocol.h"

#include <stdexcept>

namespace sim {

// Both passwords are wiped in place when the options go, so that they do not linger in released
// memory.
ProvisionOptions::~ProvisionOptions()
{
    Wipe(userPassword.data(), userPassword.size());
    Wipe(soPassword.data(), soPassword.size());
}

// Splits the text at its colons and reads the fields by position, an empty one keeping its
// default. "5:public:::16" gives page 5, public, type 8, linked to itself, with the 16 data bytes
// 0 to 15.
PageLayout ParsePageLayout(const std::string& text)
{
    std::vector<std::string> f;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = text.find(':', start);
        // After the last colon the count is far larger than the text, and substr then takes just
        // the rest.
        f.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    if (f.size() < 2 || f.size() > 6)
        throw std::invalid_argument("page \"" + text + "\": expected N:ACCESS[:TYPE[:LINK[:LENGTH[:HEX]]]]");
    PageLayout entry;
    entry.index = static_cast<std::size_t>(ParseNumber(f[0], kMaxPages - 1));
    Page& p = entry.page;
    const std::string& access = f[1];
    if (access == "free")
        p.access = Access::Free;
    else if (access == "public")
        p.access = Access::Public;
    else if (access == "private")
        p.access = Access::Private;
    else
        p.access = static_cast<std::uint8_t>(ParseNumber(access, 15));
    // The defaults depend on the access, so they are set after it and before the fields that may
    // replace them.
    p.type = p.access == Access::Free ? kTypeFree : 8;
    p.link = p.access == Access::Free ? kNoLink : static_cast<std::uint8_t>(entry.index);
    if (f.size() > 2 && !f[2].empty())
        p.type = static_cast<std::uint8_t>(ParseNumber(f[2], 15));
    if (f.size() > 3 && !f[3].empty())
        p.link = f[3] == "none" ? kNoLink : static_cast<std::uint8_t>(ParseNumber(f[3], 255));
    std::optional<std::size_t> length;
    if (f.size() > 4 && !f[4].empty())
        length = static_cast<std::size_t>(ParseNumber(f[4], kPageDataMax));
    if (f.size() > 5) {
        p.data = FromHex(f[5]);
        if (p.data.size() > kPageDataMax)
            throw std::invalid_argument("page \"" + text + "\": more than 2040 data bytes");
        if (length && *length != p.data.size())
            throw std::invalid_argument("page \"" + text + "\": LENGTH differs from the data given");
    } else if (length) {
        // A length without data gives a counting pattern that starts again at 0 after 255, so byte
        // 256 is 0.
        p.data.resize(*length);
        for (std::size_t i = 0; i < p.data.size(); ++i)
            p.data[i] = static_cast<std::uint8_t>(i);
    }
    return entry;
}

// Reads the page and mechanism first, then the named fields in any order; a field given twice
// keeps its last value. "3:1,label=web,pub=4" is an ECDSA key on page 3 labelled "web", with its
// public-key object on page 4.
KeyLayout ParseKeyLayout(const std::string& text)
{
    // Returns the exception instead of throwing it, so that each use reads as a throw.
    const auto fail = [&](const std::string& why) { return std::invalid_argument("key \"" + text + "\": " + why); };
    std::vector<std::string> items;
    // Every comma separates, so a label or application name that contains one has to be given in
    // its -hex form.
    for (std::size_t start = 0;;) {
        std::size_t comma = text.find(',', start);
        items.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    const std::size_t colon = items[0].find(':');
    if (colon == std::string::npos)
        throw fail("expected N:MECHANISM[,NAME=VALUE]...");
    KeyLayout k;
    k.page = static_cast<std::size_t>(ParseNumber(items[0].substr(0, colon), kMaxPages - 1));
    k.mechanism = static_cast<std::uint8_t>(ParseNumber(items[0].substr(colon + 1), 255));
    for (std::size_t i = 1; i < items.size(); ++i) {
        // Only the first '=' separates, so a value may contain more of them.
        const std::size_t eq = items[i].find('=');
        if (eq == std::string::npos)
            throw fail("expected NAME=VALUE, not \"" + items[i] + "\"");
        const std::string name = items[i].substr(0, eq);
        const std::string value = items[i].substr(eq + 1);
        if (name == "access") {
            if (value != "public" && value != "private")
                throw fail("access is public or private");
            k.isPublic = value == "public";
        } else if (name == "flags") {
            k.flags = static_cast<std::uint8_t>(ParseNumber(value, 255));
        } else if (name == "param") {
            k.parameter = static_cast<std::uint16_t>(ParseNumber(value, 0xFFFF));
        } else if (name == "size") {
            k.size = static_cast<std::uint8_t>(ParseNumber(value, 255));
        } else if (name == "label" || name == "app" || name == "label-hex" || name == "app-hex") {
            // The plain forms are taken byte for byte. The limit applies to the decoded bytes, so
            // 64 hexadecimal digits still fit.
            Bytes bytes = name.size() > 4 && name.ends_with("-hex") ? FromHex(value) : Bytes(value.begin(), value.end());
            if (bytes.size() > kNameSize)
                throw fail(name + " longer than 32 bytes");
            (name.starts_with("label") ? k.label : k.application) = std::move(bytes);
        } else if (name == "id") {
            if (value == "sha1")
                k.id = KeyLayout::Id::Sha1;
            else if (value == "sha256")
                k.id = KeyLayout::Id::Sha256;
            else if (value == "random")
                k.id = KeyLayout::Id::Random;
            else {
                k.id = KeyLayout::Id::Given;
                // "none" leaves the identifier empty, and LogKeyId then gives 0 for the key, not
                // kNoKeyId.
                k.givenId = value == "none" ? Bytes{} : FromHex(value);
                if (k.givenId.size() > kNameSize)
                    throw fail("identifier longer than 32 bytes");
            }
        } else if (name == "pub") {
            k.publicKeyPage = static_cast<std::size_t>(ParseNumber(value, kMaxPages - 1));
        } else {
            throw fail("unknown field \"" + name + "\"");
        }
    }
    // These rules join several fields, which may come in any order, so they wait until all have
    // been read.
    const bool ecdsa = k.mechanism == kMechanismEcdsa;
    if (!ecdsa && (k.id == KeyLayout::Id::Sha1 || k.id == KeyLayout::Id::Sha256))
        throw fail("only an ECDSA key has a point to take its identifier from");
    if (!ecdsa && k.publicKeyPage)
        throw fail("only an ECDSA key has a public-key object");
    // An absent public-key page compares unequal to any page number, so a key without one passes.
    if (k.publicKeyPage == k.page)
        throw fail("the public-key object needs a page of its own");
    return k;
}

namespace {

// The reference points into s.pages and holds only while that vector is not resized. `what` opens
// the error message.
Page& FreePage(KeyState& s, std::size_t index, const char* what)
{
    if (index >= s.pages.size())
        throw std::invalid_argument(std::string(what) + " on page " + std::to_string(index) + " beyond the " +
                                    std::to_string(s.pages.size()) + " pages of the key");
    if (!s.pages[index].IsFree())
        throw std::invalid_argument(std::string(what) + " on page " + std::to_string(index) + ", which is in use");
    return s.pages[index];
}

// Makes the key as the key itself would: an ECDSA key pair drawn by
// OpenSSL, random bytes for every other mechanism (the host only lists and
// copies them).
void PlaceKey(KeyState& s, const KeyLayout& k)
{
    const bool ecdsa = k.mechanism == kMechanismEcdsa;
    const bool rsa = k.mechanism == kMechanismRsa || k.mechanism == kMechanismRsaCrt;
    KeyRecord r;
    r.mechanism = k.mechanism;
    r.flags = k.flags;
    // An RSA key's parameter is its modulus length, 2048 bits unless given, while an ECDSA key's
    // is the curve code.
    r.parameter = k.parameter.value_or(ecdsa ? kCurveP256 : rsa ? 2048 : 0);
    r.size = k.size.value_or(rsa ? 0xFF : 32);
    r.label = k.label;
    r.application = k.application;

    Secret material;
    Bytes publicXY;
    if (ecdsa) {
        EcKey pair = EcKey::Generate();
        material = pair.PrivateScalar();
        publicXY = pair.PublicXY();
        // Appended to d, the point completes the 96 bytes d | x | y that an import also demands of
        // an ECDSA key.
        material.insert(material.end(), publicXY.begin(), publicXY.end());
    } else {
        // 2048 bits give 256 bytes, and a mechanism other than RSA takes its size byte as the
        // length. MakeKeyPage refuses more than 1910 bytes.
        material.resize(rsa ? r.parameter / 8u : r.size);
        RandomBytes(material.data(), material.size());
    }
    // A certificate's subject key identifier is commonly the SHA-1 of the
    // uncompressed point.
    Bytes point = {0x04};
    // For other mechanisms publicXY is empty and the point stays a lone 0x04. It goes unused, as
    // ParseKeyLayout refuses them a digest identifier and their default is random.
    point.insert(point.end(), publicXY.begin(), publicXY.end());
    switch (k.id == KeyLayout::Id::Default ? (ecdsa ? KeyLayout::Id::Sha1 : KeyLayout::Id::Random) : k.id) {
    case KeyLayout::Id::Sha1: {
        auto d = Sha1(point);
        r.id.assign(d.begin(), d.end());
        break;
    }
    case KeyLayout::Id::Sha256: {
        auto d = Sha256(point);
        r.id.assign(d.begin(), d.end());
        break;
    }
    case KeyLayout::Id::Random:
        r.id.resize(20);
        RandomBytes(r.id.data(), r.id.size());
        break;
    case KeyLayout::Id::Given:
    // Default is replaced in the switch expression, so only Given arrives here.
    case KeyLayout::Id::Default:
        r.id = k.givenId;
        break;
    }

    // The key's page is still free while the public-key object is placed, so FreePage would not
    // notice both on one page. ParseKeyLayout has ruled that out.
    Page& page = FreePage(s, k.page, "a key");
    Page made = MakeKeyPage(r, material, k.isPublic);
    if (k.publicKeyPage) {
        Page& pub = FreePage(s, *k.publicKeyPage, "a public-key object");
        pub = MakePublicKeyPage(static_cast<std::uint8_t>(*k.publicKeyPage), r, publicXY);
    }
    page = std::move(made);
}

}  // namespace

KeyState MakeKeyState(const ProvisionOptions& o, const EcKey& issuer)
{
    if (o.pages > kMaxPages)
        throw std::invalid_argument("at most 255 pages");
    // An empty ATR is accepted and stored as such.
    if (!o.atr.empty() && o.atr.size() > 33)
        throw std::invalid_argument("an ATR has at most 33 bytes");
    KeyState s;
    s.serial = o.serial;
    s.model = o.model;
    s.firmwareMajor = o.firmwareMajor;
    s.firmwareMinor = o.firmwareMinor;
    s.memorySize = o.memorySize;
    s.maxSessions = o.sessions;
    s.selfTest = o.selfTest;
    s.loginLimit = o.loginLimit;
    s.usedLogins = o.usedLogins;
    s.atr = o.atr;
    // Each offset has a field of its own in the state, and one without a field is refused rather
    // than dropped.
    for (auto [offset, value] : o.infoKept) {
        switch (offset) {
        case 14:
            s.infoHalf14 = static_cast<std::uint16_t>(value);
            break;
        case 20:
            s.infoWord20 = value;
            break;
        case 24:
            s.infoHalf24 = static_cast<std::uint16_t>(value);
            break;
        case 26:
            s.infoHalf26 = static_cast<std::uint16_t>(value);
            break;
        case 28:
            s.infoHalf28 = static_cast<std::uint16_t>(value);
            break;
        case 30:
            s.infoBits30 = static_cast<std::uint16_t>(value);
            break;
        default:
            throw std::invalid_argument("no kept information word at offset " + std::to_string(offset));
        }
    }

    // The state receives what HashPassword derives for each role, not the passwords.
    PasswordKeys user = HashPassword(o.userPassword);
    PasswordKeys so = HashPassword(o.soPassword);
    s.user = RoleKeys{std::move(user.k1), std::move(user.k2)};
    s.so = RoleKeys{std::move(so.k1), std::move(so.k2)};

    // Every page starts free, which is what FreePage later looks for.
    s.pages.assign(o.pages, Page::MakeFree());
    for (const PageLayout& entry : o.layout) {
        if (entry.index >= o.pages)
            throw std::invalid_argument("page " + std::to_string(entry.index) + " beyond the " +
                                        std::to_string(o.pages) + " pages of the key");
        // A page listed twice keeps its last entry, unlike a key, which must find its page free.
        s.pages[entry.index] = entry.page;
    }
    // Keys come after the layout, so that one meant for a page already filled, by the layout or by
    // an earlier key, is refused.
    for (const KeyLayout& key : o.keys)
        PlaceKey(s, key);

    // Drawn anew on each call, so two states made from the same options still differ in device key
    // and certificate.
    EcKey device = EcKey::Generate();
    s.devicePrivateKey = device.PrivateScalar();
    // Serial, type and issuer take bytes 0 to 11, and x | y takes 12 to 75. The signature goes in
    // from 76, which leaves it 64 of the 140 bytes.
    Bytes cert(kCertSize, 0);
    PutLe32(&cert[0], s.serial);
    PutLe32(&cert[4], kTypeToken);
    PutLe32(&cert[8], kIssuerId);
    Bytes pub = device.PublicXY();
    std::copy(pub.begin(), pub.end(), cert.begin() + 12);
    // Signed only once the fields and the public key are in place, since a later change to them
    // would not be reflected in the signature.
    Bytes sig = SignCertificate(cert, issuer);
    std::copy(sig.begin(), sig.end(), cert.begin() + 76);
    s.certificate = std::move(cert);
    return s;
}

}  // namespace sim
