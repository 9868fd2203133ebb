// WAV layouts other than a canonical 16-bit stereo file: chunks, formats and refusals.
#include "scratch_files.h"
#include "sndsquash.h"

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

std::string le(uint64_t v, int bytes)
{
    std::string s;
    for (int i = 0; i < bytes; ++i)
        s += char((v >> (8 * i)) & 0xFF);
    return s;
}

std::string chunk(const std::string& id, const std::string& body)
{
    return id + le(body.size(), 4) + body + (body.size() % 2 ? std::string(1, '\0') : "");
}

std::string riff(const std::string& chunks)
{
    return "RIFF" + le(4 + chunks.size(), 4) + "WAVE" + chunks;
}

std::string
fmt_body(unsigned tag, unsigned channels, unsigned bits, unsigned rate = 44100, int block = -1)
{
    unsigned b = block < 0 ? channels * ((bits + 7) / 8) : unsigned(block);
    return le(tag, 2) + le(channels, 2) + le(rate, 4) + le(rate * b, 4) + le(b, 2) + le(bits, 2);
}

// An extensible format chunk whose sub-format GUID begins with `sub`.
std::string ext_fmt_body(unsigned sub, unsigned channels, unsigned bits)
{
    return fmt_body(0xFFFE, channels, bits) + le(22, 2) + le(bits, 2) + le(3, 4) + le(sub, 2) +
           std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
}

std::string data_chunk(const std::string& samples)
{
    return chunk("data", samples);
}

using frame = std::pair<int, int>;

// A signal with some swing on both channels, full scale at times, so every stage has work.
std::vector<frame> signal(size_t frames)
{
    std::vector<frame> v;
    uint32_t x = 99;
    for (size_t i = 0; i < frames; ++i) {
        x = x * 1664525u + 1013904223u;
        int noise = int(x >> 24) - 128;
        int l = int(14000 * std::sin(double(i) / 9)) + 8 * noise;
        int r = int(9000 * std::sin(double(i) / 4)) - 3 * noise;
        if (i % 700 == 350) l = 32767, r = -32768;
        v.push_back({l, r});
    }
    return v;
}

// The frames' samples, each written by `put`; mono takes the left channel alone.
std::string samples(const std::vector<frame>& frames,
                    const std::function<std::string(int)>& put,
                    int channels = 2)
{
    std::string s;
    for (const frame& f : frames) {
        s += put(f.first);
        if (channels == 2) s += put(f.second);
    }
    return s;
}

std::string s16(int v)
{
    return le(uint64_t(uint16_t(int16_t(v))), 2);
}

std::string canonical(const std::vector<frame>& frames)
{
    return riff(chunk("fmt ", fmt_body(1, 2, 16)) + data_chunk(samples(frames, s16)));
}

std::string f32(double v)
{
    float f = float(v);
    uint32_t bits;
    memcpy(&bits, &f, 4);
    return le(bits, 4);
}

std::string f64(double v)
{
    uint64_t bits;
    memcpy(&bits, &v, 8);
    return le(bits, 8);
}

struct run_result {
    int status;
    std::string out, err, pcm;
};

class Wav : public testing::Test {
  protected:
    void SetUp() override
    {
        pcm_init();
        dir = make_temp_dir();
        in = dir + "/in.wav";
    }

    void TearDown() override
    {
        pcm_init();
        std::error_code err;
        std::filesystem::remove_all(dir, err);
        EXPECT_FALSE(err) << err.message();
    }

    // A run on `file` as in.wav: its status, what it printed and the in.pcm it left (then gone).
    run_result run(const std::string& file, std::vector<std::string> args = {})
    {
        write_file(in, file);
        args.insert(args.begin(), "sndsquash");
        args.push_back(in);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        pcm_init();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        run_result r;
        r.status = sndsquash_main(int(argv.size()), argv.data());
        r.out = testing::internal::GetCapturedStdout();
        r.err = testing::internal::GetCapturedStderr();
        r.pcm = read_file(dir + "/in.pcm");
        unlink((dir + "/in.pcm").c_str());
        return r;
    }

    std::string dir, in;
};

