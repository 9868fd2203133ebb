// --rate through the whole conversion: a WAV in memory, mixed, resampled, conditioned, encoded
// and played back by the preview; in-process.
#include "pcm_tone.h"
#include "sndsquash.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A canonical WAV: format tag (1 integer, 3 float), channels, bits, rate and the data's bytes.
std::vector<uint8_t>
wav_of(unsigned tag, int channels, int bits, uint32_t rate, const std::vector<uint8_t>& data)
{
    uint32_t size = uint32_t(data.size()), block = uint32_t(channels * bits / 8);
    std::vector<uint8_t> b(44 + data.size());
    memcpy(b.data(), "RIFF", 4);
    pcm_put32(&b[4], 36 + size);
    memcpy(&b[8], "WAVEfmt ", 8);
    pcm_put32(&b[16], 16);
    pcm_put16(&b[20], tag);
    pcm_put16(&b[22], unsigned(channels));
    pcm_put32(&b[24], rate);
    pcm_put32(&b[28], rate * block);
    pcm_put16(&b[32], block);
    pcm_put16(&b[34], unsigned(bits));
    memcpy(&b[36], "data", 4);
    pcm_put32(&b[40], size);
    for (size_t i = 0; i < data.size(); ++i)
        b[44 + i] = data[i];
    return b;
}

// A 16-bit WAV of interleaved values with `channels` channels at `rate` Hz.
std::vector<uint8_t> wav(const std::vector<int16_t>& values, int channels, uint32_t rate)
{
    std::vector<uint8_t> data(2 * values.size());
    for (size_t i = 0; i < values.size(); ++i)
        pcm_put16(&data[2 * i], uint16_t(values[i]));
    return wav_of(1, channels, 16, rate, data);
}

// Stereo frames of two tones, one per channel, at the given levels.
std::vector<int16_t> tones(size_t frames, uint32_t rate, double hz_l, double hz_r, double level)
{
    std::vector<int16_t> v(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
        v[2 * i] = int16_t(std::lround(level * std::sin(2 * pi * hz_l * double(i) / rate)));
        v[2 * i + 1] = int16_t(std::lround(level * std::sin(2 * pi * hz_r * double(i) / rate)));
    }
    return v;
}

class RateFront : public testing::Test {
  protected:
    void SetUp() override
    {
        pcm_init();
    }

    void TearDown() override
    {
        pcm_init();
    }

    // Converts the WAV at `rate` with the stage flags given and a preview: 0 or -1. printed
    // holds standard output, err standard error; played and pcm.signal.conv_count stay.
    int convert_at(
        const std::vector<uint8_t>& file, const char* rate, int dc = 0, int norm = 0, int trim = 0)
    {
        pcm_init();
        pcm.options.in_name = "in.wav";
        std::string why;
        EXPECT_EQ(pcm_rate_parse(rate, &pcm.options.rate, &why), 0) << why;
        pcm.options.dc_flag = dc;
        pcm.options.norm_flag = norm;
        pcm.options.trim_flag = trim;
        pcm.options.preview = true;
        pcm.options.codec.kind = kind;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int rc = pcm_convert_memory(file.data(), file.size());
        printed = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        played.assign(pcm.result.played, pcm.result.played + pcm.result.played_count);
        return rc;
    }

    codec_kind kind = CODEC_EXACT;
    std::string printed, err;
    std::vector<int16_t> played;
};

