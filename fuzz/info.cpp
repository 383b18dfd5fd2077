// The information record (opcode 16), repeated while the key answers busy.
#include "FuzzKey.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    fuzzkey::AnsweringKey key(in);
    fuzzkey::Run([&] { key.GetInfo(); });
    return 0;
}
