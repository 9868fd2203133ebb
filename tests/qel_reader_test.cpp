// The reader library through its C API: indexing, finding, the damage report, the full check,
// mapped files and the process-wide image.
#include "image_builder.h"
#include "scratch_files.h"

#include <qel/reader.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>
#if defined(_WIN32)
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// What qelpack prints for a report: "entry N at OFFSET: reason", or the reason alone when
// there is no header to name.
std::string line(const qel_report& r)
{
    // A report of QEL_DAMAGE_EMPTY names no header, so only its reason is printed.
    if (r.damage == QEL_DAMAGE_EMPTY) return std::string(r.reason) + "\n";
    char head[64];
    // %08llX gives eight upper-case hex digits, so offset 112 prints as 00000070 and 1023 * 112
    // prints as 0001BF90.
    snprintf(head, sizeof head, "entry %d at %08llX: ", r.entry, (unsigned long long)r.offset);
    return head + std::string(r.reason) + "\n";
}

class Image : public testing::Test {
  protected:
    // Indexes the first length bytes from a buffer of exactly that size, so that the sanitizer
    // sees any read past the end; the buffer lives until the next call. The damage line, if
    // any, goes to *damage.
    int index(const std::string& bytes, size_t length, std::string* damage = nullptr)
    {
        // Only length bytes are copied; the spare byte is never part of what the indexer is given.
        held.reset(new uint8_t[length + 1]); // new[0] may not be dereferenced either
        std::copy(bytes.begin(), bytes.begin() + length, held.get());
        // qel_image_index fills img and, on damage, also its report, which qel_image_damage then
        // returns.
        int rc = qel_image_index(img.get(), held.get(), length);
        const qel_report* r = qel_image_damage(img.get());
        // A negative return and a damage report must always come together, and this is checked on
        // every call through this helper.
        EXPECT_EQ(rc < 0, r != nullptr);
        // Callers that pass no damage pointer expect a sound image; if a report appears anyway,
        // its line is shown with the failure.
        if (damage)
            *damage = r ? line(*r) : "";
        else
            EXPECT_EQ(r, nullptr) << line(*r);
        return rc;
    }

    int index(const std::string& bytes, std::string* damage = nullptr)
    {
        return index(bytes, bytes.size(), damage);
    }

    int find(const char* path)
    {
        return qel_image_find(img.get(), path);
    }

    // Value-initialised, so the image starts zeroed, the empty state that ZeroedIsEmpty checks.
    std::unique_ptr<qel_image> img{new qel_image()};
    std::unique_ptr<uint8_t[]> held;
};

// The hash is taken four bytes at a time: every length left over, and paths long enough to
// rotate round several times.
TEST(Hash, EveryLengthLeftOver)
{
    // Each expected hash is a fixed value and the empty string hashes to 0, so any change to how
    // paths are hashed fails a case.
    struct {
        const char* text;
        uint32_t hash;
    } cases[] = {
        {"", 0},
        {"a", 0x41},
        {"ab", 0x452},
        {"abc", 0x4563},
        {"abcd", 0x45674},
        {"abcde", 0x456705},
        {"a b", 0x4142},
        {"\xE0\xC0", 0xCC0},
        {"123456789", 0x32547689},
        {"sub3/asset_0003_tex.dat", 0x86058A14},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 0x55551004},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(qel_hash(c.text), c.hash);
    }
}

TEST_F(Image, ZeroedIsEmpty)
{
    static qel_image blank; // as an engine would declare one
    // Every query on the zeroed image answers as an empty index would: count 0, find -1 and null
    // pointers.
    EXPECT_EQ(qel_image_count(&blank), 0);
    EXPECT_EQ(qel_image_find(&blank, "/a"), -1);
    EXPECT_EQ(qel_image_entry(&blank, 0), nullptr);
    EXPECT_EQ(qel_image_damage(&blank), nullptr);
    // size starts at 7 to show that qel_image_data writes 0 through it even when it returns null.
    uint32_t size = 7;
    EXPECT_EQ(qel_image_data(&blank, 0, &size), nullptr);
    EXPECT_EQ(size, 0u);
}

