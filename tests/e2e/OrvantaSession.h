// The utility under a PTY, driven one command line at a time.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "tests/support/Paths.h"
#include "tests/support/PcscdEnv.h"
#include "tests/support/PtyAssert.h"

namespace testenv {

// A text written as a plain line, as the terminal shows it.
inline std::string Line(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\r\n";
        else
            out += c;
    }
    return out + "\r\n";
}
// The same, written as a coloured line.
inline std::string Red(std::string_view text) { return "\x1b[91m" + Line(text) + "\x1b[0m"; }
inline std::string Green(std::string_view text) { return "\x1b[92m" + Line(text) + "\x1b[0m"; }

// Makes reader index's key the only card attached: the other simulators are
// stopped, this one started.
inline void OnlyCard(PcscdEnv& env, std::size_t index)
{
    for (std::size_t j = 0; j < env.ReaderCount(); ++j)
        if (j != index && env.SimRunning(j))
            env.StopSim(j);
    if (!env.SimRunning(index))
        env.StartSim(index);
}

class OrvantaSession {
public:
    OrvantaSession() : OrvantaSession(PtyProcess::Options{}) {}
    // With its own environment (a time zone, say).
    explicit OrvantaSession(PtyProcess::Options options)
        : pty_(std::make_unique<PtyProcess>(OrvantaBinary(), std::vector<std::string>{}, std::move(options)))
    {
        EXPECT_TRUE(Shown(pty_->WaitFor("> ", 0, 10s)));
        pty_->Settle(100ms);
        pty_->Mark();
    }

    // Types a line and Enter; returns what the utility wrote until it shows
    // a prompt again (or asks something: a text that ends in ": ").
    std::string Run(std::string_view line, std::chrono::milliseconds timeout = 10s)
    {
        const auto mark = pty_->Mark();
        pty_->Type(line);
        pty_->Press(Key::Enter);
        return WaitPrompt(mark, timeout);
    }

    // The same, but only the command prompt ends the wait.
    std::string RunToPrompt(std::string_view line, std::chrono::milliseconds timeout = 10s)
    {
        const auto mark = pty_->Mark();
        pty_->Type(line);
        pty_->Press(Key::Enter);
        return WaitPrompt(mark, timeout, false);
    }

    // Waits until the output from mark ends in a prompt or (with
    // orQuestion) a question.
    std::string WaitPrompt(std::size_t mark, std::chrono::milliseconds timeout = 10s, bool orQuestion = true)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::string out = pty_->Settle(150ms, timeout);
            if (out.ends_with("> ") || (orQuestion && out.ends_with(": ")) ||
                std::chrono::steady_clock::now() > deadline)
                return pty_->Since(mark);
        }
    }

    PtyProcess& Pty() { return *pty_; }

private:
    std::unique_ptr<PtyProcess> pty_;
};

}  // namespace testenv
