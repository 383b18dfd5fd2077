// Passwords never leave in the clear: not on the screen, not in the
// simulated key's state file or its log, in no form a reader could turn
// back into the password (the text, its bytes in hexadecimal, the first
// digest of the chain that derives the login keys). The state file is the
// owner's alone.
#include <gtest/gtest.h>

#include "tests/e2e/OrvantaSession.h"
#include "tests/support/PcscdTest.h"
#include "tests/support/FileText.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

using namespace testenv;

namespace {

std::string HexOf(const std::string& bytes, bool upper)
{
    static const char* lower = "0123456789abcdef";
    static const char* capital = "0123456789ABCDEF";
    const char* d = upper ? capital : lower;
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string Sha512(const std::string& text)
{
    unsigned char md[64];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), md, &n, EVP_sha512(), nullptr);
    return std::string(reinterpret_cast<const char*>(md), n);
}

// Every form of the password a leak would show.
std::vector<std::string> Forms(const std::string& password)
{
    const std::string digest = Sha512(password);
    return {password, HexOf(password, true), HexOf(password, false), HexOf(digest, true), HexOf(digest, false),
            digest.substr(0, 16)};
}

class Secrets : public PcscdTest {};

TEST_F(Secrets, NoPasswordInTheOutputTheStateFileOrTheKeysLog)
{
    const std::string user = "Таємниця-user-1", so = "Secret-of-SO-2", newUser = "Новий-секрет-3",
                      newSo = "Fresh-SO-secret-4";
    Env().AddKey(PcscdEnv::Prefixed("1"),
                 SimKey{1234567, {"--user-password", user, "--so-password", so, "--log-entries", "2"}, {}});
    Env().Start();
    std::string screen;
    {
        OrvantaSession s;
        for (const std::string& line :
             {std::string("open"), std::string("login"), user, std::string("passwd"), newUser, newUser,
              std::string("logout"), std::string("loginso"), so, std::string("passwd"), newSo, newSo,
              std::string("logout"), std::string("login"), newUser, std::string("readlog"), std::string("info"),
              std::string("logout")})
            screen += s.Run(line);
        // Each change went through: the new passwords log in.
        EXPECT_NE(screen.find("1234567[A]> "), std::string::npos) << PtyProcess::Printable(screen);
        EXPECT_TRUE(screen.ends_with("1234567[ ]> ")) << PtyProcess::Printable(screen);
        EXPECT_EQ(screen.find("\x1b[91m"), std::string::npos) << PtyProcess::Printable(screen);
        s.Run("exit");
        screen = s.Pty().Output();
    }
    Env().StopSim(0);
    const std::string state = FileText(Env().StateFile(0));
    const std::string log = Env().SimLog(0);
    ASSERT_FALSE(state.empty());
    ASSERT_NE(log.find("orvanta-sim: op 38"), std::string::npos) << "the key logs its frames";
    for (const std::string& password : {user, so, newUser, newSo}) {
        SCOPED_TRACE(password);
        for (const std::string& form : Forms(password)) {
            EXPECT_EQ(screen.find(form), std::string::npos) << "on the screen";
            EXPECT_EQ(state.find(form), std::string::npos) << "in the state file";
            EXPECT_EQ(log.find(form), std::string::npos) << "in the key's log";
        }
    }
    struct stat st {};
    ASSERT_EQ(::stat(Env().StateFile(0).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the state file is the owner's alone";
}

}  // namespace
