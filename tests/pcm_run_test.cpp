// Command line, WAV loading, tag scan and output writing, in-process.
#include "pcm_platform.h"
#include "scratch_files.h"
#include "sndsquash.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Builds the 4-byte little-endian form of v: byte i holds bits 8i to 8i+7. For example, 44100
// (0xAC44) gives "\x44\xAC\x00\x00".
std::string le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[size_t(i)] = char((v >> (8 * i)) & 0xFF);
    return s;
}

// A 16-bit stereo WAV with `extra` chunk bytes between the format and data chunks; the data
// chunk declares `declared` bytes (default: its real length) and `trailer` follows it.
std::string wav_file(const std::string& data,
                     const std::string& extra = "",
                     int64_t declared = -1,
                     const std::string& trailer = "")
{
    // The 16-byte format body the WAV header declares. The byte rate is 44100 * 4 = 176400 because
    // each stereo frame of two 16-bit values takes 4 bytes.
    std::string fmt = std::string("\x01\x00\x02\x00", 4) + le32(44100) + le32(44100 * 4) +
                      std::string("\x04\x00\x10\x00", 4);
    // Chunks go in the order "WAVE", "fmt " with its size 16, then extra, then "data" with its
    // declared size. With no extra, the data tag sits at offset 36, its size field at 40 and the
    // samples at 44. The uint32_t cast keeps only 32 bits, so declared values such as 0x80000000
    // or 0xFFFFFFFF reach the file as given.
    std::string body = "WAVEfmt " + le32(16) + fmt + extra + "data" +
                       le32(uint32_t(declared < 0 ? int64_t(data.size()) : declared)) + data +
                       trailer;
    // The RIFF size counts everything after its own field, which is the file size less 8. For
    // example, 3000 data bytes give a 3036-byte body and a 3044-byte file, the figure the strict
    // tests quote.
    return "RIFF" + le32(uint32_t(body.size())) + body;
}

// Deterministic 16-bit values with some swing, so that every stage has work to do.
std::string samples_bytes(size_t bytes)
{
    // The same seed gives the same bytes on every call, so runs that are compared with each other
    // get equal input.
    std::string s(bytes, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < bytes; ++i) {
        // A linear congruential step: arithmetic on uint32_t wraps modulo 2^32. Only the top byte
        // is kept, because the low bits of such a generator repeat after a short period.
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 24);
    }
    return s;
}

std::string list_chunk(size_t body_bytes)
{
    // The chunk takes 8 header bytes plus body_bytes. list_chunk(30) therefore moves the data size
    // field from offset 40 to 78, as the tag-scan table expects.
    return "LIST" + le32(uint32_t(body_bytes)) + std::string(body_bytes, 'i');
}

// Hidden files left in dir, one a line: names that begin with a dot and do not end in ".pcm".
std::string hidden_files(const std::string& dir)
{
    // Returns the names, or a message that starts with a letter when the folder cannot be opened.
    // The batch watcher relies on that first character not being a dot.
    std::string names;
    DIR* d = opendir(dir.c_str());
    if (!d) return "cannot list " + dir;
    while (const dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // Outputs may themselves start with a dot, as ".wav.pcm" does in the naming test. The
        // ".pcm" ending keeps such finished outputs from being counted as leftovers.
        bool pcm_name = name.size() >= 4 && name.compare(name.size() - 4, 4, ".pcm") == 0;
        // readdir never yields an empty name, so name[0] is always readable.
        if (name[0] == '.' && name != "." && name != ".." && !pcm_name) names += name + "\n";
    }
    closedir(d);
    return names;
}

bool exists(const std::string& path)
{
    struct stat st;
    // Uses lstat rather than stat, so a dangling symbolic link still counts as something standing
    // at the path.
    return lstat(path.c_str(), &st) == 0;
}

// "-Dの範囲は0～1です。\n" and its siblings, as the bytes the program writes.
std::string range_msg(char letter)
{
    // The letter is spliced in after the dash. The tables pass it in upper case even when the
    // option was typed in lower case ("-s9" expects range_msg('S')).
    return std::string("-") + letter +
           "\x82\xCC\x94\xCD\x88\xCD\x82\xCD"
           "0\x81\x60"
           "1\x82\xC5\x82\xB7\x81\x42\n";
}

// "オプション(%s)が異常です。\n"
std::string bad_option_msg(const std::string& arg)
{
    // The offending argument is embedded exactly as typed, including dashes, "=" and anything
    // after it.
    return "\x83\x49\x83\x76\x83\x56\x83\x87\x83\x93(" + arg +
           ")\x82\xAA\x88\xD9\x8F\xED\x82\xC5\x82\xB7\x81\x42\n";
}

// status is sndsquash_main's return value; out and err are everything it wrote to standard output
// and standard error.
struct run_result {
    int status;
    std::string out, err;
};

// args behind the program's name, as a null-ended argv that points into args.
std::vector<char*> command_line(std::vector<std::string>& args)
{
    // Mutates the caller's vector: the program name is inserted first. The pointers are taken only
    // afterwards, so no insertion can move a string after its pointer is stored.
    args.insert(args.begin(), "sndsquash");
    std::vector<char*> argv;
    // &a[0] is writable and null-terminated in C++11 even for an empty string, so an empty
    // argument arrives as "". args must outlive argv and stay unchanged while argv is used.
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return argv;
}

// Takes args by value, so command_line's insertion of the program name never reaches the caller's
// list. argc therefore counts that name too.
run_result run(std::vector<std::string> args)
{
    std::vector<char*> argv = command_line(args);
    // Both streams are captured before the call and collected after it, so every line the run
    // prints, on either stream, lands in the result.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run_result r;
    r.status = sndsquash_main(int(args.size()), argv.data());
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

// parse_options on a fresh state: its result, with what it wrote to standard error in *err.
int parse(std::vector<std::string> args, std::string* err)
{
    // The options live in the global pcm state, so it is reset first. Otherwise a flag set by one
    // table row would show up in the next.
    pcm_init();
    std::vector<char*> argv = command_line(args);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int result = parse_options(int(args.size()), argv.data());
    // The echo of each argument goes to standard output. It is captured only to keep it off the
    // test log, and then dropped.
    testing::internal::GetCapturedStdout();
    *err = testing::internal::GetCapturedStderr();
    return result;
}

std::string joined(const std::vector<std::string>& args)
{
    // Each argument is followed by a space, trailing one included. The result serves only as a
    // SCOPED_TRACE label.
    std::string s;
    for (const std::string& a : args)
        s += a + " ";
    return s;
}

// Each test gets its own fresh temporary folder and a reset global state.
class Run : public testing::Test {
  protected:
    void SetUp() override
    {
        // pcm_init runs before the folder is made and again in TearDown, so nothing a test leaves
        // in pcm (names, buffers, flags) reaches the next test.
        pcm_init();
        dir = make_temp_dir();
    }

    void TearDown() override
    {
        pcm_init();
        // The folder is quoted with single quotes for the shell. This works as long as
        // make_temp_dir returns a path without one.
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    std::string dir;
};

// find_data_chunk returns a pointer to the data chunk's size field, or null. While scanning it
// prints each tag it recognises to standard output.
TEST(TagScan, FindsTheSizeFieldWithinSixtyFourSkippedBytes)
{
    const std::string samples(8, '\x10');

    struct {
        const char* name;
        std::string file;
        // A byte offset from the start of the file; -1 when the scan refuses, since a null result
        // is mapped to -1 below.
        long size_field; // offset, or -1 for refused
        // The exact standard output of the scan: each tag it got past, quoted and followed by a
        // space.
        const char* announced;
    } cases[] = {
        {"canonical", wav_file(samples), 40, "'RIFF' 'WAVE' 'fmt ' 'data' "},
        // 24 + 8 + 30 = 62 skipped bytes; 31 makes 63, 32 makes 64 and runs out.
        {"LIST of 30", wav_file(samples, list_chunk(30)), 78, "'RIFF' 'WAVE' 'fmt ' 'data' "},
        {"LIST of 31", wav_file(samples, list_chunk(31)), 79, "'RIFF' 'WAVE' 'fmt ' 'data' "},
        {"LIST of 32", wav_file(samples, list_chunk(32)), -1, "'RIFF' 'WAVE' 'fmt ' "},
        {"LIST of 100", wav_file(samples, list_chunk(100)), -1, "'RIFF' 'WAVE' 'fmt ' "},
        {"no RIFF", std::string(200, 'x'), -1, ""},
        {"text", "hello", -1, ""},
        {"three bytes", "RIF", -1, ""},
        {"tag only", "RIFF", -1, "'RIFF' "},
        {"ends after data tag", wav_file(samples).substr(0, 40), -1,
         "'RIFF' 'WAVE' 'fmt ' 'data' "},
        {"ends inside size", wav_file(samples).substr(0, 43), -1, "'RIFF' 'WAVE' 'fmt ' 'data' "},
        {"bare size field", wav_file("").substr(0, 44), 40, "'RIFF' 'WAVE' 'fmt ' 'data' "},
        {"tags back to back", std::string("RIFFWAVEfmt data\x04\x00\x00\x00", 20), 16,
         "'RIFF' 'WAVE' 'fmt ' 'data' "},
    };

    // Reading the rows together shows the rules. "ends inside size" (43 bytes) is refused while
    // "bare size field" (44 bytes) passes, so all four size bytes must be present. "tags back to
    // back" yields offset 16, so no chunk sizes are needed between the four tags.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An exact-size heap copy, so that a read past the end is caught by the sanitizer.
        std::vector<uint8_t> bytes(c.file.begin(), c.file.end());
        testing::internal::CaptureStdout();
        const uint8_t* found = find_data_chunk(bytes.data(), bytes.size());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.announced);
        // Converts the returned pointer to an offset so that it can be compared with size_field;
        // null becomes -1.
        EXPECT_EQ(found ? found - bytes.data() : -1, c.size_field);
    }
}

