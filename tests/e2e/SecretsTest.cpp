// Passwords never leave in the clear: not on the screen, not in the
// simulated key's state file or its log, in no form a reader could turn
// back into the password (the text, its bytes in hexadecimal, the first
// digest of the chain that derives the login keys). The state file is the
// owner's alone.
#include <gtest/gtest.h>

#include "tests/e2e/OrvantaSession.h"
#include "tests/support/PcscdTest.h"
#include "tests/support/FileText.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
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

// A password of n characters drawn from Latin and Cyrillic letters and
// digits, none of them a word the utility writes.
std::u32string Password(std::size_t n, std::uint32_t seed)
{
    const std::u32string alphabet = U"qZ8vKp2wXr7TnB4mЖЮЄїшщґфцьхэQ9kd5HsWjL3";
    std::u32string out;
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        out += alphabet[(seed >> 16) % alphabet.size()];
    }
    return out;
}

std::string Utf8(std::u32string_view text)
{
    std::string out;
    for (const char32_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// UTF-32 little-endian, as the password editor keeps what is typed.
std::string Utf32(std::u32string_view text)
{
    std::string out;
    for (const char32_t c : text)
        for (int k = 0; k < 4; ++k)
            out += static_cast<char>((c >> (8 * k)) & 0xFF);
    return out;
}

// What the process can write to, where a copy of what it read would be:
// its heap, stack and data. Mappings of a gigabyte or more are passed over:
// the sanitizers' shadow, which holds no data of the program.
std::string WritableMemory(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream maps(proc + "/maps");
    const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(mem, 0) << "cannot read the memory of " << pid;
    std::string all;
    for (std::string line; mem >= 0 && std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms;
        fields >> range >> perms;
        const auto dash = range.find('-');
        const unsigned long long from = std::stoull(range.substr(0, dash), nullptr, 16);
        const unsigned long long to = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (perms.substr(0, 2) != "rw" || to - from >= (1ULL << 30))
            continue;
        std::string chunk(to - from, '\0');
        const ssize_t n = ::pread(mem, chunk.data(), chunk.size(), static_cast<off_t>(from));
        if (n > 0)
            all.append(chunk, 0, static_cast<std::size_t>(n));
    }
    if (mem >= 0)
        ::close(mem);
    return all;
}

// For each password with a run of six characters found in the memory, as
// UTF-8 or UTF-32, how many of its runs were found: a buffer that is freed
// loses its first bytes to the allocator, and a short string that is moved
// from only its first.
std::string Traces(const std::string& memory, const std::vector<std::u32string>& passwords)
{
    std::string found;
    for (const std::u32string& password : passwords) {
        const std::size_t runs = password.size() - 5;
        std::size_t utf8 = 0, utf32 = 0;
        for (std::size_t i = 0; i < runs; ++i) {
            const std::u32string_view run = std::u32string_view(password).substr(i, 6);
            utf8 += memory.find(Utf8(run)) != std::string::npos;
            utf32 += memory.find(Utf32(run)) != std::string::npos;
        }
        if (utf8 + utf32 > 0)
            found += Utf8(password) + ": " + std::to_string(utf8) + " and " + std::to_string(utf32) + " of its " +
                     std::to_string(runs) + " runs as UTF-8 and UTF-32\n";
    }
    return found;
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

TEST_F(Secrets, ATypedPasswordLeavesNoCopyInMemory)
{
    // Short ones, held within the string itself, and long ones, which grow
    // the buffers that take them as they are typed and encoded.
    const std::u32string user = Password(9, 1), longNew = Password(40, 2), longMismatch = Password(100, 3),
                         shortNew = Password(8, 4), shortMismatch = Password(8, 5), fresh = Password(20, 6);
    Env().AddKey(PcscdEnv::Prefixed("1"), SimKey{1234567, {"--user-password", Utf8(user)}, {}});
    Env().Start();
    OrvantaSession s;
    std::string screen;
    auto type = [&](const std::vector<std::string>& lines) {
        for (const std::string& line : lines)
            screen += s.Run(line);
    };
    auto expectNone = [&](const char* when, const std::vector<std::u32string>& passwords) {
        SCOPED_TRACE(when);
        const std::string memory = WritableMemory(s.Pty().Pid());
        // The scan reaches the heap: the reader's name as pcscd gave it
        // lives there alone.
        ASSERT_NE(memory.find(Env().ReaderName(0)), std::string::npos);
        const std::string traces = Traces(memory, passwords);
        EXPECT_TRUE(traces.empty()) << traces;
    };

    type({"open", "login", Utf8(user)});
    ASSERT_TRUE(screen.ends_with("1234567[K]> ")) << PtyProcess::Printable(screen);
    expectNone("logged in", {user});

    type({"passwd", Utf8(longNew), Utf8(longMismatch)});
    ASSERT_TRUE(screen.ends_with(Red("Пароль та підтвердження не співпадають, повторіть введення") +
                                 "Введіть новий пароль: "))
        << PtyProcess::Printable(screen);
    expectNone("asked again after a long mismatch", {user, longNew, longMismatch});

    type({Utf8(shortNew), Utf8(shortMismatch)});
    ASSERT_TRUE(screen.ends_with("Введіть новий пароль: ")) << PtyProcess::Printable(screen);
    expectNone("asked again after a short mismatch", {user, longNew, longMismatch, shortNew, shortMismatch});

    const std::vector<std::u32string> all = {user, longNew, longMismatch, shortNew, shortMismatch, fresh};
    type({Utf8(fresh), Utf8(fresh)});
    ASSERT_TRUE(screen.ends_with(Green("\nПароль Користувача змінено\n") + "1234567[K]> "))
        << PtyProcess::Printable(screen);
    expectNone("changed", all);

    type({"logout"});
    ASSERT_TRUE(screen.ends_with("1234567[ ]> ")) << PtyProcess::Printable(screen);
    expectNone("logged out", all);
}
