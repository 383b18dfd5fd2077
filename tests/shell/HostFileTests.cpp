// Files named by the operator: which names are regular files, and reading
// at most what a command can use of them, from regular files only.
#include <gtest/gtest.h>

#include "shell/HostFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t Whole = std::numeric_limits<std::size_t>::max();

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
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 31 + i / 997);
    for (const std::string& content : {std::string(), std::string("a\0b\n", 4), big}) {
        Write("data", content);
        const auto bytes = HostFile::Read(Path("data"), Whole);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content);
    }
}

TEST_F(HostFileTest, ReadsNoMoreThanTheLimit)
{
    Write("ten", "0123456789");
    for (const auto& [limit, read] : std::vector<std::pair<std::size_t, std::string>>{
             {0, ""}, {1, "0"}, {9, "012345678"}, {10, "0123456789"}, {11, "0123456789"}}) {
        const auto bytes = HostFile::Read(Path("ten"), limit);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), read) << limit;
    }
    // A sparse file of 8 GiB costs no more than the limit, just above or far
    // below a chunk of the read.
    Write("sparse", "");
    fs::resize_file(Path("sparse"), std::uintmax_t{8} << 30);
    for (std::size_t limit : {std::size_t{239}, std::size_t{1024 * 1024 + 1}}) {
        const auto bytes = HostFile::Read(Path("sparse"), limit);
        EXPECT_EQ(bytes, std::vector<std::uint8_t>(limit, 0)) << limit;
    }
}

TEST_F(HostFileTest, OnlyARegularFileIsRead)
{
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    fs::create_symlink(Path("fifo"), Path("fifo-link"));
    fs::create_symlink("/dev/zero", Path("zero-link"));
    struct Case {
        std::string Name;
        std::string Reason;
    } cases[] = {
        {Path("fifo"), "Invalid argument"},      {Path("fifo-link"), "Invalid argument"},
        {"/dev/zero", "Invalid argument"},       {Path("zero-link"), "Invalid argument"},
        {"/dev/null", "Invalid argument"},       {Path("folder"), "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A FIFO with no writer would hold a blocking open for ever: the read
        // runs aside, and a writer that comes and goes lets it end.
        auto read = std::async(std::launch::async, [&] { return HostFile::Read(c.Name, 1024 * 1024); });
        if (read.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
            ADD_FAILURE() << "still reading";
            const int writer = ::open(Path("fifo").c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                ::close(writer);
        }
        try {
            read.get();
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot read file '" + c.Name + "': " + c.Reason);
        }
    }
}

TEST_F(HostFileTest, AFileThatCannotBeReadNamesItself)
{
    for (const std::string& name : {Path("missing"), Path("folder")}) {
        try {
            HostFile::Read(name, Whole);
            ADD_FAILURE() << "no error for " << name;
        } catch (const std::system_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Cannot read file '" + name + "': ", 0), 0u) << e.what();
        }
    }
}

TEST_F(HostFileTest, WritesTheWholeFileAndReplacesAnOldOne)
{
    Write("out", std::string(5000, 'x'));
    for (const std::string& content : {std::string("a\0b\n", 4), std::string(), std::string(70000, '\x7F')}) {
        HostFile::WriteAll(Path("out"), std::vector<std::uint8_t>(content.begin(), content.end()));
        const auto bytes = HostFile::Read(Path("out"), Whole);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content);
    }
    HostFile::WriteAll(Path("new"), std::vector<std::uint8_t>{1, 2, 3});
    EXPECT_EQ(HostFile::Read(Path("new"), Whole), (std::vector<std::uint8_t>{1, 2, 3}));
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
