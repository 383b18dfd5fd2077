// Key records (opcode 80), object headers of files and the listing that
// reads both, then an object's pages read back by its record.
#include "FuzzKey.h"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    fuzzkey::AnsweringKey key(in);
    key.TakeState(in);
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
        fuzzkey::Run([&] { key.GetKeyInfo(in.ConsumeIntegral<std::uint8_t>()); });
        break;
    case 1:
        fuzzkey::Run([&] { key.GetFileInfo(in.ConsumeIntegral<std::uint8_t>()); });
        break;
    default:
        fuzzkey::Run([&] {
            for (const HsmFileInfo& f : key.ListFiles())
                fuzzkey::Run([&] {
                    try {
                        key.ReadFile(f);
                    } catch (const std::invalid_argument&) {
                        // Pages whose data does not fit the record: the argument error it is meant to give.
                    }
                });
        });
        break;
    }
    return 0;
}
