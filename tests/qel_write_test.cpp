// Name hash and image writer, in-process.
#include "qel.h"
#include "scratch_files.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>
#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// The names in a folder, sorted, space-separated; hidden ones included.
std::string listing(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code err;
    for (const auto& e : std::filesystem::directory_iterator(dir, err))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names)
        out += (out.empty() ? "" : " ") + n;
    return out;
}

std::string read_head(const std::string& path, size_t n)
{
    std::ifstream in(path, std::ios::binary);
    std::string s(n, '\0');
    in.read(&s[0], std::streamsize(n));
    s.resize(size_t(in.gcount()));
    return s;
}

uint32_t field(const std::string& img, size_t off)
{
    return qel_get32(reinterpret_cast<const uint8_t*>(img.data()) + off);
}

// Every writer test runs with the kernel's copy and with the buffered one (the parameter).
class Writer : public testing::TestWithParam<bool> {
  protected:
    void SetUp() override
    {
        qel_init();
        dir = make_temp_dir();
        image = dir + "/root.bin";
    }

    void TearDown() override
    {
        qel_init();
        std::filesystem::remove_all(dir);
    }

    int open_image()
    {
        qel.writer.buffered_copy = GetParam();
        return qel_open(image.c_str());
    }

    // Packs files of the given sizes (contents 'a', 'b', ...) at the top level.
    std::string pack(const std::vector<size_t>& sizes)
    {
        EXPECT_EQ(open_image(), 0);
        for (size_t i = 0; i < sizes.size(); ++i) {
            std::string name(1, char('a' + i));
            write_file(dir + "/" + name, std::string(sizes[i], name[0]));
            EXPECT_EQ(qel_add((dir + "/" + name).c_str(), name.c_str(), ""), 0);
        }
        EXPECT_EQ(qel_finish(), 0);
        return read_file(image);
    }

    std::string dir, image;
};

TEST(Hash, Examples)
{
    struct {
        const char* text;
        uint32_t hash;
    } cases[] = {
        {"", 0x00000000},
        {"abc", 0x00004563},
        {"ABC", 0x00004563},
        {"/abc", 0x0000B563},
        {"ab", 0x00000452},
        {"a b", 0x00004142},
        {"/a[1]", 0x000B4A4D},
        {"/a{1}", 0x000B4A4D},
        {"snd/title", 0xA4A0C0D2},
        // The high bit stays; only bit 5 is cleared.
        {"\xE0", 0x000000C0},
        {"\xC0", 0x000000C0},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(qel_hash(c.text), c.hash);
    }
}

TEST_P(Writer, TwoFilesOf10And20BytesGive252Bytes)
{
    std::string img = pack({10, 20});
    ASSERT_EQ(img.size(), 252u);
    EXPECT_EQ(img.substr(0, 4), "QeLh");
    EXPECT_EQ(field(img, 4), 104u);
    EXPECT_EQ(field(img, 8), 10u);
    EXPECT_EQ(field(img, 12), 128u);
    EXPECT_EQ(field(img, 16), qel_hash("/a"));
    EXPECT_EQ(img.substr(20, 16), std::string(16, '\0'));
    EXPECT_EQ(img.substr(36, 32), std::string(32, '\0')); // top-level label is empty
    EXPECT_EQ(img.substr(68, 32), "a" + std::string(31, '\0'));
    EXPECT_EQ(img.substr(100, 4), "QeLf");
    EXPECT_EQ(img.substr(104, 10), std::string(10, 'a'));
    EXPECT_EQ(img.substr(114, 14), std::string(14, '\0'));
    EXPECT_EQ(img.substr(128, 4), "QeLh");
    EXPECT_EQ(field(img, 128 + 8), 20u);
    EXPECT_EQ(field(img, 128 + 12), 0u);
    EXPECT_EQ(img.substr(128 + 104), std::string(20, 'b'));
}

TEST_P(Writer, NextAndFillFollowTheDataSize)
{
    struct {
        size_t size;
        uint32_t next;
    } cases[] = {{0, 112}, {8, 112}, {9, 128}, {24, 128}, {25, 144}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        qel_init();
        std::string img = pack({c.size, 1});
        ASSERT_EQ(img.size(), c.next + 104 + 1);
        EXPECT_EQ(field(img, 8), c.size);
        EXPECT_EQ(field(img, 12), c.next);
        EXPECT_EQ(img.substr(104 + c.size, c.next - 104 - c.size),
                  std::string(c.next - 104 - c.size, '\0'));
        EXPECT_EQ(img.substr(c.next, 4), "QeLh");
    }
}

