// The modes of a terminal, compared with those a new terminal has.
#pragma once

#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <optional>

namespace testenv {

// The modes a new terminal has: those the utility found when it started.
inline termios NewTerminalModes()
{
    int master = -1, slave = -1;
    termios t{};
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
        ::tcgetattr(slave, &t);
        ::close(slave);
        ::close(master);
    }
    return t;
}

inline ::testing::AssertionResult SameModes(const std::optional<termios>& got, const termios& want)
{
    if (!got)
        return ::testing::AssertionFailure() << "the terminal is gone";
    if (got->c_iflag != want.c_iflag || got->c_oflag != want.c_oflag || got->c_lflag != want.c_lflag ||
        got->c_cc[VMIN] != want.c_cc[VMIN] || got->c_cc[VTIME] != want.c_cc[VTIME])
        return ::testing::AssertionFailure() << std::hex << "iflag " << got->c_iflag << " oflag " << got->c_oflag
                                             << " lflag " << got->c_lflag << ", the terminal's own: iflag "
                                             << want.c_iflag << " oflag " << want.c_oflag << " lflag "
                                             << want.c_lflag;
    return ::testing::AssertionSuccess();
}

}  // namespace testenv