TEST_F(Wav, LayoutsGiveTheBytesOfTheSameFramesAs16BitStereo)
{
    const std::vector<frame> sig = signal(3001); // odd: the last frame is left out either way
    std::vector<frame> mono, eight, eight_mono, mean6;
    for (const frame& f : sig) {
        mono.push_back({f.first, f.first});
        eight.push_back({(f.first >> 8) * 256, (f.second >> 8) * 256});
        eight_mono.push_back({(f.first >> 8) * 256, (f.first >> 8) * 256});
        // Six channels: three of each side, so the mean is (L + R) / 2, halves up.
        int m = int(std::floor((f.first + f.second) / 2.0 + 0.5));
        mean6.push_back({m, m});
    }
    // Wide values with low bits that round back to the 16-bit ones, halves included (none below
    // the lowest value).
    int k = 0;
    auto s24 = [&](int v) {
        int low = k++ % 256 - 128;
        return le(uint32_t(v * 256 + (v == -32768 ? 0 : low)), 3);
    };
    auto s32 = [&](int v) {
        int low = k++ * 131 % 65536 - 32768;
        return le(uint32_t(int64_t(v) * 65536 + (v == -32768 ? 0 : low)), 4);
    };
    auto d64 = [&](int v) { return f64((v + (k++ % 100 - 50) / 100.0) / 32768); };
    auto u8 = [](int v) { return std::string(1, char((v >> 8) + 128)); };
    const std::string fmt16 = chunk("fmt ", fmt_body(1, 2, 16));
    const std::string data16 = data_chunk(samples(sig, s16));
    std::string six;
    for (const frame& f : sig)
        six += s16(f.first) + s16(f.second) + s16(f.first) + s16(f.second) + s16(f.first) +
               s16(f.second);
    std::string bext(602, '\0');
    bext.replace(0, 20, "description with data");
    const std::string info = chunk("LIST", "INFO" + chunk("ICMT", "raw data\xFF\xFF\xFF\x7F here") +
                                               chunk("ISFT", "a DAW"));

    struct {
        const char* name;
        std::function<std::string()> file;
        const std::vector<frame>& same;
    } cases[] = {
        {"mono 16-bit",
         [&] { return riff(chunk("fmt ", fmt_body(1, 1, 16)) + data_chunk(samples(sig, s16, 1))); },
         mono},
        {"mono 16-bit at 22.05 kHz",
         [&] {
             return riff(chunk("fmt ", fmt_body(1, 1, 16, 22050)) +
                         data_chunk(samples(sig, s16, 1)));
         },
         mono},
        {"8-bit stereo",
         [&] { return riff(chunk("fmt ", fmt_body(1, 2, 8)) + data_chunk(samples(sig, u8))); },
         eight},
        {"8-bit mono, odd-sized chunk padded",
         [&] { return riff(chunk("fmt ", fmt_body(1, 1, 8)) + data_chunk(samples(eight, u8, 1))); },
         eight_mono},
        {"24-bit stereo",
         [&] { return riff(chunk("fmt ", fmt_body(1, 2, 24)) + data_chunk(samples(sig, s24))); },
         sig},
        {"24-bit stereo, a part frame at the end",
         [&] {
             return riff(chunk("fmt ", fmt_body(1, 2, 24)) +
                         data_chunk(samples(sig, s24) + "\x01\x02\x03\x04"));
         },
         sig},
        {"32-bit stereo",
         [&] { return riff(chunk("fmt ", fmt_body(1, 2, 32)) + data_chunk(samples(sig, s32))); },
         sig},
        {"float 32, fact before data",
         [&] {
             return riff(chunk("fmt ", fmt_body(3, 2, 32)) + chunk("fact", le(sig.size(), 4)) +
                         data_chunk(samples(sig, [](int v) { return f32(v / 32768.0); })));
         },
         sig},
        {"float 64",
         [&] { return riff(chunk("fmt ", fmt_body(3, 2, 64)) + data_chunk(samples(sig, d64))); },
         sig},
        {"extensible 16-bit", [&] { return riff(chunk("fmt ", ext_fmt_body(1, 2, 16)) + data16); },
         sig},
        {"extensible 24-bit",
         [&] {
             return riff(chunk("fmt ", ext_fmt_body(1, 2, 24)) + data_chunk(samples(sig, s24)));
         },
         sig},
        {"extensible float 32",
         [&] {
             return riff(chunk("fmt ", ext_fmt_body(3, 2, 32)) +
                         data_chunk(samples(sig, [](int v) { return f32(v / 32768.0); })));
         },
         sig},
        {"six channels", [&] { return riff(chunk("fmt ", fmt_body(1, 6, 16)) + data_chunk(six)); },
         mean6},
        {"LIST before data", [&] { return riff(fmt16 + info + data16); }, sig},
        {"bext before fmt and data", [&] { return riff(chunk("bext", bext) + fmt16 + data16); },
         sig},
        {"JUNK before fmt, odd chunk after it",
         [&] {
             return riff(chunk("JUNK", std::string(28, '\0')) + fmt16 + chunk("odd ", "x") +
                         data16);
         },
         sig},
        {"a LIST of 2 MiB before data",
         [&] { return riff(fmt16 + chunk("LIST", std::string(2 << 20, 'i')) + data16); }, sig},
        // The tag scan would take the comment's word, and the chunks run on past the first MiB.
        {"LIST with data in reach of the tag scan, then 2 MiB of JUNK",
         [&] { return riff(fmt16 + info + chunk("JUNK", std::string(2 << 20, '\0')) + data16); },
         sig},
        {"chunks after data", [&] { return riff(fmt16 + data16 + info + chunk("id3 ", "tag")); },
         sig},
        {"format chunk of 18 bytes",
         [&] {
             return riff(chunk("fmt ", fmt_body(1, 1, 16) + le(0, 2)) +
                         data_chunk(samples(sig, s16, 1)));
         },
         mono},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = c.file();
        run_result want = run(canonical(c.same));
        ASSERT_EQ(want.status, 0);
        run_result got = run(file);
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.out, want.out);
        EXPECT_EQ(got.pcm, want.pcm);
    }
}

