#pragma once

#include <cstdint>

// Object type of a page header (its high nibble) and of an object record.
// Any nibble value 0 to 15 can come from the key; only these are named.
enum class HsmFileType : std::int32_t {
    Key = 3,
    PublicKey = 4,
    Data = 8,
    Certificate = 12,
    Free = 15,
};