TEST_F(Image, OneTopLevelFile)
{
    ASSERT_EQ(index(image({{"", "a", "abc"}})), 1);
    EXPECT_EQ(qel_image_count(img.get()), 1);

    struct {
        const char* path;
        int found;
    } cases[] = {{"/a", 0},   {"/A", 0},   {"a", -1},   {"A", -1},   {"", -1},     {"/", -1},
                 {"/a/", -1}, {"/ab", -1}, {"//a", -1}, {"/a ", -1}, {nullptr, -1}};

    // Only "/" plus the exact name matches, case aside. Extra or missing slashes, a trailing
    // space, an empty path and a null path all give -1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        EXPECT_EQ(find(c.path), c.found);
    }
    uint32_t size = 0;
    const void* data = qel_image_data(img.get(), 0, &size);
    // The data begins 104 bytes into held, right after the header, and is not copied.
    ASSERT_EQ(data, held.get() + 104);
    EXPECT_EQ(std::string(static_cast<const char*>(data), size), "abc");
    // The size pointer may be null, and the same data pointer comes back.
    EXPECT_EQ(qel_image_data(img.get(), 0, nullptr), data);
    EXPECT_EQ(qel_image_entry(img.get(), 0), held.get());
    // A top-level entry's directory is the empty string, not null.
    EXPECT_STREQ(qel_image_dir(img.get(), 0), "");
    EXPECT_STREQ(qel_image_name(img.get(), 0), "a");
}

TEST_F(Image, FindConfirmsEveryHashMatchByName)
{
    // Pairs of one hash: bit 5 of a bracket; bytes swapped 8 places apart; bit 5 of a high
    // byte; one name in two folders; and, within the first eight bytes of names compared eight
    // at a time, bit 5 of a high byte that would be a letter without its top bit, and of '@'.
    std::vector<file> files = {
        {"", "a[1]", "0"},         {"", "a{1}", "1"},       {"", "a1234567b", "2"},
        {"", "b1234567a", "3"},    {"", "\xE0x", "4"},      {"", "\xC0x", "5"},
        {"snd", "title", "6"},     {"", "title", "7"},      {"", "lo\xE1g-name", "8"},
        {"", "LO\xC1G-NAME", "9"}, {"", "lo@g-name", "10"}, {"", "LO`G-NAME", "11"},
    };
    // Each adjacent pair must share a hash. Otherwise the lookups below could succeed by hash
    // alone and would prove nothing about the name comparison.
    for (size_t i = 0; i < files.size(); i += 2) {
        SCOPED_TRACE(files[i].name);
        ASSERT_EQ(qel_hash(("/" + files[i].name).c_str()),
                  qel_hash(("/" + files[i + 1].name).c_str()));
    }
    ASSERT_EQ(index(image(files)), 12);

    struct {
        const char* path;
        int found;
    } cases[] = {
        {"/a[1]", 0},          {"/A[1]", 0},       {"/a{1}", 1},         {"/A{1}", 1},
        {"/a1234567b", 2},     {"/B1234567A", 3},  {"/a1234567a", -1},   {"/\xE0x", 4},
        {"/\xC0X", 5},         {"/\xE0X", 4},      {"/\xA0x", -1},       {"snd/title", 6},
        {"SND/Title", 6},      {"/title", 7},      {"title", -1},        {"snd/titl", -1},
        {"snd/title/", -1},    {"snd\\title", -1}, {"/LO\xE1G-NAME", 8}, {"/lo\xC1g-name", 9},
        {"/Lo\xA1g-Name", -1}, {"/LO@G-NAME", 10}, {"/lo`g-name", 11},   {"/lo g-name", -1},
    };

    // Each path must land on the entry whose name matches case-insensitively. "/a1234567a", which
    // mixes the two names, finds neither, and a backslash is not taken as a separator.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(find(c.path), c.found);
    }
}

