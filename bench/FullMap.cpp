/*
 * Builds a repeatable 64-page image, sixteen key pages and then sixteen files split into pages,
 * and turns such an image into command-line options. Ids, key material and file data come from a
 * seeded byte pattern, not a random source. Entries follow build order, and file pages run
 * downwards, so each entry carries its own index.
 */
#include "FullMap.h"

#include "device/sim/SimKeyPages.h"
#include "device/sim/SimProtocol.h"

#include <algorithm>
#include <string>

namespace bench {

namespace {

// Byte i is 7i + seed modulo 256: seed 1 gives 1, 8, 15.
sim::Bytes Filler(std::size_t n, std::size_t seed)
{
    sim::Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return b;
}

sim::Bytes Text(const std::string& s)
{
    return sim::Bytes(s.begin(), s.end());
}

std::string Number(std::size_t n)
{
    // Padding keeps the labels the same length, 01 to 16.
    std::string text = std::to_string(n);
    if (n < 10)
        text.insert(text.begin(), '0');
    return text;
}

} // namespace

std::vector<MapPage> FullMap()
{
    std::vector<MapPage> map;
    for (std::size_t i = 0; i < 16; ++i) {
        sim::KeyRecord r;
        std::size_t material = 32;
        switch (i % 4) {
        case 0:
            r = {sim::kMechanismEcdsa, 0x10, sim::kCurveP256, 32, {}, {}, {}};
            material = 96;
            break;
        case 1:
            r = {11, 0x00, 0, 32, {}, {}, {}};
            break;
        case 2:
            r = {sim::kMechanismRsa, 0x10, 2048, 0xFF, {}, {}, {}};
            material = 256;
            break;
        default:
            r = {13, 0x04, 0, 32, {}, {}, {}};
            break;
        }
        r.id = Filler(20, i);
        r.label = Text("ключ " + Number(i + 1));
        r.application = Text("bench");
        map.push_back({i, sim::MakeKeyPage(r, Filler(material, i), i % 3 == 0)});
    }
    constexpr std::size_t Length = 5000;
    for (std::size_t k = 0; k < 16; ++k) {
        // File k fills first, first - 1 and first - 2: 63 to 61 for k = 0, 18 to 16 for k = 15,
        // just above the keys. A fourth chunk would collide with the next file's first page.
        const std::size_t first = 63 - 3 * k;
        const bool certificate = k % 2 == 1;
        // Seeds above 100 keep certificate ids distinct from the key ids, seeded 0 to 15.
        const sim::Bytes id = certificate ? Filler(20, 100 + k) : sim::Bytes{};
        sim::Bytes object = sim::FileHeader(Length, id, Text("файл " + Number(k + 1)), {});
        const sim::Bytes data = Filler(Length, k);
        object.insert(object.end(), data.begin(), data.end());
        for (std::size_t chunk = 0; chunk * sim::kPageDataMax < object.size(); ++chunk) {
            sim::Page p;
            p.access = k % 2 == 0 ? sim::Access::Public : sim::Access::Private;
            p.type = certificate ? 12 : 8;
            // Every page of a file, the first included, holds the first page's index.
            p.link = static_cast<std::uint8_t>(first);
            const std::size_t from = chunk * sim::kPageDataMax;
            const std::size_t to = std::min(object.size(), from + sim::kPageDataMax);
            p.data.assign(object.begin() + static_cast<std::ptrdiff_t>(from),
                          object.begin() + static_cast<std::ptrdiff_t>(to));
            map.push_back({first - chunk, std::move(p)});
        }
    }
    return map;
}

std::vector<std::string> ProvisionArgs(const std::vector<MapPage>& map)
{
    std::vector<std::string> args;
    for (const MapPage& m : map) {
        args.push_back("--page");
        // The second page of file k = 1 becomes 59:private:12:60:: and then its data in hex.
        args.push_back(std::to_string(m.Index) + (m.Page.IsPublic() ? ":public:" : ":private:") +
                       std::to_string(m.Page.type) + ":" + std::to_string(m.Page.link) + "::" + sim::ToHex(m.Page.data));
    }
    return args;
}

} // namespace bench
