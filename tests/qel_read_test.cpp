// The -l/-t/-e work over the reader library, in-process: the damage lines it prints, the full
// check's lines, and unpacking. Images come from tests/image_builder.h, apart from the writer;
// one test uses the writer. The library's own cases are in qel_reader_test.cpp.
#include "image_builder.h"
#include "qel.h"
#include "scratch_files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>
#if !defined(_WIN32)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

// Indexing for -l and -e: the damage that stops it is printed as it always was.
class Reader : public testing::Test {
  protected:
    // Each test starts and ends with qel_init, so the index held in the process-wide qel, which
    // these tests read through qel.reader.index, does not carry over from one test to the next.
    void SetUp() override
    {
        qel_init();
    }

    void TearDown() override
    {
        qel_init();
    }

    // Indexes the first length bytes from a buffer of exactly that size, so that the sanitizer
    // sees any read past the end; the buffer lives until the next call.
    int index(const std::string& img, size_t length, std::string* printed = nullptr)
    {
        // Resetting frees the previous buffer. The index built below points straight into held, as
        // OneTopLevelFileFromTheWriter shows, so held must stay alive for as long as that index is
        // used.
        held.reset(new uint8_t[length]);
        std::copy(img.begin(), img.begin() + length, held.get());
        // The indexer prints its damage line to stdout. When no printed pointer is given, the
        // caller expects a sound image, so any output at all fails the test.
        testing::internal::CaptureStdout();
        int rc = qel_index_image(held.get(), length);
        std::string out = testing::internal::GetCapturedStdout();
        if (printed)
            *printed = out;
        else
            EXPECT_EQ(out, "");
        return rc;
    }

    int index(const std::string& img, std::string* printed = nullptr)
    {
        // Takes the whole string as the image length.
        return index(img, img.size(), printed);
    }

    // Owns the bytes the current index points into; it is replaced on each call to index.
    std::unique_ptr<uint8_t[]> held;
};

TEST_F(Reader, OneTopLevelFileFromTheWriter)
{
    std::string dir = make_temp_dir();
    std::ofstream(dir + "/a", std::ios::binary) << "abc";
    // The writer's output is captured here and dropped, so it cannot be taken for a damage line
    // later.
    testing::internal::CaptureStdout();
    ASSERT_EQ(qel_open((dir + "/root.bin").c_str()), 0);
    ASSERT_EQ(qel_add((dir + "/a").c_str(), "a", ""), 0);
    ASSERT_EQ(qel_finish(), 0);
    testing::internal::GetCapturedStdout();
    std::string img = read_file(dir + "/root.bin");
    // The image is read into img before the scratch directory goes, so the indexing below never
    // touches the file.
    std::filesystem::remove_all(dir);

    ASSERT_EQ(index(img), 1);
    EXPECT_EQ(qel_image_count(&qel.reader.index), 1);

    // A top-level entry is found as "/" plus its name, in either case; the bare name without the
    // slash is not a path.
    EXPECT_EQ(qel_image_find(&qel.reader.index, "/a"), 0);
    EXPECT_EQ(qel_image_find(&qel.reader.index, "/A"), 0);
    EXPECT_EQ(qel_image_find(&qel.reader.index, "a"), -1);
    const uint8_t* e = qel_image_entry(&qel.reader.index, 0);
    // The entry pointer is the start of held itself, not a copy, and the data follows the 104-byte
    // header.
    ASSERT_EQ(e, held.get());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e) + 104, 3), "abc");
}

TEST_F(Reader, DamagedSecondHeaderKeepsTheFirst)
{
    const std::string good = image({{"", "one", "1"}, {"snd", "two", "22"}});
    // The first entry holds 1 data byte: 104 + 1 = 105, rounded up to the next multiple of 16,
    // gives 112, so the second header starts there and is printed as 00000070.
    const size_t second = 112;

    struct {
        const char* what;
        size_t at;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"head magic", 0, "QeLx", "head magic is not QeLh"},
        {"tail magic", 100, "QeLh", "tail magic is not QeLf"},
        {"dir name", 36, std::string(32, 'd'), "directory name has no NUL within 32 bytes"},
        {"file name", 68, std::string(32, 'f'), "file name has no NUL within 32 bytes"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qel_init();
        std::string img = good;
        // Each case's offset is within the second header: head magic at 0, directory name at 36,
        // file name at 68, tail magic at 100.
        img.replace(second + c.at, c.bytes.size(), c.bytes);
        std::string printed;
        // Indexing reports failure but keeps the entry before the damaged header, so "/one" can
        // still be found.
        EXPECT_EQ(index(img, &printed), -1);
        EXPECT_EQ(printed, std::string("entry 1 at 00000070: ") + c.message + "\n");
        EXPECT_EQ(qel_image_count(&qel.reader.index), 1);
        EXPECT_EQ(qel_image_find(&qel.reader.index, "/one"), 0);
    }
}