TEST_F(RateFront, OutputLengthIsTheInputsTimeAtTheRateRounded)
{
    // Worked by hand: frames x HZ / input rate, to the nearest, halves up.
    struct {
        uint32_t in_rate;
        size_t frames;
        const char* rate;
        int samples;
    } cases[] = {
        {44100, 44100, "1000000/132", 7576}, // 7575.76
        {48000, 48000, "1000000/165", 6061}, // 6060.61
        {48000, 96000, "8000000/1024", 15625},
        {44100, 44117, "22050", 22059}, // 22058.5
        {22050, 1000, "15625", 709},    // 708.62
        {8000, 1000, "22050", 2756},    // 2756.25, upward
        {11025, 11025, "7575.76", 7576},
        {44100, 3, "22050", 2}, // 1.5
        {44100, 1, "8000", 0},  // 0.18
        {44100, 1000, "44100", 1000},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in_rate << " to " << c.rate << ", " << c.frames);
        std::vector<int16_t> v = tones(c.frames, c.in_rate, 300, 500, 8000);
        ASSERT_EQ(convert_at(wav(v, 2, c.in_rate), c.rate), 0) << err;
        EXPECT_EQ(pcm.signal.conv_count, c.samples);
        EXPECT_EQ(pcm.result.out_len, c.samples / 2);
        EXPECT_NE(printed.find("resampled=" + std::to_string(c.samples) + " \n"),
                  std::string::npos);
    }
}

TEST_F(RateFront, ATonesLevelInAndOutOfThePassband)
{
    // At 8000 Hz from 44.1 kHz: 3400 Hz is 0.85 of the output's Nyquist and comes out as loud
    // as 400 Hz; 6000 Hz lies between the two Nyquists, and only its alias at 2000 Hz could
    // come out. Each tone on one channel, the other silent, through the codes and the player.
    const uint32_t in = 44100;
    const size_t frames = in * 2;
    ASSERT_EQ(convert_at(wav(tones(frames, in, 400, 0, 16000), 2, in), "8000"), 0) << err;
    double low = amplitude(played, 400, 8000);
    EXPECT_NEAR(low, 8000, 8000 * 0.05); // half of 16000: the other channel is silent
    ASSERT_EQ(convert_at(wav(tones(frames, in, 0, 3400, 16000), 2, in), "8000"), 0) << err;
    EXPECT_NEAR(20 * std::log10(amplitude(played, 3400, 8000) / low), 0, 0.5);
    ASSERT_EQ(convert_at(wav(tones(frames, in, 6000, 0, 16000), 2, in), "8000"), 0) << err;
    EXPECT_LT(20 * std::log10(amplitude(played, 2000, 8000) / low), -60);
    // The default front end lets the same tone through, aliased: the test can see it.
    pcm_init();
    pcm.options.preview = true;
    pcm.options.dc_flag = pcm.options.norm_flag = pcm.options.trim_flag = 0;
    std::vector<uint8_t> at_16k = wav(tones(frames, 16000, 6000, 0, 16000), 2, 16000);
    testing::internal::CaptureStdout();
    ASSERT_EQ(pcm_convert_memory(at_16k.data(), at_16k.size()), 0);
    testing::internal::GetCapturedStdout();
    std::vector<int16_t> halved(pcm.result.played, pcm.result.played + pcm.result.played_count);
    EXPECT_GT(20 * std::log10(amplitude(halved, 2000, 8000) / low), -40);
}

