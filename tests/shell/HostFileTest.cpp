// Files named by the operator: which names are regular files, reading at
// most what a command can use of them, from regular files only, and writing
// them whole or not at all.
#include <gtest/gtest.h>

#include "shell/HostFile.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/Skip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// A limit that no file reaches. A read that reserved its limit up front could not work with it.
constexpr std::size_t Whole = std::numeric_limits<std::size_t>::max();

// Gives each test a fresh folder with one subfolder in it and deletes the whole tree afterwards.
// Tests of one process reuse the same path in turn, so they depend on that deletion; the process
// id keeps processes running at the same time apart.
class HostFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("orvanta-hostfile-" + std::to_string(::getpid()));
        // Creates dir_ and the subfolder in one call.
        fs::create_directories(dir_ / "folder");
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    void Write(const std::string& name, const std::string& bytes) const
    {
        // The stream is a temporary that closes at the end of the statement, so the bytes are in
        // the file before the caller goes on. An existing file is cut to the new content.
        std::ofstream(Path(name), std::ios::binary) << bytes;
    }

    // Reads through the standard library and not through HostFile, so the write tests do not lean
    // on the reader of the code they check.
    std::string Text(const std::string& name) const
    {
        std::ifstream in(Path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // What a folder holds: no temporary file may be left behind.
    std::set<std::string> Names(const std::string& folder = {}) const
    {
        // Bare names without the path, hidden files included; an empty argument lists dir_ itself.
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder.empty() ? dir_ : dir_ / folder))
            names.insert(entry.path().filename().string());
        return names;
    }
    unsigned Mode(const std::string& name) const
    {
        // Keeps the nine read, write and execute bits. The status is that of the file a link leads
        // to, not of the link.
        return static_cast<unsigned>(fs::status(Path(name)).permissions()) & 0777u;
    }

    fs::path dir_;
};

std::vector<std::uint8_t> Data(const std::string& text)
{
    return {text.begin(), text.end()};
}

// The message of the error the write raises, or a failure when none.
std::string WriteError(const std::string& name, const std::string& text,
                       HostFile::Readers readers = HostFile::Readers::Owner)
{
    // An exception of another type is not caught here and fails the test.
    try {
        HostFile::WriteAll(name, Data(text), readers);
    } catch (const std::system_error& e) {
        return e.what();
    }
    ADD_FAILURE() << "no error for " << name;
    return {};
}

// Puts the umask back however the test ends.
class UmaskScope {
public:
    // The call sets the new mask and returns the old one, which the destructor puts back. The mask
    // belongs to the whole process, so one left behind would change the modes of files created by
    // later tests.
    explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskScope() { ::umask(previous_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t previous_;
};

}  // namespace

TEST_F(HostFileTest, OnlyRegularFilesAndLinksToThem)
{
    Write("file", "x");
    fs::create_symlink(Path("file"), Path("link"));
    fs::create_symlink(Path("folder"), Path("folder-link"));
    // The target does not exist and creating the link does not need it to. A name that leads
    // nowhere must give false, as an empty one does, and not an error.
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
    // The product alone repeats every 256 bytes; the quotient shifts the pattern every 997. Byte 0
    // is 0 and byte 1024 is 1, so chunks put back in the wrong order or read twice would show.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 31 + i / 997);
    // The length is given because the text holds a zero byte, at which a plain literal would end.
    for (const std::string& content : {std::string(), std::string("a\0b\n", 4), big}) {
        Write("data", content);
        const auto bytes = HostFile::Read(Path("data"), Whole);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content);
    }
}