TEST_P(Writer, SingleFileImageEndsWithItsData)
{
    for (size_t size : {0, 5, 16}) {
        SCOPED_TRACE(size);
        qel_init();
        std::string img = pack({size});
        EXPECT_EQ(img.size(), 104 + size);
        EXPECT_EQ(field(img, 12), 0u);
    }
}

TEST_P(Writer, AddPrintsTheHashOfDirAndName)
{
    ASSERT_EQ(open_image(), 0);
    write_file(dir + "/title", "x");
    testing::internal::CaptureStdout();
    EXPECT_EQ(qel_add((dir + "/title").c_str(), "title", "snd"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "hash:A4A0C0D2\n");
    EXPECT_EQ(qel_finish(), 0);
    std::string img = read_file(image);
    EXPECT_EQ(img.substr(36, 32), "snd" + std::string(29, '\0'));
}

TEST_P(Writer, Keeps1023FilesAndSilentlyRefusesMore)
{
    ASSERT_EQ(open_image(), 0);
    std::string file = dir + "/f";
    write_file(file, "");
    testing::internal::CaptureStdout();
    for (int i = 0; i < 1023; ++i)
        ASSERT_EQ(qel_add(file.c_str(), "f", ""), 0);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.size(), 1023u * 14);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qel_add(file.c_str(), "f", ""), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(qel.writer.file_count, 1023);
    EXPECT_EQ(qel_finish(), 0);
    EXPECT_EQ(read_file(image).size(), 1022u * 112 + 104);
}

