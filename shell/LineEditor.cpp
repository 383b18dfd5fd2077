/*
 * Turns single key presses into edits of a code-point buffer and returns the text that brings the
 * terminal in line with it. Callers feed keys until Done is true, then take Result. The command
 * editor echoes and completes words, while the password editor shows stars and wipes what its
 * buffer holds on destruction.
 */
#include "shell/LineEditor.h"

#include <openssl/crypto.h>

#include "shell/TextCase.h"

std::string CommandEditor::Feed(const KeyPress& k)
{
    switch (k.key) {
    case Key::Enter:
        done_ = true;
        return "\n";
    case Key::Tab: {
        const std::u32string typed = TextCase::Lower(text_);
        // The first offered word that starts with the typed text wins: if that is "login", typing
        // "lo" adds "gin". An empty line takes the first word offered.
        for (const auto& word : offered_) {
            const std::u32string w = TextCase::Decode(word);
            if (TextCase::Lower(w).starts_with(typed)) {
                const std::u32string rest = w.substr(text_.size());
                text_ += rest;
                return TextCase::Encode(rest);
            }
        }
        return "";
    }
    case Key::Backspace:
        if (text_.empty())
            return "";
        text_.pop_back();
        // Steps back, blanks the cell and steps back again, since a backspace alone only moves the
        // cursor.
        return "\b \b";
    case Key::Escape: {
        std::string out;
        for (; !text_.empty(); text_.pop_back())
            out += "\b \b";
        return out;
    }
    case Key::Other:
        break;
    }
    if (Console::IsControl(k.ch))
        return "";
    text_.push_back(k.ch);
    return TextCase::Encode(k.ch);
}

std::string CommandEditor::Result() const
{
    return TextCase::Encode(TextCase::Trim(TextCase::Lower(text_)));
}

std::string PasswordEditor::Feed(const KeyPress& k)
{
    if (k.key == Key::Enter) {
        done_ = true;
        return "";
    }
    if (k.key == Key::Backspace) {
        if (text_.empty())
            return "";
        text_.pop_back();
        return "\b \b";
    }
    if (k.key != Key::Other || Console::IsControl(k.ch))
        return "";
    text_.push_back(k.ch);
    return "*";
}

std::string PasswordEditor::Result() const
{
    return TextCase::Encode(text_);
}

PasswordEditor::~PasswordEditor()
{
    if (!text_.empty())
        OPENSSL_cleanse(text_.data(), text_.size() * sizeof(char32_t));
}
