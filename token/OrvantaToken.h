#pragma once

#include "token/HsmCcid.h"

#include <chrono>
#include <cstdint>

// The electronic key: the device class the utility creates.
class OrvantaToken : public HsmCcid {
public:
    using HsmCcid::HsmCcid;

    HsmType GetHsmType() const override { return HsmType::Token; }

    // Sends the host's UTC time to the key; the key's status is ignored. A
    // time outside the key's clock range raises std::overflow_error and
    // sends nothing.
    void SetOpTime() override;

    // Whole seconds since 2020-01-01T00:00:00Z, rounded half to even;
    // std::overflow_error outside 0 to 2^32 - 1.
    static std::uint32_t ToOpTime(std::chrono::system_clock::time_point utc);
};
