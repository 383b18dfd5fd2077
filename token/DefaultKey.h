#pragma once

#include "token/SecureBytes.h"

// The fixed 16-byte AES-128 secure-messaging key shared with the keys (the
// build setting ORVANTA_DEFAULT_KEY). Each call makes a fresh copy, so every
// key put in force is keyed from its own array.
SecureBytes DefaultKey();