// The widened frames themselves, read as the downmix reads them.
std::vector<int> widened(const std::string& file)
{
    pcm_init();
    std::vector<uint8_t> bytes(file.begin(), file.end());
    EXPECT_EQ(pcm_open_memory(bytes.data(), bytes.size()), 0);
    const uint8_t* head;
    size_t held = pcm_input_view(&pcm.in, &head, bytes.size());
    pcm_chunks c;
    EXPECT_EQ(pcm_walk_chunks(&pcm.in, head, held, false, &c), 1);
    std::string why;
    int kind = pcm_sample_kind(c.format, &why);
    EXPECT_NE(kind, 0) << why;
    int64_t frames = c.declared / c.format.block;
    EXPECT_EQ(
        pcm_frames_widen(&pcm.frames, kind, int(c.format.channels), int(c.format.block), frames),
        0);
    const uint8_t* p;
    size_t got = pcm_frames_view(&pcm.frames, &pcm.in, &p, size_t(frames) * 4);
    EXPECT_EQ(got, size_t(frames) * 4);
    std::vector<int> v;
    for (size_t i = 0; i + 1 < got; i += 2)
        v.push_back(int16_t(uint16_t(p[i] | p[i + 1] << 8)));
    pcm_init();
    return v;
}

TEST(WavSamples, WidenedRoundedToNearestHalvesUpAndClipped)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    auto s24 = [](int v) { return le(uint32_t(v), 3); };
    auto s32 = [](int64_t v) { return le(uint64_t(v), 4); };

    struct {
        const char* name;
        std::string fmt, data;
        std::vector<int> lr; // left, right, ...
    } cases[] = {
        {"8-bit: (v - 128) x 256",
         fmt_body(1, 2, 8),
         std::string("\x00\x80\xFF\x7F", 4),
         {-32768, 0, 32512, -256}},
        {"16-bit mono on both channels",
         fmt_body(1, 1, 16),
         s16(-1234) + s16(77),
         {-1234, -1234, 77, 77}},
        {"24-bit: (v + 128) >> 8",
         fmt_body(1, 2, 24),
         s24(127) + s24(128) + s24(-128) + s24(-129) + s24(0x7FFF7F) + s24(0x7FFF80) +
             s24(0x800000) + s24(0x800080),
         {0, 1, 0, -1, 32767, 32767, -32768, -32767}},
        {"32-bit: (v + 32768) >> 16",
         fmt_body(1, 2, 32),
         s32(32767) + s32(32768) + s32(-32768) + s32(-32769) + s32(0x7FFFFFFF) + s32(0x80000000) +
             s32(0x7FFF7FFF) + s32(0x7FFF8000),
         {0, 1, 0, -1, 32767, -32768, 32767, 32767}},
        {"12-bit in two bytes, as it lies",
         fmt_body(1, 1, 12),
         s16(0x7FF0) + s16(-16),
         {0x7FF0, 0x7FF0, -16, -16}},
        {"20-bit in three bytes", fmt_body(1, 1, 20), s24(0x123450), {0x1234, 0x1234}},
        {"float 32: floor(v x 32768 + 0.5)",
         fmt_body(3, 2, 32),
         f32(0.5) + f32(-0.5) + f32(1.0) + f32(-1.0) + f32(1.5 / 32768) + f32(-1.5 / 32768) +
             f32(0.5 / 32768) + f32(-0.5 / 32768),
         {16384, -16384, 32767, -32768, 2, -1, 1, 0}},
        {"float 32: past full scale, NaN as 0",
         fmt_body(3, 2, 32),
         f32(2.0) + f32(-2.0) + f32(inf) + f32(-inf) + f32(nan) + f32(-nan),
         {32767, -32768, 32767, -32768, 0, 0}},
        {"float 64 just below a half",
         fmt_body(3, 2, 64),
         f64(std::nextafter(0.5, 0.0) / 32768) + f64(-std::nextafter(0.5, 1.0) / 32768) +
             f64(32767.5 / 32768) + f64(std::nextafter(32767.5, 0.0) / 32768) +
             f64(-32768.5 / 32768) + f64(-1e300),
         {0, -1, 32767, 32767, -32768, -32768}},
        {"three channels: floor(sum / 3 + 0.5)",
         fmt_body(1, 3, 16),
         s16(1) + s16(2) + s16(2) + s16(-1) + s16(-2) + s16(-2) + s16(0) + s16(0) + s16(-1),
         {2, 2, -2, -2, 0, 0}},
        {"four channels: halves up",
         fmt_body(1, 4, 16),
         s16(1) + s16(1) + s16(0) + s16(0) + s16(-1) + s16(-1) + s16(0) + s16(0) + s16(-3) +
             s16(0) + s16(0) + s16(0),
         {1, 1, 0, 0, -1, -1}},
        {"eight channels at both rails",
         fmt_body(1, 8, 16),
         s16(32767) + s16(32767) + s16(32767) + s16(32767) + s16(32767) + s16(32767) + s16(32767) +
             s16(32767) + s16(-32768) + s16(-32768) + s16(-32768) + s16(-32768) + s16(-32768) +
             s16(-32768) + s16(-32768) + s16(-32768),
         {32767, 32767, -32768, -32768}},
        {"three 24-bit channels: the mean of the 16-bit values",
         fmt_body(1, 3, 24),
         s24(128) + s24(128) + s24(0),
         {1, 1}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(widened(riff(chunk("fmt ", c.fmt) + data_chunk(c.data))), c.lr);
    }
}