TEST_F(RateFront, AFileAtTheRatePassesThroughUnchanged)
{
    // Mono, and stereo whose channels mix to whole numbers and to halves (to even): the
    // encoder is given exactly the mix, as its codes and the preview's SNR show.
    std::vector<int16_t> mono(5001), stereo(2 * 5001), mix(5001);
    uint32_t s = 7;
    for (size_t i = 0; i < mono.size(); ++i) {
        s = s * 1103515245u + 12345u;
        mono[i] = int16_t((s >> 8) & 0xFFFF);
        stereo[2 * i] = mono[i];
        stereo[2 * i + 1] = int16_t(i % 3 == 0 ? mono[i] : i % 3 == 1 ? -3 - mono[i] / 2 : 1);
        double m = (double(stereo[2 * i]) + stereo[2 * i + 1]) / 2;
        double f = std::floor(m);
        mix[i] = int16_t(m - f != 0.5 ? std::lround(m) : (int64_t(f) % 2 == 0 ? f : f + 1));
    }

    struct {
        const char* name;
        std::vector<uint8_t> file;
        const std::vector<int16_t>& want;
    } cases[] = {{"mono", wav(mono, 1, 22050), mono}, {"stereo", wav(stereo, 2, 22050), mix}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (codec_kind k : {CODEC_EXACT, CODEC_CHIP}) {
            kind = k;
            ASSERT_EQ(convert_at(c.file, "44100/2"), 0) << err;
            EXPECT_NE(printed.find("MIX TO MONO AT 22050 Hz, NOT RESAMPLED\n"), std::string::npos);
            EXPECT_EQ(printed.find("RESAMPLE "), std::string::npos);
            ASSERT_EQ(pcm.signal.conv_count, 5001);
            // What the encoder was given, encoded and played as the run did.
            codec_options o;
            o.kind = kind;
            std::vector<uint8_t> codes(2501);
            ASSERT_EQ(codec_encode(&o, c.want.data(), 2500, codes.data()), 0);
            std::vector<int16_t> want_played(5000);
            codec_decode_bytes(kind, false, codes.data(), 2500, want_played.data());
            EXPECT_EQ(played, want_played);
            // The preview's SNR is against the signal the encoder was given: exactly the mix.
            EXPECT_EQ(pcm.result.played_snr, snr_db(c.want.data(), played.data(), 5000));
        }
    }
}

TEST_F(RateFront, WiderSamplesAreMixedBeforeAnyRounding)
{
    // Stereo frames whose channels carry halves and quarters of a 16-bit step: the mix is taken
    // from them as stored and rounded once, to even, where rounding each channel to 16 bits
    // first (as the default front end does) would give another value on a third of them.
    struct frame {
        double l, r, mixed; // in 16-bit units
    } frames[] = {
        {0.5, 0.5, 0},      {1.5, 1.5, 2},      {0.5, 1.5, 1},   {2.5, 2.5, 2},
        {-0.5, -0.5, 0},    {-1.5, -1.5, -2},   {0.25, 0.25, 0}, {0.75, 0.75, 1},
        {100.5, 99.5, 100}, {-3.25, -3.75, -4}, {3.5, 3.5, 4},   {-2.5, -2.5, -2},
    };

    const size_t n = sizeof frames / sizeof frames[0];
    std::vector<uint8_t> s24, f32;
    std::vector<int16_t> want;
    for (int rep = 0; rep < 300; ++rep)
        for (const frame& f : frames) {
            for (double v : {f.l, f.r}) {
                uint32_t i24 = uint32_t(int32_t(std::lround(v * 256)));
                s24.insert(s24.end(), {uint8_t(i24), uint8_t(i24 >> 8), uint8_t(i24 >> 16)});
                float x = float(v / 32768);
                uint32_t bits;
                memcpy(&bits, &x, 4);
                f32.insert(f32.end(), {uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16),
                                       uint8_t(bits >> 24)});
            }
            want.push_back(int16_t(f.mixed));
        }
    ASSERT_EQ(want.size(), 300 * n);
    std::vector<uint8_t> codes(want.size() / 2 + 1);
    codec_options o;
    ASSERT_EQ(codec_encode(&o, want.data(), int(want.size() / 2), codes.data()), 0);
    std::vector<int16_t> want_played(want.size());
    codec_decode_bytes(CODEC_EXACT, false, codes.data(), int(want.size() / 2), want_played.data());
    for (auto file : {wav_of(1, 2, 24, 11025, s24), wav_of(3, 2, 32, 11025, f32)}) {
        SCOPED_TRACE(file[20] == 1 ? "24-bit" : "float");
        ASSERT_EQ(convert_at(file, "11025"), 0) << err;
        EXPECT_EQ(played, want_played);
        // The preview's SNR is against the signal the encoder was given: it was the mix itself.
        EXPECT_EQ(pcm.result.played_snr, snr_db(want.data(), played.data(), int(played.size())));
    }
}

