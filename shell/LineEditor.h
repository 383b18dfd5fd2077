// The key-by-key editing of a command line and of a masked password, apart
// from the terminal so that each key's effect can be checked on its own.
#pragma once

#include <string>
#include <vector>

#include "shell/Console.h"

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

class PasswordEditor {
public:
    std::string Feed(const KeyPress& k);
    bool Done() const { return done_; }
    std::string Result() const;
    ~PasswordEditor();

private:
    std::u32string text_;
    bool done_ = false;
};
