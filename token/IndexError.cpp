/*
 * Gives each out-of-bounds error the same fixed text.
 */
#include "token/IndexError.h"

IndexError::IndexError() : std::out_of_range("Index was outside the bounds of the array.") {}
