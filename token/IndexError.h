#pragma once

#include <stdexcept>

// A position outside an array, raised by the hexadecimal conversions with the
// platform's English wording, which reaches the operator unchanged.
class IndexError : public std::out_of_range {
public:
    IndexError();
};