TEST_F(HostFileTest, ReadsNoMoreThanTheLimit)
{
    Write("ten", "0123456789");
    // The limits lie on both sides of the ten bytes: 9 cuts the last one off, 10 takes them all,
    // and 11 still gives ten, without padding or error.
    for (const auto& [limit, read] : std::vector<std::pair<std::size_t, std::string>>{
             {0, ""}, {1, "0"}, {9, "012345678"}, {10, "0123456789"}, {11, "0123456789"}}) {
        const auto bytes = HostFile::Read(Path("ten"), limit);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), read) << limit;
    }
    // A sparse file of 8 GiB costs no more than the limit, just above or far
    // below a chunk of the read.
    Write("sparse", "");
    // Extending the file writes no data: the gap reads as zeros, which is what the comparison
    // below expects.
    fs::resize_file(Path("sparse"), std::uintmax_t{8} << 30);
    for (std::size_t limit : {std::size_t{239}, std::size_t{1024 * 1024 + 1}}) {
        const auto bytes = HostFile::Read(Path("sparse"), limit);
        EXPECT_EQ(bytes, std::vector<std::uint8_t>(limit, 0)) << limit;
    }
}

TEST_F(HostFileTest, OnlyARegularFileIsRead)
{
    // The test never opens a writer beforehand, so an ordinary blocking open for reading would
    // wait here.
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
        // The wait needs a way out: the future of std::async joins its thread when destroyed, so a
        // read that never ended would hang the whole test program and not just fail this case.
        if (read.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
            ADD_FAILURE() << "still reading";
            // Without blocking, this open fails at once when nobody is reading the FIFO, so the
            // rescue cannot get stuck itself. If it succeeds, the close that follows gives the
            // waiting reader its end of file.
            const int writer = ::open(Path("fifo").c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                ::close(writer);
        }
        try {
            // An error thrown on the other thread is thrown again here. Getting past this call
            // means the read succeeded, which none of these names may do.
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
            // Searching backwards from position 0 can match at the start alone, so this tests the
            // beginning of the message and leaves the system's reason open.
            EXPECT_EQ(std::string(e.what()).rfind("Cannot read file '" + name + "': ", 0), 0u) << e.what();
        }
    }
}

TEST_F(HostFileTest, WritesTheWholeFileAndReplacesAnOldOne)
{
    // Starts longer than the first content written over it: 4 bytes put into the old file without
    // cutting it would leave 4996 of the x bytes behind. The contents then go to empty and up to
    // 70000.
    Write("out", std::string(5000, 'x'));
    for (const std::string& content : {std::string("a\0b\n", 4), std::string(), std::string(70000, '\x7F')}) {
        HostFile::WriteAll(Path("out"), Data(content), HostFile::Readers::Owner);
        EXPECT_EQ(Text("out"), content);
    }
    HostFile::WriteAll(Path("new"), std::vector<std::uint8_t>{1, 2, 3}, HostFile::Readers::Everyone);
    EXPECT_EQ(HostFile::Read(Path("new"), Whole), (std::vector<std::uint8_t>{1, 2, 3}));
    // A temporary file left in the folder by one of the four writes would appear here.
    EXPECT_EQ(Names(), (std::set<std::string>{"folder", "new", "out"}));
}