TEST(Options, FlagsInputAndErrors)
{
    struct {
        std::vector<std::string> args;
        int result;
        int dc, norm, trim;
        const char* input;
        std::string err;
        // Defaults let most rows leave out the three trailing fields. Aggregate initialisation
        // with default member initialisers needs C++14.
        bool quiet = false, strict = false;
        const char* output = "";
    } cases[] = {
        {{"-N0", "a.wav"}, -1, 1, 0, 1, "a.wav", ""},
        {{"-D0", "-n0", "-s0"}, -1, 0, 0, 0, "", ""},
        {{"-d1", "-N1", "-S1"}, -1, 1, 1, 1, "", ""},
        {{"-Dx"}, -1, 0, 1, 1, "", ""}, // no digits reads as 0
        {{"-S"}, -1, 1, 1, 0, "", ""},
        {{"-N 1"}, -1, 1, 1, 1, "", ""}, // leading space and sign, as a number is read
        {{"-D+0"}, -1, 0, 1, 1, "", ""},
        {{"-D1x"}, -1, 1, 1, 1, "", ""},
        {{"a.wav", "b.wav"}, -1, 1, 1, 1, "b.wav", ""},
        {{"-D2"}, 1, 1, 1, 1, "", range_msg('D')},
        {{"-N-1"}, 1, 1, 1, 1, "", range_msg('N')},
        {{"-s9"}, 1, 1, 1, 1, "", range_msg('S')},
        {{"-D99999999999999999999"}, 1, 1, 1, 1, "", range_msg('D')},
        {{"-D-99999999999999999999"}, 1, 1, 1, 1, "", range_msg('D')},
        {{"-"}, 1, 1, 1, 1, "", bad_option_msg("-")},
        {{"-x", "a.wav"}, 1, 1, 1, 1, "", bad_option_msg("-x")},
        {{"--D0"}, 1, 1, 1, 1, "", bad_option_msg("--D0")},
        // The first ending option wins; later arguments are not read.
        {{"-D0", "-N5", "-Zz"}, 1, 0, 1, 1, "", range_msg('N')},
        // Long options, in the same loop.
        {{"-q", "a.wav"}, -1, 1, 1, 1, "a.wav", "", true},
        {{"--strict", "-N0", "--quiet"}, -1, 1, 0, 1, "", "", true, true},
        {{"--output=o.pcm", "a.wav"}, -1, 1, 1, 1, "a.wav", "", false, false, "o.pcm"},
        {{"--output", "o.pcm", "a.wav"}, -1, 1, 1, 1, "a.wav", "", false, false, "o.pcm"},
        {{"--output", "x", "--output=y"}, -1, 1, 1, 1, "", "", false, false, "y"},
        // The value is taken whatever it looks like, and is not quiet.
        {{"--output", "-q", "a.wav"}, -1, 1, 1, 1, "a.wav", "", false, false, "-q"},
        {{"--output=--strict"}, -1, 1, 1, 1, "", "", false, false, "--strict"},
        {{"-x", "-q"}, 1, 1, 1, 1, "", bad_option_msg("-x"), true}, // quiet wherever it stands
        {{"a.wav", "--output"},
         1,
         1,
         1,
         1,
         "a.wav",
         "sndsquash: option '--output' needs a value\n"},
        {{"--output="}, 1, 1, 1, 1, "", "sndsquash: option '--output' needs a value\n"},
        {{"--quiet=1"}, 1, 1, 1, 1, "", bad_option_msg("--quiet=1")},
        {{"--strict=yes"}, 1, 1, 1, 1, "", bad_option_msg("--strict=yes")},
        {{"--help=me"}, 1, 1, 1, 1, "", bad_option_msg("--help=me")},
        {{"--out=x"}, 1, 1, 1, 1, "", bad_option_msg("--out=x")}, // no abbreviations
        {{"--outputs"}, 1, 1, 1, 1, "", bad_option_msg("--outputs")},
        {{"--"}, 1, 1, 1, 1, "", bad_option_msg("--")},
        {{"-qq"}, 1, 1, 1, 1, "", bad_option_msg("-qq")},
        {{"-Q"}, 1, 1, 1, 1, "", bad_option_msg("-Q")},
    };

    // Each row runs on a freshly reset state through parse. Every field is then read back from the
    // global pcm.options, including rows that fail, which shows what was set before the failing
    // argument.
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        std::string err;
        EXPECT_EQ(parse(c.args, &err), c.result);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(pcm.options.dc_flag, c.dc);
        EXPECT_EQ(pcm.options.norm_flag, c.norm);
        EXPECT_EQ(pcm.options.trim_flag, c.trim);
        EXPECT_EQ(pcm.options.in_name, c.input);
        EXPECT_EQ(pcm.options.quiet, c.quiet);
        EXPECT_EQ(pcm.options.strict, c.strict);
        EXPECT_EQ(pcm.options.out_option, c.output);
    }
    // Resets once more so that the last row's options do not leak into later tests.
    pcm_init();
}

