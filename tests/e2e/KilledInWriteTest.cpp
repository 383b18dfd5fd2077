// The simulated key killed with SIGKILL in the middle of the state write of
// a password change, while the utility waits for its answer: the utility
// reports the lost key and goes on, and the key started again on its state
// file takes the old password or the new one, as far as the write had got.
#include <gtest/gtest.h>

#include "tests/e2e/OrvantaSession.h"
#include "tests/support/FileText.h"
#include "tests/support/PcscdTest.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace testenv;

namespace {

const std::string OldPassword = "12345678";
const std::string NewPassword = "abcd";

class KilledInWrite : public PcscdTest {};

// The temporary files of the key's state writes beside its state file.
std::vector<std::string> Temporaries(const std::string& state)
{
    const std::filesystem::path path(state);
    const std::string lead = path.filename().string() + ".";
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
        const std::string name = e.path().filename().string();
        if (name.size() == lead.size() + 6 && name.starts_with(lead) &&
            std::all_of(name.begin() + static_cast<std::ptrdiff_t>(lead.size()), name.end(),
                        [](unsigned char ch) { return std::isalnum(ch) != 0; }))
            found.push_back(name);
    }
    return found;
}

bool WaitForSimLine(PcscdEnv& env, const std::string& line)
{
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (env.SimLog(0).find(line) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST_F(KilledInWrite, PasswordChangeCutAtEachStepOfItsWrite)
{
    Env().AddKey(PcscdEnv::Prefixed("1"), SimKey{1234567, {}, {}});
    Env().Start();
    const struct Case {
        const char* step;
        const std::string& takes;
        const std::string& refuses;
        std::size_t temporaries;  // left by the kill, holding the new password
    } cases[] = {
        {"part", OldPassword, NewPassword, 1},
        {"whole", OldPassword, NewPassword, 1},
        {"renamed", NewPassword, OldPassword, 0},
    };
    // Only looks like a temporary file of the key.
    const std::string alike = Env().StateFile(0) + ".bak";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        Env().StopSim(0);
        Env().Provision(0);
        // Write 1 is the login's entry in the event log, write 2 the new password.
        Env().StartSim(0, std::vector<std::string>{"--hold-in-write", std::string("2:") + c.step});
        OrvantaSession s;
        ASSERT_TRUE(s.Run("open").ends_with("1234567[ ]> "));
        s.Run("login");
        ASSERT_TRUE(s.Run(OldPassword).ends_with("1234567[K]> "));
        s.Run("passwd");
        ASSERT_TRUE(s.Run(NewPassword).ends_with(": "));

        const auto mark = s.Pty().Mark();
        s.Pty().Type(NewPassword);
        s.Pty().Press(Key::Enter);
        ASSERT_TRUE(WaitForSimLine(Env(), std::string("held in state write 2 (") + c.step + ")")) << Env().SimLog(0);
        Env().KillSim(0);
        // The PC/SC error in red, and the prompt.
        const std::string failed = s.WaitPrompt(mark, 10s, false);
        EXPECT_TRUE(failed.starts_with("****\r\n\x1b[91m\r\n") && failed.ends_with("\x1b[0m1234567[K]> "))
            << PtyProcess::Printable(failed);

        // The same utility, the key back on the state file it was killed on;
        // starting, it removes what the kill left and nothing else.
        EXPECT_EQ(Temporaries(Env().StateFile(0)).size(), c.temporaries);
        std::ofstream(alike) << c.step;
        Env().StartSim(0, std::vector<std::string>{});
        EXPECT_TRUE(Temporaries(Env().StateFile(0)).empty());
        EXPECT_EQ(FileText(alike), c.step);
        s.Run("close");
        ASSERT_TRUE(s.Run("open").ends_with("1234567[ ]> "));
        s.Run("login");
        const std::string refused = s.Run(c.refuses);
        EXPECT_TRUE(refused.find("неправильний пароль") != std::string::npos && refused.ends_with("1234567[ ]> "))
            << PtyProcess::Printable(refused);
        s.Run("login");
        EXPECT_TRUE(s.Run(c.takes).ends_with("1234567[K]> "));
    }
}

}  // namespace
