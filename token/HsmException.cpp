/*
 * Pairs an error message with a one-byte code for callers.
 */
#include "token/HsmException.h"

HsmException::HsmException(const std::string& message, std::uint8_t code) : std::runtime_error(message), Code(code) {}