TEST_F(HostFileTest, AFileThatCannotBeWrittenNamesItself)
{
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    fs::create_symlink(Path("fifo"), Path("fifo-link"));
    // The two links name each other, so following them never reaches a file and has to end in an
    // error.
    fs::create_symlink("loop-b", Path("loop-a"));
    fs::create_symlink("loop-a", Path("loop-b"));
    struct Case {
        std::string Name;
        std::string Reason;
    } cases[] = {
        {Path("no-such-folder/out"), "No such file or directory"},
        {Path("folder"), "Is a directory"},
        {Path("folder") + "/", "Is a directory"},
        {"", "No such file or directory"},
        {Path("fifo"), "Invalid argument"},
        {Path("fifo-link"), "Invalid argument"},
        {Path("loop-a"), "Too many levels of symbolic links"},
        {Path("device"), "Invalid argument"},
    };
    // A device of the test's own, so that a write that went wrong could
    // replace nothing of the machine's.
    const bool device = ::mknod(Path("device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Making a device node takes a privilege the test may not have. Without it this case alone
        // is left out, and the others still run.
        if (c.Name == Path("device") && !device) {
            std::cerr << "no device node here: " << std::strerror(errno) << "\n";
            continue;
        }
        EXPECT_EQ(WriteError(c.Name, "data"), "Cannot write file '" + c.Name + "': " + c.Reason);
    }
    // A refusal has to come before anything is replaced: putting a new file in the place of these
    // names would turn the folder, the FIFO or the device into a regular file.
    EXPECT_TRUE(fs::is_directory(Path("folder")));
    EXPECT_TRUE(fs::is_fifo(Path("fifo")));
    EXPECT_TRUE(!device || fs::is_character_file(Path("device")));
    std::set<std::string> names{"fifo", "fifo-link", "folder", "loop-a", "loop-b"};
    if (device)
        names.insert("device");
    EXPECT_EQ(Names(), names);
    // The name with a trailing slash could have led a write to put its temporary file inside the
    // folder.
    EXPECT_TRUE(Names("folder").empty());
}

TEST_F(HostFileTest, ASymbolicLinkIsFollowedToTheFileItNames)
{
    Write("target", "old");
    // Made before the first write, so it holds on to the file that "target" was at the start.
    fs::create_hard_link(Path("target"), Path("hard"));
    fs::create_symlink(Path("target"), Path("link"));
    fs::create_symlink("link", Path("chain"));
    fs::create_symlink("created", Path("dangling"));
    // A relative target counts from the folder of the link, so this one leads to "up" in dir_,
    // neither to the working directory nor to "folder/up".
    fs::create_symlink("../up", Path("folder/up-link"));

    HostFile::WriteAll(Path("link"), Data("through the link"), HostFile::Readers::Owner);
    EXPECT_EQ(Text("target"), "through the link");
    HostFile::WriteAll(Path("chain"), Data("through the chain"), HostFile::Readers::Owner);
    EXPECT_EQ(Text("target"), "through the chain");
    // The links themselves must survive: replacing the name that was passed in, and not the one it
    // leads to, would have turned them into regular files.
    EXPECT_EQ(fs::read_symlink(Path("link")), Path("target"));
    EXPECT_EQ(fs::read_symlink(Path("chain")), "link");
    // The replaced file is a new one: a hard link keeps the old content.
    EXPECT_EQ(Text("hard"), "old");

    // A dangling link creates the file it names, relative to the link.
    HostFile::WriteAll(Path("dangling"), Data("created"), HostFile::Readers::Owner);
    EXPECT_EQ(Text("created"), "created");
    HostFile::WriteAll(Path("folder/up-link"), Data("up"), HostFile::Readers::Owner);
    EXPECT_EQ(Text("up"), "up");
    EXPECT_TRUE(fs::is_symlink(Path("dangling")));
    EXPECT_TRUE(fs::is_symlink(Path("folder/up-link")));

    EXPECT_EQ(Names(), (std::set<std::string>{"chain", "created", "dangling", "folder", "hard", "link", "target", "up"}));
    EXPECT_EQ(Names("folder"), std::set<std::string>{"up-link"});
}

TEST_F(HostFileTest, TheModeIsWhoMayReadLessTheUmaskNewOrReplaced)
{
    using HostFile::Readers;
    // The mode is 0600 for the owner or 0644 for everyone, with the bits of the umask taken away:
    // 0644 under 027 leaves 0640, and under 077 it leaves 0600.
    struct Case {
        mode_t Umask;
        Readers Who;
        unsigned Mode;
    } cases[] = {
        {022, Readers::Owner, 0600},  {022, Readers::Everyone, 0644}, {0, Readers::Owner, 0600},
        {0, Readers::Everyone, 0644}, {027, Readers::Everyone, 0640}, {077, Readers::Everyone, 0600},
    };
    for (const Case& c : cases) {
        // The number is printed in decimal, so a mask of 022 appears as 18 in a failure message.
        SCOPED_TRACE(std::to_string(c.Umask) + (c.Who == Readers::Owner ? " owner" : " everyone"));
        // Lives for one pass of the loop, so the next case starts from the original mask again.
        const UmaskScope umask(c.Umask);
        // The first write has to create the file and not replace the one left by the previous
        // case. On the first pass there is nothing to remove, which is no error.
        fs::remove(Path("out"));
        HostFile::WriteAll(Path("out"), Data("new"), c.Who);
        EXPECT_EQ(Mode("out"), c.Mode) << "new";
        // Whatever the old file allowed.
        for (const fs::perms old : {fs::perms(0666), fs::perms(0600), fs::perms(0400)}) {
            // An old 0666 must not carry over to a file meant for the owner, and an old 0400 must
            // not stop the file from being replaced.
            fs::permissions(Path("out"), old);
            HostFile::WriteAll(Path("out"), Data("replaced"), c.Who);
            EXPECT_EQ(Mode("out"), c.Mode) << "replacing " << static_cast<unsigned>(old);
            EXPECT_EQ(Text("out"), "replaced");
        }
    }
}

// Folders that refuse the write, made so for root too in a mount namespace
// of the test's own.
class HostFileMountTest : public HostFileTest {
protected:
    void SetUp() override
    {
        try {
            testenv::EnterPrivateMounts();
        } catch (const testenv::EnvUnavailable& e) {
            ORVANTA_SKIP(std::string("no private mount namespace here: ") + e.what());
        }
        // Comes after the namespace is entered; the test folder is then set up by the base
        // fixture.
        HostFileTest::SetUp();
    }
};

TEST_F(HostFileMountTest, AFullDiskLeavesTheOldFileAsItWas)
{
    fs::create_directory(Path("small"));
    // A local object, so it is destroyed before TearDown deletes the tree that contains the mount
    // point.
    const testenv::TmpfsMount disk(Path("small"), 8192);
    Write("small/out", std::string(100, 'o'));
    // Twice the size given to the disk, so it cannot fit even with the old file out of the way.
    const std::string big(16384, 'n');
    EXPECT_EQ(WriteError(Path("small/out"), big), "Cannot write file '" + Path("small/out") + "': No space left on device");
    EXPECT_EQ(Text("small/out"), std::string(100, 'o'));
    EXPECT_EQ(WriteError(Path("small/new"), big), "Cannot write file '" + Path("small/new") + "': No space left on device");
    // The failed write of a new name must leave neither a partial file under that name nor a
    // temporary one.
    EXPECT_EQ(Names("small"), std::set<std::string>{"out"});
    // The space the failed writes took is free again.
    HostFile::WriteAll(Path("small/out"), Data(std::string(4000, 'f')), HostFile::Readers::Owner);
    // The 4000 bytes had to fit on a disk of 8192 beside the old file, which remains until it is
    // replaced.
    EXPECT_EQ(Text("small/out"), std::string(4000, 'f'));
}

TEST_F(HostFileMountTest, AReadOnlyFolderRefusesEvenAWritableFile)
{
    fs::create_directory(Path("ro"));
    // Written before the mount below, after which nothing can be created here.
    Write("ro/out", "old");
    // Opens the file to everyone, so the refusal can come from the mount and not from the file's
    // own mode.
    fs::permissions(Path("ro/out"), fs::perms(0666));
    // Mounts the folder over itself read-only, so the path stays the same and only writing to it
    // changes.
    const testenv::BindMount readOnly(Path("ro"), Path("ro"), true);
    for (const std::string& name : {Path("ro/out"), Path("ro/new")})
        EXPECT_EQ(WriteError(name, "new"), "Cannot write file '" + name + "': Read-only file system");
    // Both refusals must leave the old content and add no name to the folder.
    EXPECT_EQ(Text("ro/out"), "old");
    EXPECT_EQ(Names("ro"), std::set<std::string>{"out"});
}
