// A typed password, wiped when it goes.
#pragma once

#include <openssl/crypto.h>

#include <string>
#include <utility>

// Takes over the string it is given and cannot be copied; the reference from Text is valid only
// while this object lives.
class SecretText {
public:
    explicit SecretText(std::string text) : text_(std::move(text)) {}
    ~SecretText() { OPENSSL_cleanse(text_.data(), text_.size()); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    const std::string& Text() const { return text_; }

private:
    std::string text_;
};
