// Output rates as typed, and the resampler: lengths, levels in and out of the passband,
// alignment, the rate that only rounds, and the same bytes however the input is handed over.
#include "pcm_rate.h"
#include "pcm_tone.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Each rate is kept as an exact fraction in lowest terms: "7575.76" is 757576/100, reduced to
// 189394/25, and "3579545.5/1024" is 7159091/2 over 1024, giving 7159091/2048. Leading and
// trailing zeros in a decimal do not change the result.
TEST(RateParse, GoodValues)
{
    struct {
        const char* text;
        uint64_t num, den;
    } cases[] = {
        {"8000", 8000, 1},           {"22050", 22050, 1},
        {"7575.76", 189394, 25},     {"007575.760", 189394, 25},
        {"1000000/132", 250000, 33}, // kept exact, not 7575.7575...
        {"8000000/512", 15625, 1},   {"4000000/165", 800000, 33},
        {"44100.0", 44100, 1},       {"1", 1, 1},
        {"1000000", 1000000, 1},     {"3579545.5/1024", 7159091, 2048}, // a fraction on either side
        {"0.5/0.25", 2, 1},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        pcm_rate r;
        std::string why;
        // The reason string is printed only when a good value is refused.
        ASSERT_EQ(pcm_rate_parse(c.text, &r, &why), 0) << why;
        EXPECT_EQ(r.num, c.num);
        EXPECT_EQ(r.den, c.den);
    }
}