TEST_F(Reader, TruncatedImageEndsTheIndexWhereTheDamageIs)
{
    const std::string img = two_files();
    // The damage lines and counts from truncations() only hold for this exact 252-byte image.
    ASSERT_EQ(img.size(), 252u);
    for (const truncation& c : truncations()) {
        SCOPED_TRACE(c.length);
        qel_init();
        std::string printed;
        EXPECT_EQ(index(img, c.length, &printed), -1);
        EXPECT_EQ(printed, c.damage);
        EXPECT_EQ(qel_image_count(&qel.reader.index), c.count);
    }
    // After every cut, the full image indexes both entries and prints nothing.
    EXPECT_EQ(index(img), 2);
}

// -t: each writer guarantee broken once, in an image that is otherwise sound.

std::string sound3()
{
    // Each entry gives next a different form: 10 data bytes take 104 + 10 = 114 up to 128, the
    // empty entry in "snd" takes 104 up to 112, and the last entry ends the image.
    return image({{"", "a", "0123456789"}, {"snd", "b", ""}, {"", "c", "ccc"}});
}

int test_image(const std::string& img, std::string* printed)
{
    // The buffer has exactly the image's size, as in Reader::index, so the sanitizer catches any
    // read past the end.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[img.size()]);
    std::copy(img.begin(), img.end(), buf.get());
    testing::internal::CaptureStdout();
    // qel_test returns 0 for a sound image and -1 for a damaged one; in both cases it prints its
    // verdict to stdout.
    int rc = qel_test(buf.get(), img.size());
    *printed = testing::internal::GetCapturedStdout();
    return rc;
}

// A sound image prints one line with its entry count, singular for one entry. 1023 entries is the
// largest count accepted, as the 1024-entry case below shows.
TEST(Verify, SoundImagesPass)
{
    struct {
        std::string img;
        const char* printed;
    } cases[] = {
        {sound3(), "sound: 3 entries\n"},
        {image({{"", "only", ""}}), "sound: 1 entry\n"},
        {many(1023), "sound: 1023 entries\n"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed);
        std::string printed;
        EXPECT_EQ(test_image(c.img, &printed), 0);
        EXPECT_EQ(printed, c.printed);
    }
}