TEST_F(Image, FirstOfEqualPathsWins)
{
    // "ab", "AB" and a second "ab" are one path once case is set aside, and entry 1 is the first
    // of them.
    ASSERT_EQ(index(image({{"", "x", "1"}, {"", "ab", "2"}, {"", "AB", "3"}, {"", "ab", "4"}})), 4);
    EXPECT_EQ(find("/ab"), 1);
    EXPECT_EQ(find("/AB"), 1);
    EXPECT_EQ(find("/Ab"), 1);
}

// 1023 names of one hash (each of ten brackets either [ or {) fill one run of the lookup table,
// which with some of these prefixes wraps past the table's end; each is still found, a repeat
// of the first name included, and a name of that hash that is not there is not.
TEST_F(Image, OneHashForEveryEntry)
{
    for (const char* prefix : {"a", "b", "c", "d"}) {
        SCOPED_TRACE(prefix);
        std::vector<file> files;
        // i runs from 0 to 1021, and bit k of i picks the k-th bracket, so every name differs. The
        // all-'{' pattern, i = 1023, is never built.
        for (int i = 0; i < 1022; ++i) {
            std::string name = prefix;
            for (int bit = 0; bit < 10; ++bit)
                name += i >> bit & 1 ? '{' : '[';
            files.push_back({"", name, ""});
        }
        // Entry 1022 repeats entry 0's name, so finding it must give 0, the first of the two.
        files.push_back(files[0]);
        ASSERT_EQ(index(image(files)), 1023);
        for (int i = 0; i < 1023; ++i)
            ASSERT_EQ(find(("/" + files[i].name).c_str()), i == 1022 ? 0 : i);
        EXPECT_EQ(find((std::string("/") + prefix + "{{{{{{{{{{").c_str()), -1); // the 1024th
    }
}

TEST_F(Image, StaleStoredHashHidesTheEntry)
{
    // Found only as a pass over the entries would find it: by a stored hash equal to the path's.
    std::string bytes = image({{"", "a", ""}, {"", "b", ""}});
    // Overwrites the second header's stored hash, at 112 + 16, with the hash of "/a". "/a" still
    // finds entry 0, the first of the two, while "/b", whose hash is now stored nowhere, is not
    // found.
    put32(bytes, 112 + 16, qel_hash("/a"));
    ASSERT_EQ(index(bytes), 2);
    EXPECT_EQ(find("/a"), 0);
    EXPECT_EQ(find("/b"), -1);
}

TEST_F(Image, NamesMayFillTheirFieldUpToTheNul)
{
    // With 31 characters, the NUL fills each 32-byte field. Indexing accepts this, though the full
    // check limits names to 29 characters.
    std::string dir(31, 'd'), name(31, 'n');
    ASSERT_EQ(index(image({{dir, name, "x"}})), 1);
    EXPECT_EQ(find((dir + "/" + name).c_str()), 0);
    EXPECT_EQ(find((dir + "/" + name + "n").c_str()), -1);
}

TEST_F(Image, ManyImagesAtOnce)
{
    std::string one = image({{"", "a", "1"}}), two = image({{"", "b", "2"}, {"", "a", "3"}});
    // Two zeroed images are indexed side by side, each over its own string.
    qel_image first{}, second{};
    ASSERT_EQ(qel_image_index(&first, one.data(), one.size()), 1);
    ASSERT_EQ(qel_image_index(&second, two.data(), two.size()), 2);
    EXPECT_EQ(qel_image_find(&first, "/a"), 0);
    EXPECT_EQ(qel_image_find(&first, "/b"), -1);
    // In the second image "/a" is the second of two entries, so it is found at 1 there, while the
    // first image still finds it at 0.
    EXPECT_EQ(qel_image_find(&second, "/a"), 1);
    EXPECT_EQ(*static_cast<const char*>(qel_image_data(&second, 1, nullptr)), '3');
}

