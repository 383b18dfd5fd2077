// The byte strings of every test, stand-in and benchmark.
#pragma once

#include <cstdint>
#include <vector>

namespace testenv {

using Bytes = std::vector<std::uint8_t>;

}  // namespace testenv
