// Page headers: the memory map (opcode 18) and a page read (opcode 50).
#include "FuzzKey.h"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    fuzzkey::AnsweringKey key(in);
    key.TakeState(in);
    const auto page = in.ConsumeIntegral<std::uint8_t>();
    fuzzkey::Run([&] { BaseHsm::GetFreeSpace(key.GetMemoryMap()); });
    fuzzkey::Run([&] {
        HsmPageInfo info;
        key.ReadPage(page, info);
    });
    // A header read from a buffer: only a header that does not fit may fail.
    const auto offset = in.ConsumeIntegral<std::int32_t>();
    const auto bytes = in.ConsumeRemainingBytes<std::uint8_t>();
    try {
        HsmPageInfo::FromHeader(bytes, offset);
    } catch (const std::out_of_range&) {
    }
    return 0;
}
