// The simulated key's reading of command frames from the reader: a run of
// frames, each as it came or with its MAC made right under the default key
// so that the commands behind the MAC check are reached, now and then a
// card reset between them, and a store that may refuse to keep a change.
#include "device/sim/SimDevice.h"
#include "device/sim/SimProvision.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <memory>

namespace {

class MemoryStore final : public sim::StateStore {
public:
    bool refuse = false;
    std::string Save(const sim::KeyState&) override
    {
        if (refuse)
            throw sim::StateError("refused");
        return {};
    }
};

const sim::KeyState& BaseState()
{
    static const sim::KeyState state = [] {
        sim::ProvisionOptions o;
        o.serial = 7654321;
        o.pages = 16;
        o.layout.push_back(sim::ParsePageLayout("3:public:8:3:40"));
        o.layout.push_back(sim::ParsePageLayout("5:private:8:5:2040"));
        o.layout.push_back(sim::ParsePageLayout("4:private:8:5:16"));
        o.keys.push_back(sim::ParseKeyLayout("9:1,flags=1,label=k"));
        o.log.push_back(sim::LogEntry{});
        return sim::MakeKeyState(o, sim::EcKey::Generate());
    }();
    return state;
}

// The MAC the host would put on the frame, over its header and data.
void MacRight(sim::Bytes& frame)
{
    if (frame.size() < 5)
        return;
    const bool extended = frame[4] == 0 && frame.size() >= 7;
    const std::size_t header = extended ? 7 : 5;
    const std::size_t lc = extended ? sim::Be16(&frame[5]) : frame[4];
    if (lc < 6 || header + lc > frame.size())
        return;
    sim::Aes128 aes(sim::DefaultKey());
    const sim::Mac mac = sim::CbcMac(aes, sim::ByteView(frame.data(), header + lc - 6));
    std::copy(mac.begin(), mac.end(), frame.begin() + static_cast<std::ptrdiff_t>(header + lc - 6));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    MemoryStore store;
    sim::Device device(BaseState(), store);
    device.PowerUp();
    for (int n = 0; n < 64 && in.remaining_bytes() > 0; ++n) {
        const auto how = in.ConsumeIntegral<std::uint8_t>();
        sim::Bytes frame = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 2200));
        if (how & 1)
            MacRight(frame);
        if (how & 2)
            device.PowerUp();
        store.refuse = (how & 4) != 0;
        const sim::Bytes answer = device.Transmit(frame);
        if (answer.size() < 8)
            __builtin_trap();
    }
    return 0;
}
