#include "device/sim/SimProvision.h"

#include "device/sim/SimDevice.h"
#include "device/sim/SimFaults.h"
#include "device/sim/SimLog.h"
#include "device/sim/SimProtocol.h"

#include <stdexcept>

namespace sim {

ProvisionOptions::~ProvisionOptions()
{
    Wipe(userPassword.data(), userPassword.size());
    Wipe(soPassword.data(), soPassword.size());
}

PageLayout ParsePageLayout(const std::string& text)
{
    std::vector<std::string> f;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = text.find(':', start);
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
        p.data.resize(*length);
        for (std::size_t i = 0; i < p.data.size(); ++i)
            p.data[i] = static_cast<std::uint8_t>(i);
    }
    return entry;
}

KeyState MakeKeyState(const ProvisionOptions& o, const EcKey& issuer)
{
    if (o.pages > kMaxPages)
        throw std::invalid_argument("at most 255 pages");
    if (!o.atr.empty() && o.atr.size() > 33)
        throw std::invalid_argument("an ATR has at most 33 bytes");
    if (o.log.size() > kMaxProvisionedLog)
        throw std::invalid_argument("at most " + std::to_string(kMaxProvisionedLog) + " log entries");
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

    PasswordKeys user = HashPassword(o.userPassword);
    PasswordKeys so = HashPassword(o.soPassword);
    s.user = RoleKeys{std::move(user.k1), std::move(user.k2)};
    s.so = RoleKeys{std::move(so.k1), std::move(so.k2)};

    s.pages.assign(o.pages, Page::MakeFree());
    for (const PageLayout& entry : o.layout) {
        if (entry.index >= o.pages)
            throw std::invalid_argument("page " + std::to_string(entry.index) + " beyond the " +
                                        std::to_string(o.pages) + " pages of the key");
        s.pages[entry.index] = entry.page;
    }

    s.log = o.log;
    for (std::size_t i = 0; i < s.log.size(); ++i)
        s.log[i].number = static_cast<std::uint32_t>(i + 1);

    EcKey device = EcKey::Generate();
    s.devicePrivateKey = device.PrivateScalar();
    Bytes cert(kCertSize, 0);
    PutLe32(&cert[0], s.serial);
    PutLe32(&cert[4], kTypeToken);
    PutLe32(&cert[8], kIssuerId);
    Bytes pub = device.PublicXY();
    std::copy(pub.begin(), pub.end(), cert.begin() + 12);
    Bytes sig = SignCertificate(cert, issuer);
    std::copy(sig.begin(), sig.end(), cert.begin() + 76);
    s.certificate = std::move(cert);
    return s;
}

}  // namespace sim
