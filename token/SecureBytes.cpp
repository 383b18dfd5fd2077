/*
 * Holds secret bytes in a vector whose storage is handed on by move and overwritten before it is
 * released.
 */
#include "token/SecureBytes.h"

#include <openssl/crypto.h>

#include <utility>

SecureBytes::SecureBytes(std::size_t size) : bytes_(size, 0) {}

SecureBytes::SecureBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

SecureBytes::~SecureBytes()
{
    Clear();
}

SecureBytes::SecureBytes(SecureBytes&& other) noexcept : bytes_(std::move(other.bytes_))
{
    other.bytes_.clear();
}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept
{
    if (this != &other) {
        // Wipe first, since the move assignment would free the old storage with its contents
        // intact.
        Clear();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

void SecureBytes::Clear() noexcept
{
    // Must come before clear(), which would leave an empty span and nothing to wipe.
    Cleanse(bytes_);
    bytes_.clear();
}

void Cleanse(std::span<std::uint8_t> bytes) noexcept
{
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
}
