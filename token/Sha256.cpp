/*
 * Computes SHA-256 through OpenSSL's EVP interface, feeding both parts into one context without
 * joining them in a buffer.
 */
#include "token/Sha256.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace {

struct MdCtxDelete {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

} // namespace

// The boundary between the parts leaves no trace: "ab" and "c" hash like "a" and "bc".
std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second)
{
    std::unique_ptr<EVP_MD_CTX, MdCtxDelete> ctx(EVP_MD_CTX_new());
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    // Evaluation stops at the first failure, a null context included; unique_ptr also frees the
    // context on the throw.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), first.data(), first.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), second.data(), second.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size())
        throw std::runtime_error("SHA-256 failed");
    return digest;
}

std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> data)
{
    return Sha256(data, {});
}