TEST_F(Image, DamagedSecondHeaderKeepsTheFirst)
{
    const std::string good = image({{"", "one", "1"}, {"snd", "two", "22"}});
    // The first entry's 104-byte header plus 1 data byte rounds up to 112, so the second header
    // starts at 0x70.
    const size_t second = 112;

    struct {
        size_t at;
        std::string bytes;
        qel_damage damage;
        const char* reason;
    } cases[] = {
        {0, "QeLx", QEL_DAMAGE_HEAD_MAGIC, "head magic is not QeLh"},
        {100, "QeLh", QEL_DAMAGE_TAIL_MAGIC, "tail magic is not QeLf"},
        {36, std::string(32, 'd'), QEL_DAMAGE_DIR_NAME_NUL,
         "directory name has no NUL within 32 bytes"},
        {68, std::string(32, 'f'), QEL_DAMAGE_FILE_NAME_NUL,
         "file name has no NUL within 32 bytes"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        std::string bytes = good;
        bytes.replace(second + c.at, c.bytes.size(), c.bytes);
        std::string damage;
        // Every case fails at entry 1 and reports its kind, entry number and offset; only entry 0
        // stays in the index.
        EXPECT_EQ(index(bytes, &damage), -1);
        const qel_report* r = qel_image_damage(img.get());
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->damage, c.damage);
        EXPECT_EQ(r->entry, 1);
        EXPECT_EQ(r->offset, 0x70u);
        EXPECT_EQ(damage, std::string("entry 1 at 00000070: ") + c.reason + "\n");
        EXPECT_EQ(qel_image_count(img.get()), 1);
        EXPECT_EQ(find("/one"), 0);
        // The damaged entry is dropped entirely: it cannot be found by path, and its index gives
        // null.
        EXPECT_EQ(find("snd/two"), -1);
        EXPECT_EQ(qel_image_entry(img.get(), 0), held.get());
        EXPECT_EQ(qel_image_entry(img.get(), 1), nullptr);
    }
}

TEST_F(Image, EntryIsNullOutsideTheIndex)
{
    ASSERT_EQ(index(image({{"", "a", "0123456789"}, {"", "b", ""}, {"", "c", "c"}})), 3);
    EXPECT_EQ(qel_image_entry(img.get(), 0), held.get());
    // Headers sit at 0, 128 and 240: 104 + 10 rounds up to 128, then 104 + 0 rounds up to 112, and
    // 128 + 112 = 240.
    EXPECT_EQ(qel_image_entry(img.get(), 1), held.get() + 128);
    EXPECT_EQ(qel_image_entry(img.get(), 2), held.get() + 240);
    // Indexes past the count, negative ones and the int extremes all give null and a size of 0.
    for (int i : {3, 4, -1, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(i);
        uint32_t size = 1;
        EXPECT_EQ(qel_image_entry(img.get(), i), nullptr);
        EXPECT_EQ(qel_image_data(img.get(), i, &size), nullptr);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(qel_image_dir(img.get(), i), nullptr);
        EXPECT_EQ(qel_image_name(img.get(), i), nullptr);
    }
}

TEST_F(Image, TruncatedImageEndsTheIndexWhereTheDamageIs)
{
    const std::string bytes = two_files();
    ASSERT_EQ(bytes.size(), 252u);
    for (const truncation& c : truncations()) {
        SCOPED_TRACE(c.length);
        std::string damage;
        EXPECT_EQ(index(bytes, c.length, &damage), -1);
        EXPECT_EQ(damage, c.damage);
        EXPECT_EQ(qel_image_count(img.get()), c.count);
    }
    // After the cuts, the whole image indexes both entries. A null buffer is refused as empty
    // whatever length is passed.
    EXPECT_EQ(index(bytes), 2);
    EXPECT_EQ(qel_image_index(img.get(), nullptr, 100), -1);
    EXPECT_EQ(qel_image_damage(img.get())->damage, QEL_DAMAGE_EMPTY);
}

TEST_F(Image, NextMustPassTheDataAndStayInside)
{
    // The first entry's next, over "/a" with 10 bytes and "/b" with 20 (252 bytes in all).
    const std::string good =
        image({{"", "a", std::string(10, 'a')}, {"", "b", std::string(20, 'b')}});

    // The second header sits at 128, and the image ends at 128 + 104 + 20 = 252, with no rounding
    // after the last entry. Each case rewrites only the first entry's next, at offset 12.
    struct {
        uint32_t next;
        int rc, count;
        const char* damage;
    } cases[] = {
        {0, 1, 1, ""}, // ends the chain: the rest is not looked at
        {128, 2, 2, ""},
        {16, -1, 1, "entry 0 at 00000000: next falls inside the entry\n"}, // would loop
        {113, -1, 1, "entry 0 at 00000000: next falls inside the entry\n"},
        {114, -1, 1, "entry 1 at 00000072: head magic is not QeLh\n"},
        {252, -1, 1, "entry 1 at 000000FC: header runs past the end of the image\n"},
        {253, -1, 1, "entry 0 at 00000000: next leads past the end of the image\n"},
        {0xFFFFFF80u, -1, 1, "entry 0 at 00000000: next leads past the end of the image\n"},
        {0xFFFFFFFFu, -1, 1, "entry 0 at 00000000: next leads past the end of the image\n"},
    };

    // A next below 114, where "/a"'s data ends, falls inside the entry. 114 passes that test but
    // lands on no header, 252 lands on the end where no header fits, and 253 and the values near
    // 2^32 lead past the end instead of wrapping round.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.next);
        std::string damage;
        EXPECT_EQ(index(with32(good, 12, c.next), &damage), c.rc);
        EXPECT_EQ(damage, c.damage);
        EXPECT_EQ(qel_image_count(img.get()), c.count);
    }
}

