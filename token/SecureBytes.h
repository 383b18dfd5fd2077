#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// A byte buffer for secrets (password digests, K1 and K2, session keys):
// zero-filled when made, wiped with OPENSSL_cleanse when dropped or moved
// from. Converts to a span like any contiguous range.
class SecureBytes {
public:
    SecureBytes() = default;
    explicit SecureBytes(std::size_t size);
    explicit SecureBytes(std::span<const std::uint8_t> bytes);
    ~SecureBytes();

    SecureBytes(const SecureBytes&) = delete;
    SecureBytes& operator=(const SecureBytes&) = delete;
    SecureBytes(SecureBytes&& other) noexcept;
    SecureBytes& operator=(SecureBytes&& other) noexcept;

    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    std::uint8_t* begin() noexcept { return bytes_.data(); }
    std::uint8_t* end() noexcept { return bytes_.data() + bytes_.size(); }
    const std::uint8_t* begin() const noexcept { return bytes_.data(); }
    const std::uint8_t* end() const noexcept { return bytes_.data() + bytes_.size(); }
    std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
    std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }

    // Wipes and empties the buffer.
    void Clear() noexcept;

private:
    std::vector<std::uint8_t> bytes_;
};

// Wipes a buffer that is not a SecureBytes (a frame, an answer) before it goes.
void Cleanse(std::span<std::uint8_t> bytes) noexcept;