TEST_F(Wav, FormatsThatCannotBeConvertedAreRefusedByName)
{
    const std::string tail = ": only integer PCM and IEEE float samples are read\n";

    struct {
        const char* name;
        std::string fmt;
        std::string why;
    } cases[] = {
        {"mu-law", fmt_body(7, 1, 8), "cannot convert mu-law samples (format 0x0007)" + tail},
        {"A-law", fmt_body(6, 2, 8), "cannot convert A-law samples (format 0x0006)" + tail},
        {"Microsoft ADPCM", fmt_body(2, 1, 4, 44100, 256) + le(32, 2),
         "cannot convert Microsoft ADPCM samples (format 0x0002)" + tail},
        {"IMA ADPCM", fmt_body(0x11, 2, 4, 44100, 1024),
         "cannot convert IMA ADPCM samples (format 0x0011)" + tail},
        {"MPEG layer 3", fmt_body(0x55, 2, 0, 44100, 1),
         "cannot convert MPEG layer 3 samples (format 0x0055)" + tail},
        {"unknown", fmt_body(0x1234, 2, 16),
         "cannot convert compressed or unknown samples (format 0x1234)" + tail},
        {"extensible mu-law", ext_fmt_body(7, 2, 8),
         "cannot convert mu-law samples (extensible sub-format 0x0007)" + tail},
        {"extensible, chunk too short", fmt_body(0xFFFE, 2, 16) + le(0, 2),
         "cannot convert an extensible format chunk of 18 bytes: it takes 40 or more\n"},
        {"float of 16 bits", fmt_body(3, 2, 16),
         "cannot convert 16-bit float samples: float is read at 32 or 64 bits, integer PCM at 1 "
         "to 32\n"},
        {"integer of 64 bits", fmt_body(1, 2, 64),
         "cannot convert 64-bit integer PCM samples: float is read at 32 or 64 bits, integer PCM "
         "at 1 to 32\n"},
        {"integer of 0 bits", fmt_body(1, 2, 0, 44100, 4),
         "cannot convert 0-bit integer PCM samples: float is read at 32 or 64 bits, integer PCM "
         "at 1 to 32\n"},
        {"no channels", fmt_body(1, 0, 16),
         "cannot convert 16-bit integer PCM samples with no channels\n"},
        {"0 Hz", fmt_body(1, 2, 16, 0), "cannot convert 16-bit integer PCM samples at 0 Hz\n"},
        {"block alignment", fmt_body(1, 2, 24, 44100, 8),
         "cannot convert 24-bit integer PCM samples: a frame of 2 channels takes 6 bytes, not the "
         "block alignment's 8\n"},
        {"block alignment of 16-bit stereo", fmt_body(1, 2, 16, 44100, 2),
         "cannot convert 16-bit integer PCM samples: a frame of 2 channels takes 4 bytes, not the "
         "block alignment's 2\n"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir + "/in.pcm", "old");
        run_result r = run(riff(chunk("fmt ", c.fmt) + data_chunk(std::string(4000, '\x11'))));
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(r.out,
                  "argv[1]='" + in + "'\nfile open:'" + in + "'\n'RIFF' 'WAVE' 'fmt ' 'data' \n");
        EXPECT_EQ(r.err, "sndsquash: '" + in + "': " + c.why);
        EXPECT_EQ(r.pcm, "old");
        EXPECT_EQ(pcm.in.piece, nullptr);
    }
    // Quiet: the message alone.
    run_result r = run(riff(chunk("fmt ", fmt_body(6, 2, 8)) + data_chunk("ab")), {"-q"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "sndsquash: '" + in + "': cannot convert A-law samples (format 0x0006)" + tail);
}

TEST_F(Wav, ChunksThatDoNotWalkAreLeftToTheTagScan)
{
    const std::string data16 = data_chunk(std::string(400, '\x21'));
    const std::string fmt24 = chunk("fmt ", fmt_body(1, 2, 24));
    const std::string all_tags = "'RIFF' 'WAVE' 'fmt ' 'data' ";

    struct {
        const char* name;
        std::string file;
        std::string printed; // from the tags on, up to the first checkpoint
        int values;          // 16-bit values downmixed, or -1 when refused
    } cases[] = {
        // Whatever the format chunk says, the tag scan takes the data as 16-bit stereo.
        {"format chunk of 14 bytes", riff(chunk("fmt ", fmt_body(1, 2, 24).substr(0, 14)) + data16),
         all_tags, 200},
        {"a chunk past the end", riff(fmt24 + "LIST" + le(1000, 4) + data16), all_tags, 200},
        {"a byte before RIFF", " " + riff(fmt24 + data16), all_tags, 200},
        {"data before fmt", riff(data16 + fmt24), "'RIFF' 'WAVE' file is not WAV !!\n", -1},
        {"no data chunk", riff(fmt24 + chunk("LIST", std::string(400, 'i'))),
         "'RIFF' 'WAVE' 'fmt ' file is not WAV !!\n", -1},
        // Chunks that run on for over a MiB and then do not walk, with the word in reach of the
        // tag scan: the input is read again from its start for it.
        {"data in a long LIST, then a chunk past the end",
         riff(fmt24 + chunk("LIST", "data" + le(40, 4) + std::string(2 << 20, 'i')) + "JUNK" +
              le(1 << 30, 4)),
         all_tags, 20},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run(c.file, {"-D0", "-N0", "-S0"});
        EXPECT_EQ(r.status, c.values < 0 ? -1 : 0);
        std::string from_tags = r.out.substr(std::min(r.out.find("'RIFF'"), r.out.size()));
        EXPECT_EQ(from_tags.substr(0, c.printed.size()), c.printed);
        if (c.values >= 0) {
            EXPECT_NE(r.out.find("conv_count=" + std::to_string(c.values) + " \n"),
                      std::string::npos);
        }
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Wav, SizesOfWidenedData)
{
    // 24-bit stereo, 6 bytes a frame: 500 frames, 2000 16-bit values, in a file of 3044 bytes.
    const std::string fmt24 = chunk("fmt ", fmt_body(1, 2, 24));
    const std::string frames(3000, '\x40');
    auto with = [&](uint32_t declared, const std::string& data) {
        return riff(fmt24 + "data" + le(declared, 4) + data);
    };
    const std::string mismatch = "'RIFF' 'WAVE' 'fmt ' 'data' WAV file data size mismatch !!\n";

    struct {
        const char* name;
        std::string file;
        std::vector<std::string> args;
        int status;
        std::string printed; // held in the run's stdout
        std::string err;     // after "sndsquash: 'IN': "
        size_t pcm_bytes;
    } cases[] = {
        {"whole frames", with(3000, frames), {}, 0, "conv_count=1000 \n", "", (250 + 1026) / 2},
        {"a part frame left out",
         with(3005, frames + "\x01\x02\x03\x04\x05"),
         {},
         0,
         "conv_count=1000 \n",
         "",
         (250 + 1026) / 2},
        {"size equals the file", with(3044, frames), {}, 0, mismatch + "done\n", "", 0},
        {"size past the file", with(0xFFFFFFFF, frames), {}, 0, mismatch + "done\n", "", 0},
        {"size past the file, strict",
         with(0x90000000, frames),
         {"--strict"},
         2,
         mismatch,
         "declared data size 2415919104 does not fit the file (3044 bytes)\n",
         0},
        {"past the end: what is there",
         with(3040, frames),
         {},
         0,
         "conv_count=1000 \n",
         "",
         (250 + 1026) / 2},
        {"past the end, strict",
         with(3040, frames),
         {"--strict"},
         2,
         "'data' ",
         "declared data size 3040 runs past the end of the file (3000 bytes follow its size "
         "field)\n",
         0},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-D0", "-N0", "-S0"});
        run_result r = run(c.file, args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.out.find(c.printed), std::string::npos) << r.out;
        EXPECT_EQ(r.err, c.err.empty() ? "" : "sndsquash: '" + in + "': " + c.err);
        EXPECT_EQ(r.pcm.size(), c.pcm_bytes);
    }
}

TEST_F(Wav, AllocationsOfWidenedData)
{
    // 8-bit mono: 40000 frames widen to 160000 bytes, an output capacity of 10000 + 1024 bytes
    // and a stretch of 160000 bytes.
    std::string file = riff(chunk("fmt ", fmt_body(1, 1, 8)) + data_chunk(std::string(40000, 'x')));

    struct {
        int fail_next;
        std::string ends_with;
    } cases[] = {
        {2, "'RIFF' 'WAVE' 'fmt ' 'data' malloc error:10kb\n"},
        {3, "'RIFF' 'WAVE' 'fmt ' 'data' malloc error:156kb\n"},
        {4, "pcmtool.cpp:248\nmalloc buff_b error\n"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "allocation " << c.fail_next << " fails");
        write_file(in, file);
        std::string name = in;
        char* argv[] = {const_cast<char*>("sndsquash"), &name[0], nullptr};
        pcm_init();
        pcm_alloc_fail_next = c.fail_next;
        testing::internal::CaptureStdout();
        int status = sndsquash_main(2, argv);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, -1);
        ASSERT_GE(out.size(), c.ends_with.size());
        EXPECT_EQ(out.substr(out.size() - c.ends_with.size()), c.ends_with);
        EXPECT_EQ(pcm.in.piece, nullptr);
        EXPECT_EQ(pcm.frames.wide, nullptr);
        EXPECT_EQ(pcm.result.out, nullptr);
    }
}

TEST_F(Wav, MoreFramesThanARunTakesAreRefusedBeforeReading)
{
    // 8-bit mono of 2^30 frames widens to 4 GiB, one frame more than a run takes. Sparse.
    std::string file = riff(chunk("fmt ", fmt_body(1, 1, 8)));
    file += "data" + le(uint32_t(1) << 30, 4);
    write_file(in, file);
    ASSERT_EQ(truncate(in.c_str(), off_t(file.size()) + (off_t(1) << 30)), 0);
    std::string name = in;
    char* argv[] = {const_cast<char*>("sndsquash"), &name[0], nullptr};
    pcm_init();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = sndsquash_main(2, argv);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, -1);
    EXPECT_EQ(out.substr(out.find("'RIFF'")), "'RIFF' 'WAVE' 'fmt ' 'data' \n");
    EXPECT_EQ(err, "sndsquash: '" + in +
                       "': cannot convert 1073741824 frames: a run takes at most 1073741823\n");
    struct stat st;
    EXPECT_NE(stat((dir + "/in.pcm").c_str(), &st), 0);
}

} // namespace
