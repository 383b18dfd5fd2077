// Files named by the operator: which names are regular files, and reading
// them whole.
#include <gtest/gtest.h>

#include "shell/HostFile.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Runs the HostFile calls against real files in a scratch directory that the fixture creates
// before a test and deletes after it. Write fills files through a plain stream, so ReadAll is
// checked against bytes that HostFile did not produce, and WriteAll is then checked by reading
// back with ReadAll. A failed read or write is expected as std::system_error whose text names the
// file.
class HostFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps two test processes running at once out of each other's files. Tests
        // within one process share the name and rely on TearDown to empty it.
        dir_ = fs::temp_directory_path() / ("orvanta-hostfile-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "folder");
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    void Write(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(Path(name), std::ios::binary) << bytes;
    }

    fs::path dir_;
};

}  // namespace

TEST_F(HostFileTest, OnlyRegularFilesAndLinksToThem)
{
    Write("file", "x");
    fs::create_symlink(Path("file"), Path("link"));
    fs::create_symlink(Path("folder"), Path("folder-link"));
    // A symbolic link may be created without its target, so this one points at nothing.
    fs::create_symlink(Path("gone"), Path("dangling"));
    struct Case {
        std::string Name;
        bool Regular;
    } cases[] = {
        {Path("file"), true},    {Path("link"), true},    {Path("folder"), false}, {Path("folder-link"), false},
        {Path("dangling"), false}, {Path("missing"), false}, {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HostFile::IsRegularFile(c.Name), c.Regular) << c.Name;
}

TEST_F(HostFileTest, ReadsTheWholeFile)
{
    std::string big(200000, '\0');
    // The second term breaks the 256-byte period of the first. Bytes 0 and 1024 would both be 0
    // without it and are 0 and 1 with it, so a misplaced block shows.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 31 + i / 997);
    // The explicit length 4 keeps the zero byte and what follows; without it the string would end
    // after "a".
    for (const std::string& content : {std::string(), std::string("a\0b\n", 4), big}) {
        Write("data", content);
        const auto bytes = HostFile::ReadAll(Path("data"));
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content);
    }
}

TEST_F(HostFileTest, AFileThatCannotBeReadNamesItself)
{
    for (const std::string& name : {Path("missing"), Path("folder")}) {
        try {
            HostFile::ReadAll(name);
            ADD_FAILURE() << "no error for " << name;
        } catch (const std::system_error& e) {
            // Searching backwards from position 0 can match only at the start. The system's reason
            // after the colon is left open.
            EXPECT_EQ(std::string(e.what()).rfind("Cannot read file '" + name + "': ", 0), 0u) << e.what();
        }
    }
}

TEST_F(HostFileTest, WritesTheWholeFileAndReplacesAnOldOne)
{
    // The old 5000 bytes are longer than the first new content of 4, so a write that did not
    // truncate would leave a tail of x.
    Write("out", std::string(5000, 'x'));
    for (const std::string& content : {std::string("a\0b\n", 4), std::string(), std::string(70000, '\x7F')}) {
        HostFile::WriteAll(Path("out"), std::vector<std::uint8_t>(content.begin(), content.end()));
        const auto bytes = HostFile::ReadAll(Path("out"));
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content);
    }
    HostFile::WriteAll(Path("new"), std::vector<std::uint8_t>{1, 2, 3});
    EXPECT_EQ(HostFile::ReadAll(Path("new")), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(HostFileTest, AFileThatCannotBeWrittenNamesItself)
{
    struct Case {
        std::string Name;
        std::string Reason;
    } cases[] = {
        {Path("no-such-folder/out"), "No such file or directory"},
        {Path("folder"), "Is a directory"},
        {"", "No such file or directory"},
    };
    for (const Case& c : cases) {
        try {
            HostFile::WriteAll(c.Name, std::vector<std::uint8_t>{1});
            ADD_FAILURE() << "no error for " << c.Name;
        } catch (const std::system_error& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot write file '" + c.Name + "': " + c.Reason);
        }
    }
    // The refused write must not have replaced or removed the directory.
    EXPECT_TRUE(fs::is_directory(Path("folder")));
}