// A text that is not a plain number or a clock/divider pair fails with the form message, quoting
// the input exactly, spaces included. A well-formed value can fail instead on its sign, divider,
// digit count or range. A single leading minus reaches the "above 0" check, while "--8000" and
// "+8000" are form errors.
TEST(RateParse, BadValuesSayWhy)
{
    const std::string form = "takes a rate in Hz (8000, 7575.76) or a clock and divider "
                             "(1000000/132), not '";

    struct {
        const char* text;
        std::string why;
    } cases[] = {
        {"", form + "'"},
        {"abc", form + "abc'"},
        {"8000Hz", form + "8000Hz'"},
        {"8000 ", form + "8000 '"},
        {" 8000", form + " 8000'"},
        {"+8000", form + "+8000'"},
        {"1e4", form + "1e4'"},
        {"nan", form + "nan'"},
        {"inf", form + "inf'"},
        {"12.", form + "12.'"},
        {".5", form + ".5'"},
        {"1.2.3", form + "1.2.3'"},
        {"1000000/", form + "1000000/'"},
        {"/132", form + "/132'"},
        {"1/2/3", form + "1/2/3'"},
        {"1000000/-132", form + "1000000/-132'"},
        {"--8000", form + "--8000'"},
        {"0", "takes a rate above 0 Hz, not '0'"},
        {"0.000", "takes a rate above 0 Hz, not '0.000'"},
        {"-8000", "takes a rate above 0 Hz, not '-8000'"},
        {"0/132", "takes a rate above 0 Hz, not '0/132'"},
        {"1000000/0", "takes a divider above 0, not '1000000/0'"},
        {"1000000/0.0", "takes a divider above 0, not '1000000/0.0'"},
        {"99999999999999999999", "takes numbers of up to 19 digits, not '99999999999999999999'"},
        {"1/1.00000000000000000001",
         "takes numbers of up to 19 digits, not '1/1.00000000000000000001'"},
        {"1000001", "takes a rate from 1 to 1000000 Hz, not '1000001'"},
        {"0.999", "takes a rate from 1 to 1000000 Hz, not '0.999'"},
        {"1000000/0.5", "takes a rate from 1 to 1000000 Hz, not '1000000/0.5'"},
        {"3.0000000001/3", "takes a rate with fewer digits, not '3.0000000001/3'"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The rate starts out holding 123/4, so each case also shows that a refused text leaves
        // the output rate unchanged.
        pcm_rate r{123, 4};
        std::string why;
        EXPECT_EQ(pcm_rate_parse(c.text, &r, &why), -1);
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(r.num, 123u); // untouched
        EXPECT_EQ(r.den, 4u);
    }
}

// pcm_rate_whole rounds half up: 15/2 is 7.5 and gives 8, and 250000/33 is 7575.757... and gives
// 7576. pcm_rate_text drops trailing zeros, so 15/2 prints as "7.5".
TEST(RateParse, WhatARateMeans)
{
    pcm_rate chip{250000, 33}; // 1000000/132
    EXPECT_EQ(pcm_rate_whole(chip), 7576u);
    EXPECT_EQ(pcm_rate_text(chip), "7575.76");
    EXPECT_EQ(pcm_rate_text(pcm_rate{15, 2}), "7.5");
    EXPECT_EQ(pcm_rate_text(pcm_rate{1000000, 1}), "1000000");
    EXPECT_EQ(pcm_rate_whole(pcm_rate{15, 2}), 8u); // 7.5, half up
    EXPECT_TRUE(pcm_rate_same(22050, pcm_rate{22050, 1}));
    // pcm_rate_same compares against the fraction as stored, so 44100/2 does not match 22050 even
    // though the values are equal.
    EXPECT_FALSE(pcm_rate_same(22050, pcm_rate{44100, 2})); // not in lowest terms: not a rate
    EXPECT_FALSE(pcm_rate_same(22050, pcm_rate{22051, 1}));

    // The output frame count is frames × rate / in_rate, rounded half up. For example, 3 × 22050 /
    // 44100 is 1.5 and gives 2, while 441000 × 250000/33 / 44100 is 75757.58 and gives 75758. The
    // last two cases need 64-bit arithmetic: 4294967295 × 256 does not fit in 32 bits.
    struct {
        int64_t frames;
        uint32_t in_rate;
        pcm_rate rate;
        int64_t out;
    } cases[] = {
        {441000, 44100, {22050, 1}, 220500},
        {3, 44100, {22050, 1}, 2},            // 1.5 rounds up
        {441000, 44100, {250000, 33}, 75758}, // 75757.58
        {441000, 44100, {189394, 25}, 75758}, // 75757.6
        {1, 44100, {8000, 1}, 0},             // 0.18
        {3, 44100, {8000, 1}, 1},             // 0.54
        {0, 44100, {8000, 1}, 0},
        {1000, 22050, {44100, 1}, 2000},
        {INT64_C(4294967295), 1, {256, 1}, INT64_C(4294967295) * 256},
        {INT64_C(4294967295), 4294967295u, {999999999999, 1000000}, 1000000}, // 999999.999999
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " at " << c.in_rate << " to " << c.rate.num
                                        << "/" << c.rate.den);
        EXPECT_EQ(pcm_rate_frames(c.frames, c.in_rate, c.rate), c.out);
    }
}

