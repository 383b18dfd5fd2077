// Keys for the tests: provisioned in memory with the build's simulation
// issuer, a store that keeps what the key saves, and a scratch directory.
#pragma once

#include "device/sim/SimDevice.h"
#include "device/sim/SimProvision.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace testkeys {

inline const sim::EcKey& Issuer()
{
    static const sim::EcKey issuer = sim::EcKey::FromPemFile(ORVANTA_SIM_ISSUER_PEM);
    return issuer;
}

inline sim::KeyState Provision(const sim::ProvisionOptions& o)
{
    return sim::MakeKeyState(o, Issuer());
}

inline sim::ProvisionOptions Defaults(std::uint32_t serial = 1234567)
{
    sim::ProvisionOptions o;
    o.serial = serial;
    return o;
}

// Keeps the last state saved; can be told to fail.
class MemoryStore : public sim::StateStore {
public:
    std::string Save(const sim::KeyState& s) override
    {
        if (fail)
            throw sim::StateError("disk full");
        last = s;
        ++saves;
        return {};
    }
    bool fail = false;
    int saves = 0;
    sim::KeyState last;
};

class TempDir {
public:
    TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "orvanta-sim-test.XXXXXX").string();
        if (!::mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

}  // namespace testkeys