// Default parsing gives CODEC_EXACT, search 0, low nibble first, no preview and no decode. A later
// --decoder or --nibbles overrides an earlier one. A bare --search means level 5.
TEST(Options, DecoderSearchNibblesPreviewDecodeAndRate)
{
    struct {
        std::vector<std::string> args;
        int result;
        codec_kind kind;
        int search;
        bool high_first, preview;
        std::string preview_option;
        bool decode;
        // Compared after pcm_rate_whole, which rounds to the nearest Hz. For example, 1000000/132
        // = 7575.76 gives 7576, and 8000000/1024 = 7812.5 gives 7813.
        int rate; // in whole Hz; 0 when not given
        std::string err;
    } cases[] = {
        {{"a.wav"}, -1, CODEC_EXACT, 0, false, false, "", false, 0, ""},
        {{"--decoder=chip", "--decoder=soft"}, -1, CODEC_SOFT, 0, false, false, "", false, 0, ""},
        {{"--decoder", "chip", "--nibbles", "high"}, -1, CODEC_CHIP, 0, true, false, "", false, 0,
         ""},
        {{"--nibbles=high", "--nibbles=low"}, -1, CODEC_EXACT, 0, false, false, "", false, 0, ""},
        {{"--search"}, -1, CODEC_EXACT, 5, false, false, "", false, 0, ""},
        {{"--search=0"}, -1, CODEC_EXACT, 0, false, false, "", false, 0, ""},
        {{"--search=9", "-q"}, -1, CODEC_EXACT, 9, false, false, "", false, 0, ""},
        {{"--preview"}, -1, CODEC_EXACT, 0, false, true, "", false, 0, ""},
        {{"--preview=p.wav"}, -1, CODEC_EXACT, 0, false, true, "p.wav", false, 0, ""},
        {{"--decode", "--rate", "8000"}, -1, CODEC_EXACT, 0, false, false, "", true, 8000, ""},
        {{"--decode", "--rate=1000000"}, -1, CODEC_EXACT, 0, false, false, "", true, 1000000, ""},
        {{"--decoder=x"}, 1, CODEC_EXACT, 0, false, false, "", false, 0,
         "sndsquash: option '--decoder' takes exact, chip or soft, not 'x'\n"},
        {{"--decoder=CHIP"}, 1, CODEC_EXACT, 0, false, false, "", false, 0,
         "sndsquash: option '--decoder' takes exact, chip or soft, not 'CHIP'\n"},
        {{"--decoder"}, 1, CODEC_EXACT, 0, false, false, "", false, 0,
         "sndsquash: option '--decoder' needs a value\n"},
        {{"--nibbles="}, 1, CODEC_EXACT, 0, false, false, "", false, 0,
         "sndsquash: option '--nibbles' needs a value\n"},
        {{"--nibbles=mid"}, 1, CODEC_EXACT, 0, false, false, "", false, 0,
         "sndsquash: option '--nibbles' takes low or high, not 'mid'\n"},
        {{"--search=10"}, 1, CODEC_EXACT, 0, false, false, "", false, 0,
         "sndsquash: option '--search' takes a level from 0 to 9, not '10'\n"},
        {{"--search=-1"}, 1, CODEC_EXACT, 0, false, false, "", false, 0,
         "sndsquash: option '--search' takes a level from 0 to 9, not '-1'\n"},
        {{"--search="}, 1, CODEC_EXACT, 0, false, false, "", false, 0,
         "sndsquash: option '--search' takes a level from 0 to 9, not ''\n"},
        {{"--search=5x"}, 1, CODEC_EXACT, 0, false, false, "", false, 0,
         "sndsquash: option '--search' takes a level from 0 to 9, not '5x'\n"},
        {{"--preview="}, 1, CODEC_EXACT, 0, false, false, "", false, 0,
         "sndsquash: option '--preview' needs a file name after '='\n"},
        {{"--decode", "--rate=0"}, 1, CODEC_EXACT, 0, false, false, "", true, 0,
         "sndsquash: option '--rate' takes a rate above 0 Hz, not '0'\n"},
        {{"--decode", "--rate= 8000"}, 1, CODEC_EXACT, 0, false, false, "", true, 0,
         "sndsquash: option '--rate' takes a rate in Hz (8000, 7575.76) or a clock and divider "
         "(1000000/132), not ' 8000'\n"},
        {{"--decode", "--rate=99999999999999999999"}, 1, CODEC_EXACT, 0, false, false, "", true, 0,
         "sndsquash: option '--rate' takes numbers of up to 19 digits, not "
         "'99999999999999999999'\n"},
        // Encoding takes it too, in the same forms; a WAV header gets the nearest whole Hz.
        {{"--rate=8000", "a.wav"}, -1, CODEC_EXACT, 0, false, false, "", false, 8000, ""},
        {{"--rate", "1000000/132", "a.wav"}, -1, CODEC_EXACT, 0, false, false, "", false, 7576, ""},
        {{"--decode", "--rate=8000000/1024"}, -1, CODEC_EXACT, 0, false, false, "", true, 7813, ""},
        {{"--rate=44100/0", "a.wav"}, 1, CODEC_EXACT, 0, false, false, "", false, 0,
         "sndsquash: option '--rate' takes a divider above 0, not '44100/0'\n"},
        {{"--preview", "--decode"}, 1, CODEC_EXACT, 0, false, true, "", true, 0,
         "sndsquash: option '--preview' does not go with --decode\n"},
        {{"--decode", "--search=3"}, 1, CODEC_EXACT, 3, false, false, "", true, 0,
         "sndsquash: option '--search' does not go with --decode\n"},
        {{"--decode=yes"}, 1, CODEC_EXACT, 0, false, false, "", false, 0,
         bad_option_msg("--decode=yes")},
        {{"--decoders=chip"}, 1, CODEC_EXACT, 0, false, false, "", false, 0,
         bad_option_msg("--decoders=chip")},
    };

    // Shares the parse helper and its per-row reset with the other option tables. Fields set
    // before an error are still checked, so "--decode --search=3" must keep decode true and search
    // 3.
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        std::string err;
        EXPECT_EQ(parse(c.args, &err), c.result);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(pcm.options.codec.kind, c.kind);
        EXPECT_EQ(pcm.options.codec.search, c.search);
        EXPECT_EQ(pcm.options.codec.high_first, c.high_first);
        EXPECT_EQ(pcm.options.preview, c.preview);
        EXPECT_EQ(pcm.options.preview_option, c.preview_option);
        EXPECT_EQ(pcm.options.decode, c.decode);
        // A zero numerator means no --rate was given. That row expects 0, so pcm_rate_whole is
        // only called on a rate that was set.
        EXPECT_EQ(pcm.options.rate.num ? int(pcm_rate_whole(pcm.options.rate)) : 0, c.rate);
    }
    // Leaves the global options at their defaults for the tests that follow.
    pcm_init();
}

// jobs stays 0 when not given, and out_dir stays empty. inputs counts every bare argument, unlike
// in_name, which holds only the last.
TEST(Options, BatchJobsAndOutputFolder)
{
    // The shared tail of the error for options that name a single file, which --batch refuses.
    const std::string one_file = "names one file, and --batch writes one for every input "
                                 "(use --output-dir=DIR)\n";
    struct {
        std::vector<std::string> args;
        int result;
        bool batch;
        int jobs;
        std::string out_dir;
        size_t inputs;
        std::string err;
    } cases[] = {
        {{"--batch", "a.wav", "b.wav"}, -1, true, 0, "", 2, ""},
        {{"--batch", "-j", "3", "a.wav"}, -1, true, 3, "", 1, ""},
        {{"-j4", "--batch", "a.wav"}, -1, true, 4, "", 1, ""},
        {{"--batch", "--jobs=64", "--output-dir=o/p", "a.wav"}, -1, true, 64, "o/p", 1, ""},
        {{"--batch", "--jobs", "2", "--output-dir", "o", "a.wav"}, -1, true, 2, "o", 1, ""},
        {{"--batch", "--jobs=512", "a.wav"}, -1, true, 512, "", 1, ""},
        {{"--batch", "-j0"}, 1, true, 0, "", 0,
         "sndsquash: option '--jobs' takes a number from 1 up, not '0'\n"},
        {{"--batch", "-j", "99999999999999999999"}, 1, true, 0, "", 0,
         "sndsquash: option '--jobs' takes a number from 1 up, not '99999999999999999999'\n"},
        {{"--batch", "-j", "two"}, 1, true, 0, "", 0,
         "sndsquash: option '--jobs' takes a number from 1 up, not 'two'\n"},
        {{"--batch", "-j"}, 1, true, 0, "", 0, "sndsquash: option '-j' needs a value\n"},
        {{"--batch", "--output-dir="}, 1, true, 0, "", 0,
         "sndsquash: option '--output-dir' needs a value\n"},
        {{"-j", "2", "a.wav"}, 1, false, 2, "", 1,
         "sndsquash: option '--jobs' is for --batch only\n"},
        {{"--output-dir=o", "a.wav"}, 1, false, 0, "o", 1,
         "sndsquash: option '--output-dir' is for --batch only\n"},
        {{"--batch", "--output", "x.pcm", "a.wav"}, 1, true, 0, "", 1,
         "sndsquash: option '--output' " + one_file},
        {{"--batch", "--preview=p.wav", "a.wav"}, 1, true, 0, "", 1,
         "sndsquash: option '--preview=FILE' " + one_file},
        {{"--batch=1"}, 1, false, 0, "", 0, bad_option_msg("--batch=1")},
        {{"-J2"}, 1, false, 0, "", 0, bad_option_msg("-J2")},
    };
    // A "needs a value" error names the option as it was typed ('-j'), while a bad number always
    // names '--jobs'. --jobs and --output-dir are refused without --batch even when their values
    // are valid.
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        std::string err;
        EXPECT_EQ(parse(c.args, &err), c.result);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(pcm.options.batch, c.batch);
        EXPECT_EQ(pcm.options.jobs, c.jobs);
        EXPECT_EQ(pcm.options.out_dir, c.out_dir);
        EXPECT_EQ(pcm.options.inputs.size(), c.inputs);
    }
    // Resets once more so that the batch flags set by the last row do not reach later tests.
    pcm_init();
}

// Each argument is echoed as argv[i]='...' just before it is parsed. Parsing stops at "-D7", so
// "never.wav" is neither echoed nor opened.
TEST(Options, EchoEveryArgumentBeforeReadingIt)
{
    pcm_init();
    run_result r = run({"-N0", "", "-D7", "never.wav"});
    EXPECT_EQ(r.status, 1);
    // The empty second argument is echoed as '' and does not stop parsing.
    EXPECT_EQ(r.out, "argv[1]='-N0'\nargv[2]=''\nargv[3]='-D7'\n");
    EXPECT_EQ(r.err, range_msg('D'));

    // --output's value is an argument of its own; -q hides the echo of those before it too.
    for (auto c : {std::make_pair(std::vector<std::string>{"--output", "o.pcm", "-D7"},
                                  "argv[1]='--output'\nargv[2]='o.pcm'\nargv[3]='-D7'\n"),
                   std::make_pair(std::vector<std::string>{"-N0", "-D7", "-q"}, "")}) {
        SCOPED_TRACE(c.first[0]);
        pcm_init();
        r = run(c.first);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.second);
        EXPECT_EQ(r.err, range_msg('D'));
    }
    pcm_init();
}

