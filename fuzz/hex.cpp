// Hexadecimal text both ways, at any offset and count.
#include "token/Hex.h"
#include "token/IndexError.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const auto offset = in.ConsumeIntegral<std::int32_t>();
    const auto count = in.ConsumeIntegral<std::int32_t>();
    const auto destinationSize = in.ConsumeIntegralInRange<std::size_t>(0, 64);
    const std::string text = in.ConsumeRandomLengthString(256);
    // Taken last because it empties the input; the numbers and the text must be drawn before it.
    const std::vector<std::uint8_t> bytes = in.ConsumeRemainingBytes<std::uint8_t>();

    try {
        // Offset and count may be negative or past the end, so the iterator arithmetic below
        // relies on this call throwing for such ranges.
        const std::string shown = Hex::ByteArrayToHexString(bytes, offset, count);
        // What was shown reads back as the same bytes (none touched for a count of 0).
        const auto first = count == 0 ? bytes.begin() : bytes.begin() + offset;
        if (Hex::HexStringToByteArray(shown) != std::vector<std::uint8_t>(first, first + count))
            std::abort();
    } catch (const IndexError&) {
    } catch (const std::invalid_argument&) {
    }
    try {
        const std::vector<std::uint8_t> read = Hex::HexStringToByteArray(text);
        // The division rounds down: text of 5 characters, if accepted, must give 2 bytes.
        if (read.size() != text.size() / 2)
            std::abort();
    } catch (const IndexError&) {
    }
    try {
        std::vector<std::uint8_t> destination(destinationSize);
        // Text of 256 characters can stand for 128 bytes, while the destination holds 64 at most;
        // only IndexError is caught for a misfit.
        Hex::HexStringToByteArray(text, destination, offset);
    } catch (const IndexError&) {
    }
    return 0;
}
