// Standard input from a pipe holding a text, then its end, for the length of
// a test case.
#pragma once

#include "device/sim/SimFd.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

class StdinFrom {
public:
    explicit StdinFrom(const std::string& text) : saved_(::dup(STDIN_FILENO))
    {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fds[1]);
        ::dup2(fds[0], STDIN_FILENO);
        ::close(fds[0]);
    }
    ~StdinFrom() { ::dup2(saved_.Get(), STDIN_FILENO); }
    StdinFrom(const StdinFrom&) = delete;
    StdinFrom& operator=(const StdinFrom&) = delete;

private:
    sim::UniqueFd saved_;
};