// --help wins wherever it stands, ahead of -q, inputs or a bad option after it. The run ends with
// status 0, writes nothing on standard error, and prints the long help on standard output.
TEST(Options, LongHelpAndVersionEndAtOnceOnStandardOutput)
{
    for (std::vector<std::string> args : {std::vector<std::string>{"--help"},
                                          {"-q", "--help"},
                                          {"a.wav", "--help", "-x"},
                                          {"--strict", "a.wav", "b.wav", "--help"}}) {
        SCOPED_TRACE(args[0]);
        pcm_init();
        run_result r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // Anything printed before the usage line, such as argument echoes, is cut off so that only
        // the help text is checked.
        size_t at = r.out.find("Usage: sndsquash [OPTION]... WAVFILE\n\n");
        ASSERT_NE(at, std::string::npos);
        std::string help = r.out.substr(at);
        // Every option is there, and every line fits a terminal.
        for (const char* option : {"-D0, -D1", "-N0, -N1", "-S0, -S1", "-q, --quiet", "--strict",
                                   "--output=FILE", "--decoder=KIND", "--search[=LEVEL]",
                                   "--nibbles=ORDER", "--preview[=FILE]", "--decode", "--rate=HZ",
                                   "-h, -H, -?", "--help", "--version"})
            EXPECT_NE(help.find(std::string("  ") + option + " "), std::string::npos) << option;
        EXPECT_NE(help.find("\nExit status: 0 done, 1 bad option, 2 strict failure, 255 failed.\n"),
                  std::string::npos);
        // end - from is a line's length without its newline. Each line must be under 80 characters
        // so that it fits an 80-column terminal.
        for (size_t from = 0, end; (end = help.find('\n', from)) != std::string::npos;
             from = end + 1)
            EXPECT_LT(end - from, 80u);
    }

    pcm_init();
    // --version comes before --help here and is the one answered, even with -q. The build stamp
    // must have the shape "Mmm dd yyyy hh:mm:ss", with a day below ten padded by a space.
    run_result r = run({"-q", "--version", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("sndsquash 1\\.1\\.0 \\(built [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} "
                          "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\)\n")))
        << r.out;
    pcm_init();
}

// A second input under --strict ends the run with status 2 before any file is opened. That holds
// whichever side of the inputs --strict stands on. Each extra input gets its own line naming the
// first one.
TEST(Options, StrictRefusesASecondInputBeforeOpeningAny)
{
    const std::string twice =
        "sndsquash: 'b.wav': more than one input named ('a.wav' is also named)\n";

    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--strict", "a.wav", "b.wav"}, twice},
        {{"a.wav", "b.wav", "--strict"}, twice},
        {{"-q", "a.wav", "--strict", "b.wav", "c.wav"},
         twice + "sndsquash: 'c.wav': more than one input named ('a.wav' is also named)\n"},
        // An empty argument is an input too; alone it shows the usage, as it always has.
        {{"--strict", "a.wav", ""},
         "sndsquash: '': more than one input named ('a.wav' is also named)\n"},
    };

    for (const auto& c : cases) {
        // The trace shows the first two arguments, which is enough to tell the rows apart.
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        pcm_init();
        run_result r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        // No "file open" line shows that the refusal comes before any input is opened.
        EXPECT_EQ(r.out.find("file open"), std::string::npos);
    }
    pcm_init();
}

TEST(Options, HelpAndNoInputShowTheUsage)
{
    // With no input, or with -h, -H or -?, the run shows the banner and usage on standard error
    // and ends with status 0. "-h -x" shows that -h stops parsing before the bad option.
    for (std::vector<std::string> args :
         {std::vector<std::string>{}, {"-h"}, {"-H"}, {"-?"}, {"-D0"}, {"-h", "-x"}}) {
        SCOPED_TRACE(args.empty() ? "no arguments" : args[0]);
        pcm_init();
        run_result r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err.rfind("SNDSQUASH WAV to ADPCM Sound converter by Noru. ", 0), 0u);
        EXPECT_NE(r.err.find("\nUsage: SNDSQUASH [Option] [WAV file]\n Option:non\n"),
                  std::string::npos);
        EXPECT_EQ(r.out.find("file open"), std::string::npos);
    }
    pcm_init();
}

// printed is what follows the file-open line. status is the run's result: -1 for a file that
// cannot be read as a WAV, and 0 for a size mismatch, which is only warned about.
TEST_F(Run, InputsThatAreRefused)
{
    const std::string samples(3000, '\x20');
    const std::string wav = wav_file(samples);

    struct {
        const char* name;
        std::string file;
        std::string printed; // after "file open:'...'\n"
        int status;
    } cases[] = {
        {"empty", "", "malloc error:0kb\n", -1},
        {"text", "just some text\n", "file is not WAV !!\n", -1},
        // A chunk size past the end leaves the tag scan, and its budget, to decide.
        {"LIST of 100 claiming more",
         wav_file(samples, "LIST" + le32(0x10000) + std::string(100, 'i')),
         "'RIFF' 'WAVE' 'fmt ' file is not WAV !!\n", -1},
        {"cut in the size field", wav.substr(0, 42),
         "'RIFF' 'WAVE' 'fmt ' 'data' file is not WAV !!\n", -1},
        // Declared sizes the file cannot hold: the file is left alone.
        {"size equals the file", wav_file(samples, "", int64_t(wav.size())),
         "'RIFF' 'WAVE' 'fmt ' 'data' WAV file data size mismatch !!\ndone\n", 0},
        {"size beyond the file", wav_file(samples, "", 0x7FFFFFFF),
         "'RIFF' 'WAVE' 'fmt ' 'data' WAV file data size mismatch !!\ndone\n", 0},
        {"negative size", wav_file(samples, "", 0x80000000u),
         "'RIFF' 'WAVE' 'fmt ' 'data' WAV file data size mismatch !!\ndone\n", 0},
        {"size -1", wav_file(samples, "", 0xFFFFFFFFu),
         "'RIFF' 'WAVE' 'fmt ' 'data' WAV file data size mismatch !!\ndone\n", 0},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row reuses the same in.wav. No output may appear for any row, and the input buffer
        // must be released on each path, errors included.
        pcm_init();
        std::string in = dir + "/in.wav";
        write_file(in, c.file);
        run_result r = run({in});
        EXPECT_EQ(r.out, "argv[1]='" + in + "'\nfile open:'" + in + "'\n" + c.printed);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, "");
        // In all these rows, including the mismatch rows that end in "done" with status 0, no
        // in.pcm is written.
        EXPECT_FALSE(exists(dir + "/in.pcm"));
        EXPECT_EQ(pcm.in.piece, nullptr);
    }
}

// In a batch an input's refusal is its failure's reason in the summary, not a line of its own
// printed out of turn.
TEST_F(Run, BatchGivesARateTheInputCannotReachAsItsReason)
{
    std::string in = dir + "/a.wav";
    write_file(in, wav_file(samples_bytes(4000)));
    run_result r = run({"--batch", "-q", "-j", "1", "--rate=100", in});
    EXPECT_EQ(r.err, "sndsquash: '" + in + "' failed: option '--rate' for '" + in +
                         "' takes 44100 Hz to 172.27 ... 1000000 Hz (1/256 to 256 times), not "
                         "100 Hz\n");
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(exists(dir + "/a.pcm"));
}