TEST(Verify, EveryBrokenGuaranteeIsNamed)
{
    // sound3: "/a" at 0 (10 bytes, next 128), "snd/b" at 128 (0 bytes, next 112), "/c" at 240.
    const std::string s = sound3();
    // The second header of sound3 starts at 128, which is printed as 00000080.
    const std::string e1 = "entry 1 at 00000080: ";
    // A 30-character file name is one over the 29 that the check allows, though with its NUL it
    // still fits in the 32-byte field.
    std::string long_name = image({{"", "a", ""}, {"", std::string(30, 'n'), ""}});
    std::string nonzero_fill = s;
    // Byte 127 lies in the fill between the end of "/a"'s data at 114 and the next header at 128.
    nonzero_fill[127] = 1;

    struct {
        const char* what;
        std::string img;
        std::string printed;
    } cases[] = {
        {"empty", "", "image is empty\n"},
        {"head magic", with(s, 128, "qeLh"), e1 + "head magic is not QeLh\n"},
        {"both magics", with(with(s, 128, "QeLf"), 228, "QeLh"),
         e1 + "head magic is not QeLh\n" + e1 + "tail magic is not QeLf\n"},
        {"header size", with32(s, 128 + 4, 96), e1 + "header size is 96, not 104\n"},
        {"reserved", with(s, 128 + 35, "\x80"), e1 + "reserved bytes are not zero\n"},
        {"dir name without NUL", with(s, 128 + 36, std::string(32, 'd')),
         e1 + "directory name has no NUL within 32 bytes\n"},
        {"file name after NUL", with(s, 128 + 68 + 2, "x"),
         e1 + "file name is not zero after its NUL\n"},
        {"name of 30", long_name, "entry 1 at 00000070: file name is 30 characters, over 29\n"},
        {"hash", with32(s, 128 + 16, 0x12345678),
         e1 + "hash is 12345678, the path gives 0057A4B2\n"},
        {"fill", nonzero_fill, "entry 0 at 00000000: fill is not zero\n"},
        {"next too far",
         with32(image({{"", "a", "0123456789"}, {"", "c", ""}}).insert(128, 16, '\0'), 12, 144),
         "entry 0 at 00000000: next is 144, not 128\n"},
        {"next unrounded",
         with32(image({{"", "a", "0123456789"}, {"", "c", ""}}).erase(114, 14), 12, 114),
         "entry 0 at 00000000: next is 114, not 128\n"},
        {"next inside", with32(s, 12, 100), "entry 0 at 00000000: next falls inside the entry\n"},
        {"next outside", with32(s, 128 + 12, 4096),
         e1 + "next is 4096, not 112\n" + e1 + "next leads past the end of the image\n"},
        {"next 0 early", with32(s, 128 + 12, 0), e1 + "115 bytes follow the last entry's data\n"},
        {"bytes after the last", s + std::string(3, '\0'),
         "entry 2 at 000000F0: 3 bytes follow the last entry's data\n"},
        {"last next not 0", with32(s, 240 + 12, 112),
         "entry 2 at 000000F0: next leads past the end of the image\n"},
        {"data past the end", s.substr(0, s.size() - 1),
         "entry 2 at 000000F0: data runs past the end of the image\n"},
        {"header past the end", s.substr(0, 200), e1 + "header runs past the end of the image\n"},
        {"1024 entries", many(1024), "entry 1023 at 0001BF90: more than 1023 entries\n"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string printed;
        EXPECT_EQ(test_image(c.img, &printed), -1);
        // Each expected problem is one line. The verdict line then gives their count, so two lines
        // give "damaged: 2 problems".
        int lines = int(std::count(c.printed.begin(), c.printed.end(), '\n'));
        EXPECT_EQ(printed, c.printed + "damaged: " + std::to_string(lines) +
                               (lines == 1 ? " problem\n" : " problems\n"));
    }
}

// -e: a write that fails part way leaves no partial file behind.

class Unpack : public Reader {
  protected:
    // qel_unpack writes relative to a directory descriptor, so each test opens its own scratch
    // directory and stops at once if it cannot.
    void SetUp() override
    {
        Reader::SetUp();
        dir = make_temp_dir();
        dir_fd = plat_open_dir(PLAT_CWD, dir.c_str(), true);
        ASSERT_GE(dir_fd, 0);
    }

    void TearDown() override
    {
        // The descriptor is closed before the directory is removed, and Reader's teardown runs
        // last to reset the global state.
        plat_close(dir_fd);
        std::filesystem::remove_all(dir);
        Reader::TearDown();
    }

    std::string dir;
    int dir_fd = -1;
};

TEST_F(Unpack, FailedWriteRemovesThePartialFile)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no file size limit to make a write fail part way";
#else
    // Both entries are indexed first, because qel_unpack works from the process-wide index.
    ASSERT_EQ(index(image({{"", "big", std::string(100000, 'b')}, {"sub", "small", "s"}})), 2);
    // A file size limit makes the write fail part way.
    int rc = 0;
    std::string printed;
    // 'big' holds 100000 bytes, far over the 4096-byte limit, so its write stops with EFBIG,
    // printed as "File too large". The single byte of 'sub/small' fits.
    with_file_size_limit(4096, [&] {
        testing::internal::CaptureStdout();
        rc = qel_unpack(dir_fd);
        printed = testing::internal::GetCapturedStdout();
    });

    // A failed entry does not stop the rest: the other is still written, the summary counts 1 of
    // 2, and the return is -1.
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(printed, "'big' not written: File too large\n'sub/small' written\n"
                       "1 of 2 entries written\n");
    // No partial 'big' is left behind.
    EXPECT_NE(access((dir + "/big").c_str(), F_OK), 0);
    EXPECT_EQ(read_file(dir + "/sub/small"), "s");
#endif
}

TEST_F(Unpack, LabelDirectoryIsMadeOnceAndReused)
{
    // The first and third entries share "d", with a top-level entry between them, so the third
    // must reuse the directory made for the first.
    ASSERT_EQ(index(image({{"d", "x", "1"}, {"", "top", "2"}, {"d", "y", ""}})), 3);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qel_unpack(dir_fd), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "'d/x' written\n'top' written\n'd/y' written\n3 of 3 entries written\n");
    EXPECT_EQ(read_file(dir + "/d/x"), "1");
    EXPECT_EQ(read_file(dir + "/top"), "2");
    // stat, not read_file, shows that the empty 'd/y' exists as a file of size 0.
    struct stat st;
    ASSERT_EQ(stat((dir + "/d/y").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

} // namespace