TEST_P(Writer, SkipsWhatCannotBeReadWithoutAWord)
{
    ASSERT_EQ(open_image(), 0);
#if !defined(_WIN32) // Windows has no FIFOs in its folders
    std::string fifo = dir + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
#endif
    testing::internal::CaptureStdout();
    EXPECT_EQ(qel_add((dir + "/missing").c_str(), "missing", ""), -1);
#if !defined(_WIN32)
    EXPECT_EQ(qel_add(fifo.c_str(), "pipe", ""), -1); // must not block waiting for a writer
#endif
    EXPECT_EQ(qel_add(dir.c_str(), "dir", ""), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(qel.writer.file_count, 0);
}

// Holes, blocks of zeros and data around them come out as the file has them.
TEST_P(Writer, ContentsAreCopiedExactly)
{
    std::string mixed = std::string(300000, 'a') + std::string(600000, '\0') + "bcd";
    write_file(dir + "/mixed", mixed);
    std::string sparse_path = dir + "/sparse";
    std::string sparse(3 << 20, '\0');
    sparse[1 << 20] = 'x';
    sparse.back() = 'y';
    write_file(sparse_path, "");
    std::filesystem::resize_file(sparse_path, sparse.size());
    {
        std::fstream f(sparse_path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(1 << 20);
        f.write("x", 1);
        f.seekp(std::streamoff(sparse.size() - 1));
        f.write("y", 1);
        ASSERT_TRUE(f.good());
    }
    write_file(dir + "/hole-at-end", "");
    std::filesystem::resize_file(dir + "/hole-at-end", 5000);

    ASSERT_EQ(open_image(), 0);
    testing::internal::CaptureStdout();
    for (const char* name : {"mixed", "sparse", "hole-at-end"})
        ASSERT_EQ(qel_add((dir + "/" + name).c_str(), name, ""), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(qel_finish(), 0);
    std::string img = read_file(image);
    size_t second = 104 + mixed.size() + 5, third = second + 104 + sparse.size() + 8;
    ASSERT_EQ(img.size(), third + 104 + 5000);
    EXPECT_TRUE(img.substr(104, mixed.size()) == mixed);
    EXPECT_EQ(field(img, second + 8), sparse.size());
    EXPECT_TRUE(img.substr(second + 104, sparse.size()) == sparse);
    EXPECT_EQ(field(img, third + 12), 0u);
    EXPECT_EQ(img.substr(third + 104), std::string(5000, '\0'));
}

// A file that shrinks between taking its size and copying cannot fill its entry: the entry
// comes back out and the file is skipped without a word, as an unreadable one is.
TEST_P(Writer, FileThatShrinksWhileAddedIsTakenBackOut)
{
    for (bool last : {false, true}) {
        SCOPED_TRACE(last);
        qel_init();
        write_file(dir + "/a", std::string(20, 'a'));
        write_file(dir + "/b", std::string(100, 'b'));
        write_file(dir + "/c", std::string(5, 'c'));
        ASSERT_EQ(open_image(), 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(qel_add((dir + "/a").c_str(), "a", ""), 0);
        qel.writer.measured = [](const char* path) { std::filesystem::resize_file(path, 10); };
        EXPECT_EQ(qel_add((dir + "/b").c_str(), "b", ""), -1);
        qel.writer.measured = nullptr;
        if (!last) {
            EXPECT_EQ(qel_add((dir + "/c").c_str(), "c", ""), 0);
        }
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed, last ? "hash:000000B1\n" : "hash:000000B1\nhash:000000B3\n");
        ASSERT_EQ(qel_finish(), 0);
        std::string img = read_file(image);
        if (last) {
            ASSERT_EQ(img.size(), 104u + 20);
            EXPECT_EQ(field(img, 12), 0u);
        } else {
            ASSERT_EQ(img.size(), 128u + 104 + 5);
            EXPECT_EQ(img.substr(128 + 68, 2), std::string("c\0", 2));
            EXPECT_EQ(img.substr(128 + 104), "ccccc");
        }
        EXPECT_EQ(img.find('b'), std::string::npos);
    }
}

// The bytes packed are those the file had when it was added, whatever happens to it later.
TEST_P(Writer, FileChangedAfterItWasAddedKeepsItsBytes)
{
    write_file(dir + "/a", std::string(100, 'a'));
    write_file(dir + "/b", "b");
    ASSERT_EQ(open_image(), 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(qel_add((dir + "/a").c_str(), "a", ""), 0);
    write_file(dir + "/a", "rewritten");
    ASSERT_EQ(qel_add((dir + "/b").c_str(), "b", ""), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(qel_finish(), 0);
    std::string img = read_file(image);
    ASSERT_EQ(img.size(), 208u + 104 + 1);
    EXPECT_EQ(img.substr(104, 100), std::string(100, 'a'));
}

// Sizes up to the largest whose entry still fits 32 bits; sparse, so nothing is really copied.
TEST_P(Writer, LargestFileAndOneByteMore)
{
    std::string fits = dir + "/fits", over = dir + "/over";
    write_file(fits, "");
    write_file(over, "");
    std::filesystem::resize_file(fits, QEL_MAX_DATA_SIZE);
    std::filesystem::resize_file(over, QEL_MAX_DATA_SIZE + 1);
    ASSERT_EQ(open_image(), 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(qel_add(over.c_str(), "over", ""), -1);
    EXPECT_EQ(qel_add(fits.c_str(), "fits", ""), 0);
    char hash[32];
    snprintf(hash, sizeof hash, "hash:%08X\n", qel_hash("/fits"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), hash);
    // Said whether --strict or not: nothing else tells why a file is missing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "qelpack: '" + over + "': too large for an image entry\n");
    ASSERT_EQ(qel_finish(), 0);
    EXPECT_EQ(uint64_t(std::filesystem::file_size(image)), QEL_HEADER_SIZE + QEL_MAX_DATA_SIZE);
    std::string head = read_head(image, QEL_HEADER_SIZE);
    EXPECT_EQ(field(head, 8), uint32_t(QEL_MAX_DATA_SIZE));
    EXPECT_EQ(field(head, 12), 0u);
}

// A write that fails (here a file size limit) leaves the old image as it was and no new file.
TEST_P(Writer, FailedWriteKeepsTheOldImage)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no file size limit to make a write fail part way";
#else
    write_file(image, "old image");
    write_file(dir + "/a", std::string(100000, 'a'));
    ASSERT_EQ(open_image(), 0);
    int added = 0, finished = 0;
    std::string printed, said;
    with_file_size_limit(4096, [&] {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        added = qel_add((dir + "/a").c_str(), "a", "");
        finished = qel_finish();
        printed = testing::internal::GetCapturedStdout();
        said = testing::internal::GetCapturedStderr();
    });

    EXPECT_EQ(added, -1);
    EXPECT_EQ(finished, -1);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(said, "qelpack: '" + image + "' could not be written: File too large\n");
    EXPECT_NE(qel.writer.error, 0);
    EXPECT_EQ(read_file(image), "old image");
    EXPECT_EQ(listing(dir), "a root.bin");
#endif
}

// A signal that ends the run while the image is written (Ctrl-C, kill, a closed terminal, a
// reader of standard output that quit) removes the new file and ends the run by the signal;
// the old image stays.
TEST_P(Writer, InterruptRemovesTheNewImage)
{
#if defined(_WIN32)
    GTEST_SKIP() << "no fork or POSIX signals on Windows, where a console handler does this";
#else
    write_file(image, "old image");
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        SCOPED_TRACE(sig);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            signal(sig, SIG_DFL); // as a shell starts a program, whatever the runner ignores
            plat_start();
            if (open_image() != 0) _exit(2);
            if (listing(dir) == "root.bin") _exit(3); // the new file must exist by now
            raise(sig);
            _exit(4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(read_file(image), "old image");
        EXPECT_EQ(listing(dir), "root.bin");
    }
#endif
}

// A link at the image's name is replaced by the image; what it pointed to is left alone.
TEST_P(Writer, LinkAtTheNameIsReplacedNotWrittenThrough)
{
#if defined(_WIN32)
    GTEST_SKIP() << "making a link takes a privilege on Windows";
#else
    write_file(dir + "/target", "keep");
    ASSERT_EQ(symlink("target", image.c_str()), 0);
    std::string img = pack({3});
    EXPECT_EQ(img.size(), 107u);
    EXPECT_EQ(read_file(dir + "/target"), "keep");
    struct stat st;
    ASSERT_EQ(lstat(image.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
#endif
}

// The hidden file beside an image whose name is as long as a name may be fits beside it too.
TEST_P(Writer, ImageWithTheLongestNameIsWritten)
{
#if defined(_WIN32)
    GTEST_SKIP() << "a path of this length passes Windows' limit for the whole path";
#else
    std::string name(255, 'i');
    image = dir + "/" + name;
    std::string img = pack({3});
    EXPECT_EQ(img.size(), 107u);
    EXPECT_EQ(listing(dir), "a " + name);
#endif
}

// A file replaced hands its permissions on to the new image.
TEST_P(Writer, ReplacedImageKeepsItsPermissions)
{
#if defined(_WIN32)
    GTEST_SKIP() << "no POSIX permission bits on Windows";
#else
    write_file(image, "old");
    ASSERT_EQ(chmod(image.c_str(), 0604), 0);
    pack({1});
    struct stat st;
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
#endif
}

#if defined(_WIN32)
// A root.bin that another program holds open cannot be replaced there: the run says so, and
// the old image stays whole with no new file beside it.
TEST_P(Writer, ImageInUseIsReportedAndKept)
{
    write_file(image, "old image");
    write_file(dir + "/a", "abc");
    std::ifstream held(image, std::ios::binary); // shares reading and writing, not deleting
    ASSERT_TRUE(held.is_open());
    ASSERT_EQ(open_image(), 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(qel_add((dir + "/a").c_str(), "a", ""), 0);
    EXPECT_EQ(qel_finish(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "hash:000000B1\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "qelpack: '" + image + "' could not be written: Permission denied\n");
    held.close();
    EXPECT_EQ(read_file(image), "old image");
    EXPECT_EQ(listing(dir), "a root.bin");
}
#endif

// What cannot take the image is refused when the image is opened, and left as it was.
TEST_P(Writer, NamesThatCannotTakeTheImage)
{
#if defined(_WIN32)
    bool root = false; // the read-only mark refuses whoever writes
#else
    bool root = geteuid() == 0; // may write anything: permissions refuse nothing
#endif

    struct {
        const char* what;
        std::function<void(const std::string&)> make;
        bool needs_non_root;
    } cases[] = {
        {"folder", [](const std::string& p) { ASSERT_TRUE(std::filesystem::create_directory(p)); },
         false},
        {"read-only file",
         [](const std::string& p) {
             write_file(p, "old");
             ASSERT_EQ(chmod(p.c_str(), 0444), 0);
         },
         true},
#if !defined(_WIN32) // no FIFOs, and a folder's read-only mark does not keep files out
        {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, false},
        {"file in a read-only folder",
         [](const std::string& p) {
             write_file(p, "old");
             ASSERT_EQ(chmod(p.substr(0, p.rfind('/')).c_str(), 0555), 0);
         },
         true},
#endif
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_non_root && root) continue;
        std::string sub = make_temp_dir(), name = sub + "/root.bin";
        c.make(name);
        testing::internal::CaptureStdout();
        EXPECT_EQ(qel_open(name.c_str()), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), " fopen err:" + name + "\n");
        chmod(sub.c_str(), 0755);
        EXPECT_EQ(listing(sub), "root.bin");
        std::error_code err;
        std::filesystem::permissions(name, std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add, err);
        std::filesystem::remove_all(sub);
    }
}

// Under --strict every file the writer leaves out is named on standard error; without it,
// nothing is said but the count.
TEST_P(Writer, LeftOutFilesAreNamedUnderStrict)
{
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict);
        qel_init();
        qel.options.strict = strict;
        std::string file = dir + "/f", shrinks = dir + "/shrinks";
        write_file(file, "");
        write_file(shrinks, "0123456789");
        ASSERT_EQ(open_image(), 0);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        qel.writer.measured = [](const char* path) { std::filesystem::resize_file(path, 2); };
        EXPECT_EQ(qel_add(shrinks.c_str(), "shrinks", ""), -1);
        qel.writer.measured = nullptr;
        EXPECT_EQ(qel_add((dir + "/missing").c_str(), "missing", ""), -1); // not a file: silent
        for (int i = 0; i < 1023; ++i)
            ASSERT_EQ(qel_add(file.c_str(), "f", ""), 0);
        EXPECT_EQ(qel_add(file.c_str(), "f", ""), -1);
        testing::internal::GetCapturedStdout();
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(said, strict ? "qelpack: '" + shrinks +
                                     "': could not be read to its size (changed or failed "
                                     "meanwhile)\nqelpack: '" +
                                     file + "': more than 1023 files\n"
                               : "");
        EXPECT_EQ(qel.run.left_out, 2);
        qel_discard();
    }
}

TEST(Progress, LineShowsWhatIsDoneAndTheRate)
{
    struct {
        uint64_t files, bytes, total;
        double seconds;
        const char* line;
    } cases[] = {
        {1, 3000000, 0, 2.0, "qelpack: 1 file, 3.0 MB, 1.5 MB/s"},
        {1023, 301000000, 0, 0.5, "qelpack: 1023 files, 301.0 MB, 602.0 MB/s"},
        {5, 1000000, 4000000000, 4.0, "qelpack: 1.0 of 4000.0 MB, 0.2 MB/s"},
        {0, 0, 0, 0.0, "qelpack: 0 files, 0.0 MB, 0.0 MB/s"},
    };

    for (const auto& c : cases)
        EXPECT_EQ(qel_progress_line(c.files, c.bytes, c.total, c.seconds), c.line);
}

// The meter stands on the terminal without a line end: a line that goes to the same terminal,
// or a warning on standard error, erases it first instead of running on after it.
TEST(Progress, LinesEraseTheMeterFirst)
{
    struct {
        bool shared; // standard output is the terminal too
        const char* erased;
    } cases[] = {{true, "\r     \r"}, {false, ""}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.shared);
        qel_init();
        qel.run.meter = true;
        qel.run.shared = c.shared;
        qel.run.drawn = 5;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        qel_say("hash:%08X\n", 1u);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "hash:00000001\n");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.erased);
        EXPECT_EQ(qel.run.drawn, c.shared ? 0 : 5);
    }
    qel_init();
    qel.options.strict = true;
    qel.run.meter = true;
    qel.run.drawn = 3;
    testing::internal::CaptureStderr();
    qel_left_out("d/f", "why");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\r   \rqelpack: 'd/f': why\n");
    qel_init();
}

TEST_P(Writer, NoFilesLeavesAnEmptyImage)
{
    write_file(image, "old contents");
    ASSERT_EQ(open_image(), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qel_finish(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error:file 0\n");
    EXPECT_EQ(read_file(image), "");
}

TEST_P(Writer, OpenFailureIsReported)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(qel_open((dir + "/no/such/root.bin").c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " fopen err:" + dir + "/no/such/root.bin\n");
}

INSTANTIATE_TEST_SUITE_P(Copy,
                         Writer,
                         testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                             return p.param ? "Buffered" : "Kernel";
                         });

} // namespace