// The codes of a .pcm as the chosen player plays them; an empty one is an empty WAV, and a name
// whose WAV would be the input itself is refused before anything is written.
TEST_F(Run, DecodeWritesWhatThePlayerPlays)
{
    // Five bytes hold ten 4-bit codes, so each decoder gives ten values. The nibble order decides
    // which half of each byte is played first.
    const std::string codes("\x07\x7F\x98\x00\xFF", 5);
    write_file(dir + "/c.pcm", codes);
    write_file(dir + "/e.pcm", "");
    write_file(dir + "/w.wav", "old");
    for (codec_kind kind : {CODEC_EXACT, CODEC_CHIP, CODEC_SOFT}) {
        for (bool high : {false, true}) {
            SCOPED_TRACE(testing::Message() << kind << (high ? " high" : " low"));
            // Indexed by the codec_kind value, so the order here must follow the enum's order for
            // the option named to match the kind decoded below.
            static const char* const names[3] = {"exact", "chip", "soft"};
            pcm_init();
            run_result r = run({"-q", "--decode", std::string("--decoder=") + names[kind],
                                high ? "--nibbles=high" : "--nibbles=low", dir + "/c.pcm"});
            EXPECT_EQ(r.status, 0) << r.err;
            int16_t played[10];
            codec_decode_bytes(kind, high, reinterpret_cast<const uint8_t*>(codes.data()), 5,
                               played);
            // The empty case shows a 44-byte header; ten 2-byte values add 20 bytes, filling the
            // 64.
            uint8_t wav[64];
            // 22050 Hz is what the run must write when no --rate is given, because the expected
            // bytes are built at that rate.
            size_t len = wav16_write(played, 10, 22050, wav);
            EXPECT_EQ(read_file(dir + "/c.wav"), std::string(wav, wav + len));
        }
    }

    pcm_init();
    run_result r = run({"-q", "--decode", "--rate=8000", dir + "/e.pcm"});
    EXPECT_EQ(r.status, 0) << r.err;
    uint8_t empty[44];
    wav16_write(nullptr, 0, 8000, empty);
    EXPECT_EQ(read_file(dir + "/e.wav"), std::string(empty, empty + 44));

    pcm_init();
    // Decoding w.wav would name its output w.wav, which is the input itself. The run returns -1,
    // the file keeps "old" and no hidden file is left.
    r = run({"-q", "--decode", dir + "/w.wav"});
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.err, "sndsquash: cannot write '" + dir +
                         "/w.wav': it is the same file as the input '" + dir + "/w.wav'\n");
    EXPECT_EQ(read_file(dir + "/w.wav"), "old");
    EXPECT_EQ(hidden_files(dir), "");
}

// A preview named another way to the output would replace the codes: refused before reading
// when the output is there already, and after writing it when the run makes it.
TEST_F(Run, PreviewThatIsTheOutputIsRefused)
{
    // "/./o.pcm" names the same file as out through a different string, so only a check on the
    // file itself, not on the text, can catch it.
    const std::string in = dir + "/in.wav", out = dir + "/o.pcm", preview = dir + "/./o.pcm";
    write_file(in, wav_file(samples_bytes(4000)));
    // The first run makes the reference codes that the refused runs must leave untouched.
    ASSERT_EQ(run({"-q", "--output=" + out, in}).status, 0);
    const std::string codes = read_file(out);
    ASSERT_FALSE(codes.empty());

    for (bool there_before : {true, false}) {
        SCOPED_TRACE(there_before ? "output there before" : "output made by the run");
        // Removing the output makes the second round reach the check only after the codes have
        // been written.
        if (!there_before) unlink(out.c_str());
        pcm_init();
        run_result r = run({"--output=" + out, "--preview=" + preview, in});
        EXPECT_EQ(r.status, -1);
        // Nothing converted when it is known before; else the codes are written first.
        EXPECT_EQ(r.out.find("PCM to ADPCM ENCODE") != std::string::npos, !there_before);
        EXPECT_EQ(r.err,
                  "sndsquash: cannot write the preview '" + preview + "': it is the output's name\n");
        // Both rounds leave exactly the first run's codes. In the second round they are written
        // anew, and the refused preview must not replace them.
        EXPECT_EQ(read_file(out), codes);
        EXPECT_EQ(hidden_files(dir), "");
    }
}

// Under --strict a declared size that the file cannot hold ends the run with status 2, before any
// output. The old in.pcm keeps its content and no hidden file is left.
TEST_F(Run, StrictRefusesASizeThatDoesNotFitAndKeepsTheOldOutput)
{
    const std::string samples(3000, '\x20');
    const std::string mismatch = "'RIFF' 'WAVE' 'fmt ' 'data' WAV file data size mismatch !!\n";

    struct {
        const char* name;
        std::string file;
        std::string printed; // after "file open:'...'\n"
        std::string err;     // after "sndsquash: 'IN': "
    } cases[] = {
        {"size equals the file", wav_file(samples, "", 3044), mismatch,
         "declared data size 3044 does not fit the file (3044 bytes)\n"},
        {"size beyond the file", wav_file(samples, "", 0x7FFFFFFF), mismatch,
         "declared data size 2147483647 does not fit the file (3044 bytes)\n"},
        {"negative size", wav_file(samples, "", 0x80000000u), mismatch,
         "declared data size 2147483648 does not fit the file (3044 bytes)\n"},
        // Below the file's size but past its end: converted in part without --strict.
        {"size past the end", wav_file(samples, "", 3001), "'RIFF' 'WAVE' 'fmt ' 'data' ",
         "declared data size 3001 runs past the end of the file (3000 bytes follow its size "
         "field)\n"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pcm_init();
        std::string in = dir + "/in.wav";
        write_file(in, c.file);
        // An earlier output at the output's name, which a refused run must not replace.
        write_file(dir + "/in.pcm", "old");
        run_result r = run({"--strict", in});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "argv[1]='--strict'\nargv[2]='" + in + "'\nfile open:'" + in + "'\n" +
                             c.printed); // no "done"
        EXPECT_EQ(r.err, "sndsquash: '" + in + "': " + c.err);
        EXPECT_EQ(read_file(dir + "/in.pcm"), "old");
        EXPECT_EQ(hidden_files(dir), "");
        EXPECT_EQ(pcm.in.piece, nullptr);
    }

    // What fits is converted alike with or without --strict, a chunk after the data too.
    std::string fits = wav_file(samples_bytes(3000), "", -1, list_chunk(50));
    std::string in = dir + "/in.wav";
    write_file(in, fits);
    pcm_init();
    run_result plain = run({in});
    std::string plain_pcm = read_file(dir + "/in.pcm");
    pcm_init();
    run_result strict = run({"--strict", in});
    EXPECT_EQ(strict.status, 0);
    EXPECT_EQ(strict.err, "");
    // substr(7) drops "argv[1]" from the plain run's echo. The strict run echoes one argument
    // more, so its input is argv[2] and the rest of its output must match the plain run exactly.
    EXPECT_EQ(strict.out, "argv[1]='--strict'\nargv[2]" + plain.out.substr(7));
    EXPECT_EQ(read_file(dir + "/in.pcm"), plain_pcm);
}