TEST_F(RateFront, NormalisationsWindowIsOneSecondAtTheRate)
{
    // 17 s at 8000 Hz, the rate asked for: 16 complete one-second windows, so a loudness figure
    // divided by 1. Each second peaks at 1600 (100 after its division by 16), one sample at
    // 20000; at 22050 samples a window there would be only six, and no loudness figure.
    const uint32_t rate = 8000;
    std::vector<int16_t> v(17 * rate, 0);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = int16_t(i % 100 == 50 ? 1600 : i % 100 == 0 ? -800 : 0);
    v[8 * rate + 1234] = 20000;
    ASSERT_EQ(convert_at(wav(v, 1, rate), "8000", 0, 1, 0), 0) << err;
    // 15 windows of peak 1600 and the one of the loud sample: 15 x 100 + 1250.
    EXPECT_NE(printed.find("max_vol=20000\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("avg_vol=2750\n"), std::string::npos) << printed;
    // At 1000000/132 (7576 samples a second, the rate rounded) the windows follow the rate too.
    std::vector<int16_t> at_rate(17 * 7576, 0);
    for (size_t i = 0; i < at_rate.size(); ++i)
        at_rate[i] = int16_t(i % 7576 == 3000 ? 3200 : 0);
    // 7576 Hz in the header: the same rate, not resampled, as 1000000/132 is not 7576.
    ASSERT_EQ(convert_at(wav(at_rate, 1, 7576), "7576", 0, 1, 0), 0) << err;
    EXPECT_NE(printed.find("avg_vol=3200\n"), std::string::npos) << printed;
}

TEST_F(RateFront, ARateTheInputCannotReachIsRefusedNamingIt)
{
    std::vector<uint8_t> file = wav(tones(1000, 8000, 300, 300, 8000), 2, 8000);
    EXPECT_EQ(convert_at(file, "5"), -1);
    EXPECT_EQ(err, "sndsquash: option '--rate' for 'in.wav' takes 8000 Hz to 31.25 ... 1000000 "
                   "Hz (1/256 to 256 times), not 5 Hz\n");
    EXPECT_EQ(pcm.result.out, nullptr);
    EXPECT_EQ(played.size(), 0u);
    EXPECT_EQ(printed.find("PCM to ADPCM ENCODE"), std::string::npos); // refused before any work
}

TEST_F(RateFront, TheSameBytesFromEveryBuild)
{
    // Made by the Linux build; the Windows build, run under wine, must play the same. Every
    // stage on, a search, at three rates.
    std::vector<int16_t> v(2 * 30000);
    uint32_t s = 99;
    for (size_t i = 0; i < 30000; ++i) {
        s = s * 1103515245u + 12345u;
        int noise = int((s >> 16) % 2001) - 1000, slow = int(i % 300);
        slow = (slow < 150 ? slow : 300 - slow) * 160 - 12000;
        v[2 * i] = int16_t(slow + noise + (i > 20000 ? 9000 : 0));
        v[2 * i + 1] = int16_t(slow / 2 - noise);
    }
    std::vector<uint8_t> file = wav(v, 2, 44100);

    struct {
        const char* rate;
        uint64_t sum;
    } cases[] = {{"22050", 10127017214098735040u},
                 {"1000000/132", 7753884175532515906u},
                 {"15625", 7954774307194194635u}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        pcm_init();
        pcm.options.codec.kind = CODEC_CHIP;
        pcm.options.codec.search = 3;
        pcm.options.preview = true;
        std::string why;
        ASSERT_EQ(pcm_rate_parse(c.rate, &pcm.options.rate, &why), 0);
        testing::internal::CaptureStdout();
        ASSERT_EQ(pcm_convert_memory(file.data(), file.size()), 0);
        testing::internal::GetCapturedStdout();
        uint64_t h = 14695981039346656037u; // FNV-1a over the played samples, low byte first
        for (int i = 0; i < pcm.result.played_count; ++i)
            for (int b :
                 {uint16_t(pcm.result.played[i]) & 0xFF, uint16_t(pcm.result.played[i]) >> 8}) {
                h ^= uint64_t(b);
                h *= 1099511628211u;
            }
        EXPECT_EQ(h, c.sum);
    }
}

} // namespace