TEST_F(Image, ChainBackToTheFirstHeaderIsRefused)
{
    // The second entry points back at the first by wrapping 32 bits; read as a forward step
    // it leaves the image.
    std::string damage;
    // uint32_t(0) - 112 is 0xFFFFFF90. Added to the second header's 112, it would wrap to 0 in 32
    // bits, back to the first header.
    EXPECT_EQ(index(with32(image({{"", "a", "a"}, {"", "b", "b"}}), 112 + 12, uint32_t(0) - 112),
                    &damage),
              -1);
    EXPECT_EQ(damage, "entry 1 at 00000070: next leads past the end of the image\n");
    // Both entries stay indexed, because the fault is in the second entry's next, not in its
    // header.
    EXPECT_EQ(qel_image_count(img.get()), 2);
}

TEST_F(Image, IndexesAtMost1023Entries)
{
    // Each entry of many() takes 112 bytes, so the 1024th header starts at 1023 * 112.
    std::string full = many(1024);
    // The 1024th header is not looked at, so damage there changes nothing.
    std::string damaged = with(full, 1023 * 112, "XXXX");
    // cut keeps only 50 bytes of the 1024th header, too few for a header, yet indexing still
    // succeeds because that header is never read.
    std::string cut = full.substr(0, 1023 * 112 + 50);
    for (const std::string* bytes : {&full, &damaged, &cut}) {
        EXPECT_EQ(index(*bytes), 1023);
        EXPECT_EQ(qel_image_count(img.get()), 1023);
        EXPECT_EQ(find("/f1022"), 1022);
        EXPECT_EQ(find("/f0"), 0);
        EXPECT_EQ(find("/f1023"), -1);
        EXPECT_EQ(qel_image_entry(img.get(), 1022), held.get() + 1022 * 112);
        EXPECT_EQ(qel_image_entry(img.get(), 1023), nullptr);
    }
}