// -q silences progress but not warnings or errors. Those go to standard output here, and standard
// error stays empty.
TEST_F(Run, QuietPrintsOnlyWarningsAndErrors)
{
    const std::string wav = wav_file(samples_bytes(3000));
    std::string in = dir + "/in.wav", out = dir + "/in.pcm";

    struct {
        const char* name;
        std::string file;
        std::function<void()> setup;
        std::string printed;
        int status;
    } cases[] = {
        {"converts", wav, [] {}, "", 0},
        {"size mismatch", wav_file("ab", "", 100), [] {}, "WAV file data size mismatch !!\n", 0},
        {"not a WAV", "just text", [] {}, "file is not WAV !!\n", -1},
        {"no room for buff_b", wav, [] { pcm_alloc_fail_next = 3; }, "malloc buff_b error\n", -1},
        {"output blocked", wav, [&] { mkdir(out.c_str(), 0755); }, "file open err:'" + out + "'\n",
         -1},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pcm_init();
        write_file(in, c.file);
        c.setup();
        run_result r = run({in, "-q"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.printed);
        EXPECT_EQ(r.err, "");
        // Clears whatever the case left at the output's name. Only one of the two calls matches
        // its type; the other fails and does nothing.
        rmdir(out.c_str());
        unlink(out.c_str());
    }

    // The same bytes as a run that prints.
    write_file(in, wav);
    pcm_init();
    run({in});
    std::string loud = read_file(out);
    pcm_init();
    run({"--quiet", in});
    EXPECT_EQ(read_file(out), loud);
}

// values counts the 16-bit values read from the data, which is half the data bytes taken. With
// every stage off, the output length depends on values alone: (values / 4 + 1026) / 2 bytes. For
// example, 2000 values give (500 + 1026) / 2 = 763.
TEST_F(Run, DataSizeDecidesWhatIsConverted)
{
    struct {
        const char* name;
        std::string file;
        int values; // 16-bit values handed to the downmix
    } cases[] = {
        {"canonical", wav_file(std::string(4000, '\x01')), 2000},
        {"LIST of 30 before data", wav_file(std::string(4000, '\x01'), list_chunk(30)), 2000},
        // Claims 4043 bytes in a file of 4044: cut to the 4000 that are there.
        {"size past the end", wav_file(std::string(4000, '\x01'), "", 4043), 2000},
        {"odd bytes past the end", wav_file(std::string(3999, '\x01'), "", 4000), 1999},
        {"chunk after data", wav_file(std::string(400, '\x01'), "", -1, list_chunk(600)), 200},
        {"empty data", wav_file(""), 0},
        {"a single byte", wav_file("\x05"), 0},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pcm_init();
        std::string in = dir + "/in.wav";
        write_file(in, c.file);
        // Stages off: the output length then follows from the data size alone.
        run_result r = run({"-D0", "-N0", "-S0", in});
        EXPECT_EQ(r.status, 0);
        // The downmix reports its count as "conv_count=N " on a line of its own.
        EXPECT_NE(r.out.find("conv_count=" + std::to_string(c.values) + " \n"), std::string::npos);
        std::string tail = "file open:'" + dir + "/in.pcm'\ndone\n";
        ASSERT_GE(r.out.size(), tail.size());
        // The output open line and "done" must be the last things printed, so writing comes after
        // every conversion line.
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
        EXPECT_EQ(read_file(dir + "/in.pcm").size(), size_t((c.values / 4 + 1026) / 2));
    }
}

// Allocation n is made to fail for n = 1 to 4. The kb figures are whole kilobytes rounded down:
// 3044 / 1024 = 2 for the file buffer and 1211 / 1024 = 1 for the output buffer.
TEST_F(Run, AllocationFailureStopsWithoutWriting)
{
    // File of 3044 bytes, output capacity 3000 / 16 + 1024 = 1211 bytes.
    std::string in = dir + "/in.wav";
    write_file(in, wav_file(std::string(3000, '\x01')));

    struct {
        int fail_next;
        std::string ends_with;
    } cases[] = {
        {1, "file open:'" + in + "'\nmalloc error:2kb\n"},
        {2, "'RIFF' 'WAVE' 'fmt ' 'data' malloc error:1kb\n"},
        {3, "pcmtool.cpp:248\nmalloc buff_b error\n"},
        {4, "pcmtool.cpp:264\nmalloc buff_c error\n"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "allocation " << c.fail_next << " fails");
        pcm_init();
        pcm_alloc_fail_next = c.fail_next;
        run_result r = run({in});
        EXPECT_EQ(r.status, -1);
        ASSERT_GE(r.out.size(), c.ends_with.size());
        EXPECT_EQ(r.out.substr(r.out.size() - c.ends_with.size()), c.ends_with);
        EXPECT_FALSE(exists(dir + "/in.pcm"));
        // Each failure releases the input and output buffers, and no output file is made.
        EXPECT_EQ(pcm.in.piece, nullptr);
        EXPECT_EQ(pcm.result.out, nullptr);
    }
}

// The run's stdout less what only a run prints: arguments, file lines and "done".
std::string conversion_lines(const std::string& out)
{
    std::string kept;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end + 1;
        std::string line = out.substr(at, end - at);
        // rfind(prefix, 0) == 0 tests whether a line starts with the prefix.
        if (line.rfind("argv[", 0) != 0 && line.rfind("file open:", 0) != 0 && line != "done\n")
            kept += line;
        at = end;
    }
    return kept;
}

// pcm_convert_memory must print the same conversion lines and give the same status as a full run
// on the same file, leaving out only the run's own lines. It must hold no buffer afterwards.
TEST_F(Run, MemoryConversionPrintsWhatARunPrints)
{
    const std::string samples = samples_bytes(6000);

    struct {
        const char* name;
        std::string file;
        int status; // of the run; the memory conversion gives -1 where the run does
    } cases[] = {
        {"converts", wav_file(samples), 0},
        {"LIST before data", wav_file(samples, list_chunk(20)), 0},
        {"size past the end", wav_file(samples, "", 6100), 0},
        {"empty", "", -1},
        {"text", "just some text\n", -1},
        {"cut in the size field", wav_file(samples).substr(0, 42), -1},
        {"size beyond the file", wav_file(samples, "", 0x7FFFFFFF), 0},
        {"negative size", wav_file(samples, "", 0x80000000u), 0},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pcm_init();
        std::string in = dir + "/in.wav";
        write_file(in, c.file);
        // The full run's output becomes the reference for the memory conversion below.
        run_result r = run({in});
        EXPECT_EQ(r.status, c.status);
        // Removes the run's output, so that the final check shows the memory conversion writes no
        // file.
        unlink((dir + "/in.pcm").c_str());

        // Twice over, as a fuzzer calls it: each call starts afresh and leaves nothing held.
        for (int round = 0; round < 2; ++round) {
            pcm_init();
            // A fresh exact-size copy each round, so that the conversion reads only bytes of this
            // buffer.
            std::vector<uint8_t> bytes(c.file.begin(), c.file.end());
            testing::internal::CaptureStdout();
            int status = pcm_convert_memory(bytes.data(), bytes.size());
            EXPECT_EQ(testing::internal::GetCapturedStdout(), conversion_lines(r.out));
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(pcm.in.piece, nullptr);
            EXPECT_EQ(pcm.result.out, nullptr);
            EXPECT_EQ(pcm.signal.buff_b, nullptr);
            EXPECT_EQ(pcm.signal.buff_c, nullptr);
        }
        EXPECT_FALSE(exists(dir + "/in.pcm"));
    }
}

// Only a three-letter extension after a dot in the last path component is replaced, in any letter
// case. Dots in folder names, a leading dot, and extensions of other lengths ("x.wave", "ab.c")
// all get ".pcm" appended.
TEST_F(Run, OutputNameReplacesOnlyAThreeLetterExtensionOfTheLastComponent)
{
    ASSERT_EQ(mkdir((dir + "/dd.x").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    // A path well past 256 characters, through folders whose names hold dots.
    std::string long_path;
    for (char c : {'p', 'q', 'r'}) {
        // Three folders of 120 letters plus ".d/" add 3 * 123 = 369 characters to the path.
        long_path += std::string(120, c) + ".d/";
        ASSERT_EQ(mkdir((dir + "/" + long_path).c_str(), 0755), 0);
    }

    struct {
        std::string input, output;
    } cases[] = {
        {"song.wav", "song.pcm"},
        {"SONG.WAV", "SONG.pcm"},
        {"x.wave", "x.wave.pcm"},
        {".wav", ".wav.pcm"},
        {"a.b.wav", "a.b.pcm"},
        {"noext", "noext.pcm"},
        {"ab.c", "ab.c.pcm"},
        {"dd.x/y", "dd.x/y.pcm"},
        {"dd.x/long.wav", "dd.x/long.pcm"},
        {"sub/.wav", "sub/.wav.pcm"}, // the same name whether reached by path or not
        {long_path + "take.wav", long_path + "take.pcm"},
        // A name of 255 bytes, the most a folder entry holds: the hidden file's name is cut.
        {std::string(251, 'n') + ".wav", std::string(251, 'n') + ".pcm"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 40));
        pcm_init();
        pcm.options.in_name = dir + "/" + c.input;
        uint8_t bytes[3] = {1, 2, 3};
        // write_output reads only pcm.result, so the output bytes are put in place directly
        // without running a conversion.
        pcm.result.out = bytes;
        pcm.result.out_len = 3;
        testing::internal::CaptureStdout();
        EXPECT_EQ(write_output(), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "file open:'" + dir + "/" + c.output + "'\n");
        // Cleared once the write is done, so the global state keeps no pointer to this stack array
        // past the loop body.
        pcm.result.out = nullptr;
        EXPECT_EQ(read_file(dir + "/" + c.output), "\x01\x02\x03");
    }
    EXPECT_EQ(hidden_files(dir), "");
}

// written says whether write_output succeeds. type and perms describe what lstat finds at the name
// afterwards; perms 0 means they are not checked.
TEST_F(Run, OutputReplacesWhatStandsAtItsName)
{
    std::string out = dir + "/in.pcm", target = dir + "/target.bin";

    struct {
        const char* name;
        std::function<void()> setup;
        bool written;
        mode_t type, perms; // of what is at the name afterwards
    } cases[] = {
        {"nothing", [] {}, true, S_IFREG, 0},
        // A link is replaced, never written through.
        {"link to a file",
         [&] {
             write_file(target, "keep");
             // A relative link: it resolves to target.bin in the same folder as out.
             symlink("target.bin", out.c_str());
         },
         true, S_IFREG, 0},
        {"dangling link", [&] { symlink("gone.bin", out.c_str()); }, true, S_IFREG, 0},
        {"link to a device", [&] { symlink("/dev/null", out.c_str()); }, true, S_IFREG, 0},
        // A replaced file keeps its permissions.
        {"private file",
         [&] {
             write_file(out, "old");
             chmod(out.c_str(), 0600);
         },
         true, S_IFREG, 0600},
        {"FIFO", [&] { mkfifo(out.c_str(), 0644); }, false, S_IFIFO, 0},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pcm_init();
        // Each case starts with nothing at the output's name and no target, whatever the previous
        // case left there.
        unlink(out.c_str());
        unlink(target.c_str());
        c.setup();
        pcm.options.in_name = dir + "/in.wav";
        uint8_t bytes[3] = {1, 2, 3};
        pcm.result.out = bytes;
        pcm.result.out_len = 3;
        testing::internal::CaptureStdout();
        EXPECT_EQ(write_output(), c.written ? 0 : -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  (c.written ? "file open:'" : "file open err:'") + out + "'\n");
        pcm.result.out = nullptr;
        struct stat st;
        ASSERT_EQ(lstat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.type);
        if (c.perms) {
            EXPECT_EQ(st.st_mode & 0777, c.perms);
        }
        if (c.written) {
            EXPECT_EQ(read_file(out), "\x01\x02\x03");
        }
        // A link's target must still read "keep", which shows the new bytes did not go through the
        // link.
        if (exists(target)) {
            EXPECT_EQ(read_file(target), "keep");
        }
        // No case, whether it succeeds or fails, may leave a hidden file behind.
        EXPECT_EQ(hidden_files(dir), "");
    }
}

// The platform unit's begin refuses, as qelpack's does, what may not be replaced, telling why in
// errno, and leaves no hidden file.
TEST_F(Run, OutputBeginRefusesWhatMayNotBeReplaced)
{
    std::string folder = dir + "/folder", fifo = dir + "/fifo";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);

    // Each refused name gives its own errno: EISDIR for a folder, EEXIST for a FIFO, and ENOENT
    // when the parent folder is missing.
    struct {
        std::string name;
        int err;
    } cases[] = {{folder, EISDIR}, {fifo, EEXIST}, {dir + "/gone/x.pcm", ENOENT}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plat_output o;
        errno = 0;
        EXPECT_EQ(plat_output_begin(&o, c.name.c_str()), -1);
        EXPECT_EQ(errno, c.err);
        // A refused begin leaves fd at -1. discard is still called afterwards, as a caller would
        // after a failed begin.
        EXPECT_EQ(o.fd, -1);
        plat_output_discard(&o);
    }
    EXPECT_EQ(hidden_files(dir), "");
}

