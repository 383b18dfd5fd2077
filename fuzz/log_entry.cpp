// The event log (opcode 162), entry by entry until the key answers its end.
#include "FuzzKey.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    fuzzkey::AnsweringKey key(in);
    key.TakeState(in);
    fuzzkey::Run([&] { key.ReadLog(); });
    return 0;
}