TEST_F(Image, IndexingAgainReplacesTheIndex)
{
    ASSERT_EQ(index(image({{"", "a", ""}, {"", "b", ""}})), 2);
    // A second indexing replaces the first index rather than adding to it.
    ASSERT_EQ(index(image({{"", "c", ""}})), 1);
    EXPECT_EQ(find("/b"), -1);
    EXPECT_EQ(find("/c"), 0);
    std::string damage;
    // The text is longer than 104 bytes, so a header fits, and the failure comes from the magic at
    // entry 0.
    EXPECT_EQ(index("not an image at all, but long enough to hold one header of 104 bytes "
                    "and so its magic words are looked at.",
                    &damage),
              -1);
    EXPECT_EQ(damage, "entry 0 at 00000000: head magic is not QeLh\n");
    // With entry 0 damaged, nothing is kept.
    EXPECT_EQ(qel_image_count(img.get()), 0);
    EXPECT_EQ(find("/c"), -1);
    ASSERT_EQ(index(image({{"", "c", ""}})), 1); // and the damage goes with a sound image
}

// The full check: each writer guarantee broken once, in an image that is otherwise sound.

std::string sound3()
{
    // The last entry's next is 0, and the image ends at 240 + 104 + 3 = 347.
    return image({{"", "a", "0123456789"}, {"snd", "b", ""}, {"", "c", "ccc"}});
}

// Every problem as qelpack -t prints it, and the headers met.
std::string check(const std::string& bytes, int* problems, int* headers)
{
    // One spare byte, as in Image::index, so an empty image still has a buffer to point at.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[bytes.size() + 1]);
    std::copy(bytes.begin(), bytes.end(), buf.get());
    std::string lines;
    // A lambda with no captures converts to the plain function pointer the C API takes, and the
    // context pointer carries the string that the lines are added to.
    auto found = [](void* context, const qel_report* r) {
        *static_cast<std::string*>(context) += line(*r);
    };
    *problems = qel_image_check(buf.get(), bytes.size(), found, &lines, headers);
    return lines;
}

TEST(Check, SoundImagesPass)
{
    struct {
        std::string bytes;
        int headers;
    } cases[] = {{sound3(), 3}, {image({{"", "only", ""}}), 1}, {many(1023), 1023}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        int problems = -1, headers = -1;
        EXPECT_EQ(check(c.bytes, &problems, &headers), "");
        EXPECT_EQ(problems, 0);
        EXPECT_EQ(headers, c.headers);
    }
    // The callback, context and header count may all be null, and the problem count is still
    // returned.
    EXPECT_EQ(qel_image_check(sound3().data(), sound3().size(), nullptr, nullptr, nullptr), 0);
}