// The output must not be the input, whether by the same name, a hard link, a symbolic link in
// either direction, or --output. The run returns -1 after opening the input, before converting,
// and both names keep the WAV's bytes.
TEST_F(Run, OutputThatIsTheInputIsRefusedBeforeConverting)
{
    const std::string wav = wav_file(samples_bytes(4000));

    struct {
        const char* name;
        const char* input;
        const char* output;
        // Each case gets its own subfolder, named after the case, so that links and files from one
        // case never meet another's.
        std::function<void(const std::string&)> setup; // given the folder
        bool by_option = false;                        // the output named with --output
    } cases[] = {
        {"input named .pcm", "y.pcm", "y.pcm",
         [&](const std::string& d) { write_file(d + "/y.pcm", wav); }},
        {"hard link", "a.wav", "a.pcm",
         [&](const std::string& d) {
             write_file(d + "/a.wav", wav);
             link((d + "/a.wav").c_str(), (d + "/a.pcm").c_str());
         }},
        {"output links to the input", "a.wav", "a.pcm",
         [&](const std::string& d) {
             write_file(d + "/a.wav", wav);
             symlink("a.wav", (d + "/a.pcm").c_str());
         }},
        {"input links to the output", "a.wav", "a.pcm",
         [&](const std::string& d) {
             write_file(d + "/a.pcm", wav);
             symlink("a.pcm", (d + "/a.wav").c_str());
         }},
        {"--output names the input", "a.wav", "a.wav",
         [&](const std::string& d) { write_file(d + "/a.wav", wav); }, true},
        {"--output links to the input", "a.wav", "o.pcm",
         [&](const std::string& d) {
             write_file(d + "/a.wav", wav);
             symlink("a.wav", (d + "/o.pcm").c_str());
         },
         true},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pcm_init();
        std::string sub = dir + "/" + c.name;
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        c.setup(sub);
        std::string in = sub + "/" + c.input, out = sub + "/" + c.output;
        std::vector<std::string> args = {in};
        // --output goes before the input, so the last bare argument is still the input.
        if (c.by_option) args.insert(args.begin(), "--output=" + out);
        run_result r = run(args);
        EXPECT_EQ(r.status, -1);
        // The first "file open" line must be the input's and also the last printed line. No output
        // was ever opened.
        EXPECT_EQ(r.out.substr(r.out.find("file open")), "file open:'" + in + "'\n");
        EXPECT_EQ(r.err, "sndsquash: cannot write '" + out +
                             "': it is the same file as the input '" + in + "'\n");
        EXPECT_EQ(read_file(in), wav);
        EXPECT_EQ(read_file(out), wav);
        EXPECT_EQ(hidden_files(sub), "");
    }
}

// Reads the first 1 MiB piece normally, then makes every later read fail. Each view after that
// must still return the bytes asked for, as zeros. The error is reported once on standard error
// and the run is marked as failed.
TEST_F(Run, ReadErrorIsReportedOnceAndReadsAsZeros)
{
    std::string in = dir + "/in.wav";
    // 1,500,000 bytes of samples make the file larger than the 2^20 = 1,048,576-byte first piece,
    // so a second piece must be read from the file.
    write_file(in, wav_file(samples_bytes(1500000)));
    // Set so that the read error names the input.
    pcm.options.in_name = in;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_EQ(pcm_open_file(in.c_str()), 0);
    const uint8_t* at;
    size_t piece = size_t(1) << 20;
    ASSERT_EQ(pcm_input_view(&pcm.in, &at, piece), piece);
    pcm_input_skip(&pcm.in, piece);
    // From here on every read of the input fails.
    int write_only = open(in.c_str(), O_WRONLY);
    ASSERT_EQ(dup2(write_only, pcm.in.fd), pcm.in.fd);
    close(write_only);
    for (int round = 0; round < 2; ++round) {
        // Two rounds show that the second failure neither prints again nor returns fewer bytes.
        ASSERT_EQ(pcm_input_view(&pcm.in, &at, 1000), 1000u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(at), 1000), std::string(1000, '\0'));
        pcm_input_skip(&pcm.in, 1000);
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "sndsquash: cannot read '" + in + "': " + strerror(EBADF) + "\n");
    // The flag lets the run learn of the failure after the zero-filled bytes have been handed on.
    EXPECT_TRUE(pcm.run.read_failed);
}

TEST(Meter, LineAndPace)
{
    // MB here means 10^6 bytes: 12,300,000 bytes in 0.5 s is 24.6 MB/s. With no time elapsed the
    // rate shows as 0.0.
    EXPECT_EQ(pcm_meter_line(12300000, 100900000, 0.5), "sndsquash: 12.3 of 100.9 MB, 24.6 MB/s");
    EXPECT_EQ(pcm_meter_line(0, 0, 0), "sndsquash: 0.0 of 0.0 MB, 0.0 MB/s");
    // The positions are counts of values at 22050 Hz: 551250 / 22050 = 25.0 s and 1323000 / 22050
    // = 60.0 s.
    EXPECT_EQ(pcm_search_meter_line(551250, 1323000, 22050),
              "sndsquash: search 25.0 of 60.0 s of sound");

    // The first draw waits a second from start. A redraw waits a tenth of a second from drawn_at
    // while the line is shown (width above 0). Once the line has been erased (width 0) it may be
    // drawn again at once.
    struct {
        const char* name;
        bool wanted;
        double start, drawn_at;
        size_t width;
        double now;
        bool due;
    } cases[] = {
        {"not on a terminal, or quiet", false, 0, 0, 0, 5, false},
        {"within the first second", true, 10, 0, 0, 10.9, false},
        {"after a second", true, 10, 0, 0, 11.1, true},
        {"drawn a moment ago", true, 10, 11.1, 40, 11.15, false},
        {"drawn over a tenth of a second ago", true, 10, 11.1, 40, 11.25, true},
        {"erased a moment ago", true, 10, 11.1, 0, 11.15, true},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the four fields the rule uses are set for each case.
        pcm_meter m;
        m.wanted = c.wanted;
        m.start = c.start;
        m.drawn_at = c.drawn_at;
        m.width = c.width;
        EXPECT_EQ(pcm_meter_due(m, c.now), c.due);
    }
}

