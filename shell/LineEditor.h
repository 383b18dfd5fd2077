// The key-by-key editing of a command line and of a masked password, apart
// from the terminal so that each key's effect can be checked on its own.
#pragma once

#include <string>
#include <vector>

#include "shell/Console.h"
#include "shell/SecretText.h"

class CommandEditor {
public:
    explicit CommandEditor(const std::vector<std::string>& offered) : offered_(offered) {}
    // Applies one key; returns what it writes to the terminal.
    std::string Feed(const KeyPress& k);
    bool Done() const { return done_; }
    // The typed line lower-cased and trimmed.
    std::string Result() const;

private:
    const std::vector<std::string>& offered_;
    std::u32string text_;
    bool done_ = false;
};

// Keeps no copy of the password behind: what it typed is wiped when it
// goes, and so is every buffer it outgrows.
class PasswordEditor {
public:
    PasswordEditor() = default;
    ~PasswordEditor();
    PasswordEditor(const PasswordEditor&) = delete;
    PasswordEditor& operator=(const PasswordEditor&) = delete;

    std::string Feed(const KeyPress& k);
    bool Done() const { return done_; }
    SecretText Result() const;

private:
    void Append(char32_t c);

    std::u32string text_;
    bool done_ = false;
};