TEST(Check, EveryBrokenGuaranteeIsNamed)
{
    // sound3: "/a" at 0 (10 bytes, next 128), "snd/b" at 128 (0 bytes, next 112), "/c" at 240.
    const std::string s = sound3();
    // sound3's second header, at 128, is printed as 00000080.
    const std::string e1 = "entry 1 at 00000080: ";
    std::string long_name = image({{"", "a", ""}, {"", std::string(30, 'n'), ""}});
    std::string nonzero_fill = s;
    // Byte 127 is fill between the end of "/a"'s data at 114 and the header at 128.
    nonzero_fill[127] = 1;

    // headers shows where the walk stopped: a bad magic at entry 1 leaves only 1 counted, while
    // faults in the header's other fields let the check go on to all three.
    struct {
        const char* what;
        std::string bytes;
        std::string printed;
        int headers;
    } cases[] = {
        {"empty", "", "image is empty\n", 0},
        {"head magic", with(s, 128, "qeLh"), e1 + "head magic is not QeLh\n", 1},
        {"both magics", with(with(s, 128, "QeLf"), 228, "QeLh"),
         e1 + "head magic is not QeLh\n" + e1 + "tail magic is not QeLf\n", 1},
        {"header size", with32(s, 128 + 4, 96), e1 + "header size is 96, not 104\n", 3},
        {"reserved", with(s, 128 + 35, "\x80"), e1 + "reserved bytes are not zero\n", 3},
        {"dir name without NUL", with(s, 128 + 36, std::string(32, 'd')),
         e1 + "directory name has no NUL within 32 bytes\n", 3},
        {"file name after NUL", with(s, 128 + 68 + 2, "x"),
         e1 + "file name is not zero after its NUL\n", 3},
        {"dir name of 30 and more after it",
         with(s, 128 + 36, std::string(30, 'd') + std::string("\0x", 2)),
         e1 + "directory name is 30 characters, over 29\n" + e1 +
             "directory name is not zero after its NUL\n" + e1 +
             "hash is 0057A4B2, the path gives 000004B6\n",
         3},
        {"name of 30", long_name, "entry 1 at 00000070: file name is 30 characters, over 29\n", 2},
        {"hash", with32(s, 128 + 16, 0x12345678),
         e1 + "hash is 12345678, the path gives 0057A4B2\n", 3},
        {"fill", nonzero_fill, "entry 0 at 00000000: fill is not zero\n", 3},
        {"next too far",
         with32(image({{"", "a", "0123456789"}, {"", "c", ""}}).insert(128, 16, '\0'), 12, 144),
         "entry 0 at 00000000: next is 144, not 128\n", 2},
        {"next unrounded",
         with32(image({{"", "a", "0123456789"}, {"", "c", ""}}).erase(114, 14), 12, 114),
         "entry 0 at 00000000: next is 114, not 128\n", 2},
        {"next inside", with32(s, 12, 100), "entry 0 at 00000000: next falls inside the entry\n",
         1},
        {"next outside", with32(s, 128 + 12, 4096),
         e1 + "next is 4096, not 112\n" + e1 + "next leads past the end of the image\n", 2},
        {"next 0 early", with32(s, 128 + 12, 0), e1 + "115 bytes follow the last entry's data\n",
         2},
        {"bytes after the last", s + std::string(3, '\0'),
         "entry 2 at 000000F0: 3 bytes follow the last entry's data\n", 3},
        {"last next not 0", with32(s, 240 + 12, 112),
         "entry 2 at 000000F0: next leads past the end of the image\n", 3},
        {"data past the end", s.substr(0, s.size() - 1),
         "entry 2 at 000000F0: data runs past the end of the image\n", 3},
        {"header past the end", s.substr(0, 200), e1 + "header runs past the end of the image\n",
         1},
        {"1024 entries", many(1024), "entry 1023 at 0001BF90: more than 1023 entries\n", 1024},
    };

    // One fault can give several lines. Writing 30 'd' over "snd" makes the name too long, leaves
    // a byte after its NUL and changes the path, so the stored hash no longer matches. Inserting
    // 16 bytes at 128 or erasing 14 at 114 moves the second header to 144 or 114.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int problems = 0, headers = -1;
        EXPECT_EQ(check(c.bytes, &problems, &headers), c.printed);
        // Each printed line is one problem, so the returned count must equal the number of lines.
        EXPECT_EQ(problems, int(std::count(c.printed.begin(), c.printed.end(), '\n')));
        EXPECT_EQ(headers, c.headers);
    }
}

TEST(Check, LargestNumbersAreSpelledOut)
{
    // The header size becomes 0xFFFFFFFF and the first next becomes 0xFFFFFFF0. Both are printed
    // in full as unsigned decimals.
    std::string bytes =
        with32(with32(image({{"", "a", ""}, {"", "b", ""}}), 4, 0xFFFFFFFFu), 12, 0xFFFFFFF0u);
    int problems = 0, headers = 0;
    EXPECT_EQ(check(bytes, &problems, &headers),
              "entry 0 at 00000000: header size is 4294967295, not 104\n"
              "entry 0 at 00000000: next is 4294967280, not 112\n"
              "entry 0 at 00000000: next leads past the end of the image\n");
}

// A file, mapped.

class Open : public testing::Test {
  protected:
    void SetUp() override
    {
        dir = make_temp_dir();
    }

    void TearDown() override
    {
        std::filesystem::remove_all(dir);
    }

    std::string dir;
};