// Drawn between the downmix's pieces and erased once the last is in, so that no line of the
// conversion lands on it.
TEST(Meter, DrawnWhileReadingAndErasedBeforeTheNextLine)
{
    // 3 MiB of samples plus the 44-byte header is 3,145,772 bytes, shown as 3.1 MB. The first
    // piece, 1,048,576 bytes, shows as 1.0 MB.
    std::string file = wav_file(samples_bytes(3 << 20));
    std::vector<uint8_t> bytes(file.begin(), file.end());

    pcm_init();
    testing::internal::CaptureStdout();
    // The run without a meter gives the standard output that the metered run must match exactly.
    pcm_convert_memory(bytes.data(), bytes.size());
    std::string plain = testing::internal::GetCapturedStdout();

    pcm_init();
    pcm.run.meter.wanted = true;
    // Starting the clock ten seconds back lets the first draw come as soon as the first piece is
    // read.
    pcm.run.meter.start = plat_seconds() - 10;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(pcm_convert_memory(bytes.data(), bytes.size()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), plain);
    std::string err = testing::internal::GetCapturedStderr();
    // "\rLINE" once the downmix reads on from the first piece, and again for each later piece that
    // comes a tenth of a second after; each as wide as the widest; then spaces over them.
    std::vector<std::string> parts;
    // Splits standard error at every carriage return. The text starts and ends with one, so the
    // first and last parts are empty, and the part before the last is the blank that erases the
    // line.
    for (size_t from = 0, end;; from = end + 1) {
        end = err.find('\r', from);
        parts.push_back(err.substr(from, end - from));
        if (end == std::string::npos) break;
    }
    ASSERT_GE(parts.size(), 4u) << err;
    EXPECT_EQ(parts.front(), "");
    EXPECT_EQ(parts.back(), "");
    const std::string& blank = parts[parts.size() - 2];
    // The blank is as wide as the lines it covers, so no character of a meter line is left on the
    // terminal.
    EXPECT_EQ(blank, std::string(parts[1].size(), ' '));
    EXPECT_EQ(parts[1].rfind("sndsquash: 1.0 of 3.1 MB, ", 0), 0u) << parts[1];
    for (size_t k = 1; k + 2 < parts.size(); ++k) {
        EXPECT_EQ(parts[k].size(), blank.size());
        EXPECT_NE(parts[k].find(" of 3.1 MB, "), std::string::npos) << parts[k];
        EXPECT_NE(parts[k].find(" MB/s"), std::string::npos) << parts[k];
    }
    // Width 0 shows the meter ended in the erased state.
    EXPECT_EQ(pcm.run.meter.width, 0u);
    pcm_init();
}

// An interrupted run leaves its hidden file behind for no signal it can catch.
TEST(Signals, InterruptionRemovesTheHiddenFile)
{
    // The threadsafe style runs the child as a fresh run of this test binary, so it does not share
    // the parent's threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        SCOPED_TRACE(sig);
        std::string dir = make_temp_dir(), out = dir + "/x.pcm";
        // The old output must come through the interrupted write unchanged.
        write_file(out, "keep");
        EXPECT_EXIT(
            {
                plat_start();
                plat_output o;
                if (plat_output_begin(&o, out.c_str()) != 0 || plat_write(o.fd, "new", 3, -1) != 0)
                    _exit(3);
                raise(sig);
                _exit(4);
            },
            testing::KilledBySignal(sig), "");
        // The signal must kill the process with that same signal, leave the old bytes, and leave
        // no hidden file.
        EXPECT_EQ(read_file(out), "keep");
        EXPECT_EQ(hidden_files(dir), "");
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
}

// A batch writes on several threads at once: an interrupt, on whichever thread it lands, removes
// every hidden file in flight and leaves the outputs already finished.
TEST(Signals, InterruptionRemovesEveryHiddenFileInFlight)
{
    // Forked as it stands, so that the child writes in this test's folder; the threads are the
    // child's own.
    GTEST_FLAG_SET(death_test_style, "fast");
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        SCOPED_TRACE(sig);
        std::string dir = make_temp_dir();
        // t0 already exists, so its writer replaces a file, while t1 to t3 have nothing at their
        // names.
        write_file(dir + "/t0.pcm", "keep");
        EXPECT_EXIT(
            {
                plat_start();
                plat_output done;
                std::string name = dir + "/done.pcm";
                if (plat_output_begin(&done, name.c_str()) != 0 ||
                    plat_write(done.fd, "done", 4, -1) != 0 || plat_output_commit(&done) != 0)
                    _exit(3);
                std::atomic<int> started{0};
                std::vector<std::thread> writers;
                for (int t = 0; t < 4; ++t)
                    writers.emplace_back([&, t] {
                        plat_output o;
                        std::string out = dir + "/t" + std::to_string(t) + ".pcm";
                        if (plat_output_begin(&o, out.c_str()) != 0 ||
                            plat_write(o.fd, "new", 3, -1) != 0)
                            _exit(3);
                        // The main thread sends the signal only once all four writers have a
                        // hidden file open.
                        ++started;
                        for (;;)
                            std::this_thread::sleep_for(std::chrono::seconds(1));
                    });
                while (started < 4)
                    std::this_thread::yield();
                // Sent to the process, so that any thread may take it.
                kill(getpid(), sig);
                for (;;)
                    std::this_thread::sleep_for(std::chrono::seconds(1));
            },
            testing::KilledBySignal(sig), "");
        // done.pcm was committed before the threads began, so it must survive. t0 keeps its old
        // bytes, and t1 to t3 must not appear at all.
        EXPECT_EQ(read_file(dir + "/done.pcm"), "done");
        EXPECT_EQ(read_file(dir + "/t0.pcm"), "keep");
        for (int t = 1; t < 4; ++t)
            EXPECT_FALSE(exists(dir + "/t" + std::to_string(t) + ".pcm"));
        EXPECT_EQ(hidden_files(dir), "");
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
}

// A real batch, ended by SIGTERM as soon as a hidden file shows in its output folder: none is
// left, and every output there is whole, the bytes an uninterrupted batch writes. Should the
// batch end before the watcher sees one, it still must leave nothing hidden.
TEST(Signals, InterruptedBatchLeavesNoHiddenFile)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    std::string dir = make_temp_dir();
    // --preview makes each input write a preview as well as its codes, so more hidden files are in
    // flight at once.
    std::vector<std::string> args = {"--batch", "-q", "-j", "4", "--preview"};
    for (int k = 0; k < 16; ++k) {
        std::string name = dir + "/in" + std::to_string(k) + ".wav";
        // Sixteen inputs of 2 MiB of samples each give the watcher time to see a hidden file
        // before the batch ends.
        write_file(name, wav_file(samples_bytes(size_t(2) << 20)));
        args.push_back(name);
    }
    // Both runs get the same inputs and options and differ only in the output folder. The
    // uninterrupted "whole" run gives the reference bytes.
    std::vector<std::string> whole = args, cut = args;
    whole.push_back("--output-dir=" + dir + "/whole");
    cut.push_back("--output-dir=" + dir + "/cut");
    pcm_init();
    ASSERT_EQ(run(whole).status, 0);
    pcm_init();
    EXPECT_EXIT(
        {
            plat_start();
            std::thread([cut_dir = dir + "/cut"] {
                // hidden_files returns "cannot list ..." while the folder does not yet exist. That
                // text does not start with a dot, so the watcher keeps waiting until a hidden file
                // shows.
                while (hidden_files(cut_dir).compare(0, 1, ".") != 0)
                    std::this_thread::yield();
                kill(getpid(), SIGTERM);
            }).detach();
            std::vector<char*> argv = command_line(cut);
            _exit(sndsquash_main(int(cut.size()), argv.data()));
        },
        [](int status) {
            // Either the SIGTERM killed the batch, or the batch finished first and exited with 0.
            // Both are accepted.
            return (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) ||
                   (WIFEXITED(status) && WEXITSTATUS(status) == 0);
        },
        "");
    EXPECT_EQ(hidden_files(dir + "/cut"), "");
    DIR* d = opendir((dir + "/cut").c_str());
    ASSERT_NE(d, nullptr);
    while (const dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // Every output the interrupted batch left must be whole, equal byte for byte to the same
        // name in the reference folder.
        EXPECT_TRUE(read_file(dir + "/cut/" + name) == read_file(dir + "/whole/" + name)) << name;
    }
    closedir(d);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

} // namespace
