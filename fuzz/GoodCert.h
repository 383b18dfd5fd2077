// A device certificate that verifies in this build: the simulation issuer
// of the build tree signs it. Empty when the build has no issuer key.
#pragma once

#include "device/sim/SimCrypto.h"
#include "device/sim/SimDevice.h"

#include <cstdint>
#include <vector>

namespace fuzzkey {

inline const std::vector<std::uint8_t>& GoodCert()
{
    static const std::vector<std::uint8_t> cert = [] {
        std::vector<std::uint8_t> c;
        try {
            const sim::EcKey issuer = sim::EcKey::FromPemFile(ORVANTA_SIM_ISSUER_PEM);
            const sim::EcKey device = sim::EcKey::Generate();
            c.assign(140, 0);
            sim::PutLe32(&c[0], 7654321);
            sim::PutLe32(&c[4], 1);
            sim::PutLe32(&c[8], 1);
            const sim::Bytes pub = device.PublicXY();
            std::copy(pub.begin(), pub.end(), c.begin() + 12);
            const sim::Bytes sig = sim::SignCertificate(sim::ByteView(c.data(), 76), issuer);
            std::copy(sig.begin(), sig.end(), c.begin() + 76);
        } catch (const std::exception&) {
            c.clear();
        }
        return c;
    }();
    return cert;
}

}  // namespace fuzzkey
