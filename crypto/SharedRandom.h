#pragma once

#include <cstdint>
#include <functional>
#include <span>

// The process-wide cryptographically secure random generator (OpenSSL's
// RAND_bytes). Tests may put another source in its place for a scope.
class SharedRandom final {
public:
    using Source = std::function<void(std::span<std::uint8_t>)>;

    static SharedRandom& Instance();

    // Fills the whole buffer; a failing generator raises std::runtime_error.
    void NextBytes(std::span<std::uint8_t> buffer);

    // While alive, NextBytes draws from the given source; the previous
    // source comes back on destruction.
    class ScopedSource {
    public:
        explicit ScopedSource(Source source);
        ~ScopedSource();
        ScopedSource(const ScopedSource&) = delete;
        ScopedSource& operator=(const ScopedSource&) = delete;

    private:
        Source Previous;
    };

    SharedRandom(const SharedRandom&) = delete;
    SharedRandom& operator=(const SharedRandom&) = delete;

private:
    SharedRandom() = default;

    Source Override;
};