TEST_F(Open, FindsAndReadsAMappedImage)
{
    write_file(dir + "/root.bin", image({{"", "title.txt", "hello\n"}, {"snd", "x", ""}}));
    // qel_image_open maps and indexes the file; on failure it returns null and sets errno.
    qel_image* img = qel_image_open((dir + "/root.bin").c_str());
    ASSERT_NE(img, nullptr) << strerror(errno);
    EXPECT_EQ(qel_image_count(img), 2);
    // Lookup on a mapped image ignores case too.
    int i = qel_image_find(img, "/TITLE.TXT");
    ASSERT_EQ(i, 0);
    uint32_t size = 0;
    const char* data = static_cast<const char*>(qel_image_data(img, i, &size));
    EXPECT_EQ(std::string(data, size), "hello\n");
    EXPECT_EQ(qel_image_find(img, "snd/x"), 1);
    // qel_image_close releases the image, and null is accepted.
    qel_image_close(img);
    qel_image_close(nullptr);
}

TEST_F(Open, RefusedWithTheReasonInErrno)
{
    write_file(dir + "/empty.bin", "");
    // The damaged file's first entry is sound, yet opening refuses the whole file, whereas
    // qel_image_index keeps the entries before the damage.
    write_file(dir + "/damaged.bin", with(image({{"", "a", ""}, {"", "b", ""}}), 112, "XXXX"));

    struct {
        std::string path;
        int error;
    } cases[] = {
        {dir + "/missing.bin", ENOENT},
        {dir, EISDIR},
        {dir + "/empty.bin", EINVAL},
        {dir + "/damaged.bin", EINVAL},
    };

    // A directory gives EISDIR, and an empty or damaged image gives EINVAL, as a null path does
    // below.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        EXPECT_EQ(qel_image_open(c.path.c_str()), nullptr);
        EXPECT_EQ(errno, c.error) << strerror(errno);
    }
    errno = 0;
    EXPECT_EQ(qel_image_open(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// The process-wide image, for programs that read one at a time.

TEST(ProcessWide, IndexCountFindEntry)
{
    std::string bytes = image({{"", "a", "1"}, {"d", "b", "2"}});
    // The process-wide index points into bytes' buffer, as qel_entry(1) == bytes.data() + 112
    // shows.
    ASSERT_EQ(qel_index(bytes.data(), bytes.size()), 2);
    EXPECT_EQ(qel_count(), 2);
    EXPECT_EQ(qel_find("D/B"), 1);
    EXPECT_EQ(qel_find("/b"), -1);
    EXPECT_EQ(qel_entry(1), reinterpret_cast<const uint8_t*>(bytes.data()) + 112);
    // The entry one past the last index is null.
    EXPECT_EQ(qel_entry(qel_count()), nullptr);
    // A damaged second header keeps the first.
    bytes = with(bytes, 112, "QeLx");
    // Indexed again right after the assignment, now with the second header damaged: the call
    // returns -1 and one entry is kept.
    EXPECT_EQ(qel_index(bytes.data(), bytes.size()), -1);
    EXPECT_EQ(qel_count(), 1);
    // A null buffer clears the process-wide index.
    EXPECT_EQ(qel_index(nullptr, 0), -1);
    EXPECT_EQ(qel_count(), 0);
    EXPECT_EQ(qel_find("/a"), -1);
}

TEST(ProcessWide, FstatIsTheSystems)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/f", "12345");
#if defined(_WIN32)
    int fd = _open((dir + "/f").c_str(), 0);
#else
    int fd = open((dir + "/f").c_str(), O_RDONLY);
#endif
    ASSERT_GE(fd, 0);
    struct stat st;
    // qel_fstat reports the real size through an open descriptor and returns -1 for a bad one.
    EXPECT_EQ(qel_fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 5);
#if defined(_WIN32)
    _close(fd);
#else
    close(fd);
#endif
    EXPECT_EQ(qel_fstat(-1, &st), -1);
    std::filesystem::remove_all(dir);
}

} // namespace