// The accepted range is in_rate/256 to 256 × in_rate, also capped at 1000000 Hz, and an input rate
// of 0 is refused. 44100/256 is exactly 172.265625, so 172 Hz falls just below it, and 1000 × 256
// = 256000 is the top for a 1000 Hz input.
TEST(RateCheck, HowFarTheResamplerGoes)
{
    struct {
        uint32_t in_rate;
        pcm_rate rate;
        bool ok;
    } cases[] = {
        {44100, {7575, 1}, true},   {44100, {44100, 256}, true}, // 172.265625: 1/256 exactly
        {44100, {172, 1}, false},   {1000, {256000, 1}, true},   {1000, {256001, 1}, false},
        {8000, {1000000, 1}, true}, {1, {1, 1}, true},           {0, {8000, 1}, false},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in_rate << " to " << c.rate.num << "/" << c.rate.den);
        std::string why;
        EXPECT_EQ(pcm_rate_check(c.in_rate, c.rate, &why), c.ok ? 0 : -1);
        // The reason is left empty exactly when the check passes.
        EXPECT_EQ(why.empty(), c.ok);
    }
    // Bounds and the refused rate print with up to two decimals. For 8000 Hz the floor is 8000/256
    // = 31.25, and 800000/3 prints as 266666.67. The upper bound shown is the smaller of 256 ×
    // in_rate and 1000000.
    std::string why;
    pcm_rate_check(44100, pcm_rate{100, 1}, &why);
    EXPECT_EQ(why, "takes 44100 Hz to 172.27 ... 1000000 Hz (1/256 to 256 times), not 100 Hz");
    pcm_rate_check(8000, pcm_rate{7, 4}, &why);
    EXPECT_EQ(why, "takes 8000 Hz to 31.25 ... 1000000 Hz (1/256 to 256 times), not 1.75 Hz");
    pcm_rate_check(1000, pcm_rate{800000, 3}, &why);
    EXPECT_EQ(why, "takes 1000 Hz to 3.91 ... 256000 Hz (1/256 to 256 times), not 266666.67 Hz");
    // Opening a resampler applies the same check and returns null on a refused rate.
    EXPECT_EQ(pcm_resample_open(44100, pcm_rate{100, 1}, &why), nullptr);
}

// Resamples x, handed over block samples at a time.
std::vector<int16_t>
resample(uint32_t in_rate, pcm_rate rate, const std::vector<double>& x, size_t block = 10000)
{
    std::vector<int16_t> y;
    std::string why;
    // Each give is followed by draining take until it returns 0; a negative count would be an
    // error reported through why. After pcm_resample_end, a last drain collects the samples still
    // held back, and pcm_resample_made must count every sample taken.
    pcm_resampler* r = pcm_resample_open(in_rate, rate, &why);
    EXPECT_NE(r, nullptr) << why;
    if (!r) return y;
    const int16_t* out;
    long n;
    for (size_t at = 0; at < x.size(); at += block) {
        pcm_resample_give(r, x.data() + at, std::min(block, x.size() - at));
        while ((n = pcm_resample_take(r, &out, &why)) > 0)
            y.insert(y.end(), out, out + n);
        EXPECT_EQ(n, 0) << why;
    }
    pcm_resample_end(r);
    while ((n = pcm_resample_take(r, &out, &why)) > 0)
        y.insert(y.end(), out, out + n);
    EXPECT_EQ(n, 0) << why;
    EXPECT_EQ(pcm_resample_made(r), int64_t(y.size()));
    pcm_resample_close(r);
    return y;
}

// Noise with a slow and a fast triangle wave: every frequency present, and .5 values as a
// stereo downmix has. Integer arithmetic only, so that every build starts from the same input.
std::vector<double> busy_signal(size_t count)
{
    // The slow triangle runs -12000 to 12000 over 200 samples and the fast one -3000 to 3000 over
    // 7. Noise spans -4000 to 4000. Halving the sum keeps every value within ±9500 and leaves some
    // at .5.
    std::vector<double> x(count);
    uint32_t s = 12345;
    for (size_t i = 0; i < count; ++i) {
        s = s * 1103515245u + 12345u;
        int noise = int((s >> 16) % 8001) - 4000;
        int slow = int(i % 200), fast = int(i % 7);
        slow = (slow < 100 ? slow : 200 - slow) * 240 - 12000;
        fast = (fast < 4 ? fast : 7 - fast) * 2000 - 3000;
        x[i] = (slow + fast + noise) / 2.0;
    }
    return x;
}

std::vector<double> tone(size_t count, double hz, uint32_t rate, double level)
{
    std::vector<double> x(count);
    for (size_t i = 0; i < count; ++i)
        x[i] = level * std::sin(2 * pi * hz * double(i) / rate);
    return x;
}

