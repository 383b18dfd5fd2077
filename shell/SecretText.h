// A typed password, wiped when it goes.
#pragma once

#include <openssl/crypto.h>

#include <string>
#include <utility>

class SecretText {
public:
    // Moving a short string copies its characters and leaves them in the
    // source: the source is wiped too.
    explicit SecretText(std::string&& text) : text_(std::move(text)) { Wipe(text); }
    SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { Wipe(other.text_); }
    SecretText& operator=(SecretText&& other) noexcept
    {
        if (this != &other) {
            Wipe(text_);
            text_ = std::move(other.text_);
            Wipe(other.text_);
        }
        return *this;
    }
    ~SecretText() { Wipe(text_); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    const std::string& Text() const { return text_; }

private:
    // The whole buffer, beyond the present length too.
    static void Wipe(std::string& text) noexcept
    {
        OPENSSL_cleanse(text.data(), text.capacity());
        text.clear();
    }

    std::string text_;
};