double rms_middle(const std::vector<int16_t>& y)
{
    double e = 0;
    // Only the middle half is measured, away from the start and end where the filter has too
    // little input on one side.
    size_t from = y.size() / 4, to = y.size() * 3 / 4;
    for (size_t i = from; i < to; ++i)
        e += double(y[i]) * y[i];
    return std::sqrt(e / double(to - from));
}

struct rate_case {
    uint32_t in_rate;
    pcm_rate rate;
};

// The list mixes downsampling and upsampling, whole and fractional output rates, and several input
// rates.
const rate_case rate_cases[] = {
    {44100, {22050, 1}}, {44100, {250000, 33}}, {44100, {15625, 1}}, {44100, {8000, 1}},
    {44100, {6000, 1}},  {48000, {250000, 33}}, {22050, {15625, 1}}, {22050, {44100, 1}},
    {8000, {48000, 1}},  {11025, {189394, 25}},
};

TEST(Resample, OutputLengthIsTheInputsTimeAtTheNewRate)
{
    for (const auto& c : rate_cases)
        for (size_t frames : {size_t(0), size_t(1), size_t(2), size_t(1000), size_t(44100 + 17)}) {
            SCOPED_TRACE(testing::Message() << c.in_rate << " to " << pcm_rate_text(c.rate) << ", "
                                            << frames << " frames");
            std::vector<int16_t> y = resample(c.in_rate, c.rate, busy_signal(frames));
            // Lengths 0, 1 and 2 check that the output count follows pcm_rate_frames even for the
            // tiniest inputs.
            EXPECT_EQ(int64_t(y.size()), pcm_rate_frames(int64_t(frames), c.in_rate, c.rate));
        }
}

TEST(Resample, PassbandKeepsItsLevelAndWhatLiesAboveIsGone)
{
    for (const auto& c : rate_cases) {
        // The passband edge is half the lower of the two rates, so upsampling is tested up to the
        // input's own Nyquist.
        double out_hz = pcm_rate_hz(c.rate), nyquist = std::min(out_hz, double(c.in_rate)) / 2;
        SCOPED_TRACE(testing::Message() << c.in_rate << " to " << out_hz);
        size_t n = c.in_rate; // one second
        std::vector<int16_t> low =
            resample(c.in_rate, c.rate, tone(n, 0.1 * nyquist, c.in_rate, 16000));
        std::vector<int16_t> high =
            resample(c.in_rate, c.rate, tone(n, 0.85 * nyquist, c.in_rate, 16000));
        double a_low = amplitude(low, 0.1 * nyquist, out_hz);
        double a_high = amplitude(high, 0.85 * nyquist, out_hz);
        EXPECT_NEAR(a_low, 16000, 16000 * 0.01);
        // The 85% tone must stay within 0.5 dB of the 10% tone.
        EXPECT_NEAR(20 * std::log10(a_high / a_low), 0, 0.5);
        if (out_hz >= c.in_rate) continue; // nothing above the output's Nyquist to remove
        // Between the two Nyquists: only its alias could come out.
        for (double f :
             {1.05 * out_hz / 2, 0.5 * (out_hz / 2 + c.in_rate / 2.0), 0.97 * c.in_rate / 2}) {
            SCOPED_TRACE(f);
            std::vector<int16_t> alias = resample(c.in_rate, c.rate, tone(n, f, c.in_rate, 16000));
            // a_low / √2 is the RMS of the passband tone, so any alias must sit at least 60 dB
            // below it.
            EXPECT_LT(20 * std::log10(rms_middle(alias) / (a_low / std::sqrt(2.0))), -60);
        }
    }
}

// Each output sample i is compared with the tone evaluated at time i / out_hz, which fixes the
// alignment of both streams at sample zero.
TEST(Resample, OutputSampleZeroIsInputSampleZero)
{
    // A slow tone, well inside every passband, sampled afresh at the output rate.
    for (const auto& c : rate_cases) {
        double out_hz = pcm_rate_hz(c.rate);
        SCOPED_TRACE(testing::Message() << c.in_rate << " to " << out_hz);
        std::vector<int16_t> y =
            resample(c.in_rate, c.rate, tone(c.in_rate, 200, c.in_rate, 20000));
        double worst = 0;
        for (size_t i = y.size() / 4; i < y.size() * 3 / 4; ++i)
            worst = std::max(worst,
                             std::fabs(y[i] - 20000 * std::sin(2 * pi * 200 * double(i) / out_hz)));
        // At 8000 Hz, one sample late would be off by up to about 20000 × 2π × 200 / 8000 ≈ 3142.
        EXPECT_LT(worst, 1.0); // a sample late would be off by up to 20000 * 2 pi 200 / rate
    }
}

TEST(Resample, AtTheInputsRateOnlyRounds)
{
    // Halves round to even (0.5 to 0, 1.5 and 2.5 to 2), and anything beyond the 16-bit range
    // clamps to -32768 or 32767. A block of 3 makes the rounding cross many give calls.
    std::vector<double> x = {0,       1,       -1,    32767,    -32768, 0.5,  1.5,
                             2.5,     -0.5,    -1.5,  -2.5,     0.49,   0.51, -0.51,
                             32767.4, 32767.5, 40000, -32768.5, -32769, -1e9};
    std::vector<int16_t> want = {0,  1, -1, 32767, -32768, 0,     2,     2,      0,      -2,
                                 -2, 0, 1,  -1,    32767,  32767, 32767, -32768, -32768, -32768};
    EXPECT_EQ(resample(22050, pcm_rate{22050, 1}, x, 3), want);

    // 16-bit samples come out as they went in, however many.
    std::vector<double> busy = busy_signal(20000);
    std::vector<double> whole(busy.size());
    std::vector<int16_t> same(busy.size());
    for (size_t i = 0; i < busy.size(); ++i)
        same[i] = int16_t(whole[i] = std::floor(busy[i]));
    EXPECT_EQ(resample(44100, pcm_rate{44100, 1}, whole), same);
}

TEST(Resample, BlockSizeDoesNotChangeTheOutput)
{
    std::vector<double> x = busy_signal(30000);
    for (const auto& c : rate_cases) {
        SCOPED_TRACE(testing::Message() << c.in_rate << " to " << pcm_rate_text(c.rate));
        std::vector<int16_t> once = resample(c.in_rate, c.rate, x, x.size());
        // Blocks of 1, 7, 4096 and 10007 samples must give exactly the bytes of a single give.
        for (size_t block : {size_t(1), size_t(7), size_t(4096), size_t(10007)})
            EXPECT_EQ(resample(c.in_rate, c.rate, x, block), once) << "block " << block;
    }
}

// FNV-1a over the samples' bytes, low byte first.
uint64_t checksum(const std::vector<int16_t>& y)
{
    // These are the standard 64-bit FNV-1a offset basis and prime.
    uint64_t h = 14695981039346656037u;
    for (int16_t v : y)
        for (int b : {uint16_t(v) & 0xFF, uint16_t(v) >> 8}) {
            h ^= uint64_t(b);
            h *= 1099511628211u;
        }
    return h;
}

// Fixed checksums catch any change in the resampler's arithmetic or rounding, not only changes in
// level.
TEST(Resample, TheSameBytesFromEveryBuild)
{
    // Made by the Linux build; the Windows build, run under wine, must give the same.
    std::vector<double> x = busy_signal(200000);

    struct {
        pcm_rate rate;
        uint64_t sum;
    } cases[] = {
        {{22050, 1}, 14039398441178229350u},
        {{250000, 33}, 586071732119770249u},
        {{15625, 1}, 3178891355746868037u},
        {{48000, 1}, 16032331682777915925u},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(pcm_rate_text(c.rate));
        EXPECT_EQ(checksum(resample(44100, c.rate, x)), c.sum);
    }
}

} // namespace
