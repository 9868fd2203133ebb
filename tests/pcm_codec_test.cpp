// The players' arithmetic, the encoders matched to them and the search over code sequences.
#include "pcm_codec.h"
#include "pcm_wav.h"

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Tests for the three players and their encoders: single codes decoded against values worked by
// hand, each encoder's model checked sample by sample against what the player decodes from its
// bytes, the exact kind without search checked against encode_pairs' bytes, and the search checked
// never to do worse than one code per sample and to do better on tones. test_signal gives every
// test the same four-part material for a given seed, squared_error measures what the search
// reports, and count_reports collects its progress calls. kind_names labels traces by the
// codec_kind values 0, 1 and 2 that the loops build with codec_kind(k).
const char* const kind_names[3] = {"exact", "chip", "soft"};

TEST(Players, WorkedSamples)
{
    // Signals in 16-bit output units: a 12-bit player's value times 16.
    struct {
        codec_kind kind;
        int signal, step_index, code;
        int out, next_index;
    } cases[] = {
        {CODEC_EXACT, 0, 0, 0, 32, 0},            // 16 * 2; the index floors at 0
        {CODEC_EXACT, 0, 0, 15, -480, 8},         // -16 * 30
        {CODEC_EXACT, 32000, 48, 7, 32767, 48},   // held at the top, index capped at 48
        {CODEC_EXACT, -32000, 48, 8, -32768, 47}, // held at the bottom
        {CODEC_CHIP, 0, 0, 0, 32, 0},             // 16 >> 3 = 2
        {CODEC_CHIP, 0, 0, 7, 480, 8},            // 2 + 4 + 8 + 16 = 30
        {CODEC_CHIP, 0, 1, 5, 368, 5},            // step 17: 2 + 4 + 17 = 23
        {CODEC_CHIP, 0, 2, 7, 544, 10},           // step 19: 2 + 4 + 9 + 19 = 34
        {CODEC_CHIP, 0, 2, 14, -480, 8},          // step 19: -(2 + 9 + 19)
        {CODEC_CHIP, 0, 48, 7, 32752, 48},        // 194 + 388 + 776 + 1552 = 2910 > 2047
        {CODEC_CHIP, 2047 * 16, 0, 0, 32752, 0},  // already at the top rail
        {CODEC_CHIP, 0, 48, 15, -32768, 48},      // -2910 held at -2048
        {CODEC_SOFT, 0, 0, 0, 32, 0},             // (1 * 16) >> 3 = 2
        {CODEC_SOFT, 0, 2, 7, 560, 10},           // (15 * 19) >> 3 = 35, where the chip gives 34
        {CODEC_SOFT, 0, 2, 9, -112, 1},           // (3 * 19) >> 3 = 7
        {CODEC_SOFT, -2000 * 16, 48, 15, -32768, 48},
        {CODEC_SOFT, 2000 * 16, 48, 0, 32752, 47}, // 2000 + 194 held at 2047
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << kind_names[c.kind] << " from " << c.signal << ", index "
                                        << c.step_index << ", code " << c.code);
        // The player starts from the case's state; the decoded value must come back both as the
        // result and in s.signal.
        codec_state s{c.signal, c.step_index};
        EXPECT_EQ(codec_decode(c.kind, &s, c.code), c.out);
        EXPECT_EQ(s.signal, c.out);
        EXPECT_EQ(s.step_index, c.next_index);
    }
}

// Speech-like material with the hard parts: silence, a slow tone, full-scale square bursts that
// drive every player into its rails, and noise.
std::vector<int16_t> test_signal(int count, unsigned seed)
{
    const double pi = 3.14159265358979323846;
    std::vector<int16_t> v(size_t(count), 0);
    srand(seed);
    for (int i = 0; i < count; ++i) {
        double t = i / 22050.0;
        double x = 0;
        // Four equal quarters: with count 4000, samples 0 to 999 are silence, 1000 to 1999 tones,
        // 2000 to 2999 the square and 3000 to 3999 noise.
        int part = i * 4 / count;
        if (part == 1) x = 9000 * sin(2 * pi * 220 * t) + 3000 * sin(2 * pi * 1730 * t);
        // Flips between the rails every 40 samples, a square of period 80.
        if (part == 2) x = (i / 40) % 2 ? 32767 : -32768;
        // Noise from -10000 to 10000, repeatable for a given seed because srand is called first.
        if (part == 3) x = (rand() % 20001) - 10000;
        // Clamped before the conversion so the cast to int16_t never sees a value out of range.
        v[size_t(i)] = int16_t(std::max(-32768.0, std::min(32767.0, x)));
    }
    return v;
}

TEST(Players, MatchedEncodersRoundTrip)
{
    std::vector<int16_t> x = test_signal(4000, 1);
    // Each byte holds two 4-bit codes, so 4000 samples make 2000 bytes.
    int bytes = int(x.size() / 2);
    for (int k = 0; k < 3; ++k) {
        for (bool high : {false, true}) {
            SCOPED_TRACE(testing::Message() << kind_names[k] << (high ? " high" : " low"));
            codec_kind kind = codec_kind(k);
            // What the encoder believes the player holds after every sample.
            std::vector<int> model;
            codec_state s;
            for (size_t i = 0; i < x.size(); ++i) {
                // The model feeds greedy each sample with the one after it, and the last sample
                // with itself; codec_encode's bytes must decode to exactly these states.
                codec_greedy(kind, &s, x[i], x[i + 1 < x.size() ? i + 1 : i]);
                model.push_back(s.signal);
            }
            codec_options o;
            o.kind = kind;
            o.high_first = high;
            std::vector<uint8_t> out(static_cast<size_t>(bytes));
            ASSERT_EQ(codec_encode(&o, x.data(), bytes, out.data()), 0);
            std::vector<int16_t> played(x.size());
            codec_decode_bytes(kind, high, out.data(), bytes, played.data());
            for (size_t i = 0; i < x.size(); ++i)
                ASSERT_EQ(played[i], model[i]) << "sample " << i;
        }
    }
}

// The 12-bit players' one-code-per-sample encoder looks one sample ahead; the nearest code
// alone lets the player fall behind. On tones and noise it must do clearly better.
TEST(Players, OneCodePerSampleBeatsTheNearestCode)
{
    std::vector<int16_t> all = test_signal(16000, 6);
    std::vector<int16_t> x(all.begin() + 4000, all.end());
    // x held samples 4000 to 15999 of all; removing its 4000 to 7999 drops the square and leaves
    // 8000 samples of tones and noise.
    x.erase(x.begin() + 4000, x.begin() + 8000); // no square: tones, then noise
    // k starts at 1: only the chip and soft players are compared here.
    for (int k = 1; k < 3; ++k) {
        SCOPED_TRACE(kind_names[k]);
        codec_kind kind = codec_kind(k);
        std::vector<int16_t> nearest, greedy;
        codec_state a, b;
        for (size_t i = 0; i < x.size(); ++i) {
            int best = 0, best_error = 1 << 30;
            for (int c = 0; c < 16; ++c) {
                // Each code is tried on a copy, so a advances only with the code chosen at the
                // push below.
                codec_state t = a;
                int e = std::abs(codec_decode(kind, &t, c) - x[i]);
                if (e < best_error) {
                    best_error = e;
                    best = c;
                }
            }
            nearest.push_back(int16_t(codec_decode(kind, &a, best)));
            codec_greedy(kind, &b, x[i], x[i + 1 < x.size() ? i + 1 : i]);
            greedy.push_back(int16_t(b.signal));
        }
        int n = int(x.size());
        EXPECT_GT(snr_db(x.data(), greedy.data(), n), snr_db(x.data(), nearest.data(), n) + 0.3);
    }
}

TEST(Players, ExactWithoutSearchKeepsTheEncoderBytes)
{
    // 70000 samples make 35000 bytes.
    std::vector<int16_t> x = test_signal(70000, 2); // long enough for encode_pairs' stretches
    int bytes = int(x.size() / 2);
    std::vector<uint8_t> want(static_cast<size_t>(bytes)), low(static_cast<size_t>(bytes)),
        high(static_cast<size_t>(bytes));
    adpcm_state a;
    encode_pairs(&a, x.data(), bytes, want.data());
    codec_options o;
    ASSERT_EQ(codec_encode(&o, x.data(), bytes, low.data()), 0);
    o.high_first = true;
    ASSERT_EQ(codec_encode(&o, x.data(), bytes, high.data()), 0);
    EXPECT_EQ(low, want);
    for (int i = 0; i < bytes; ++i)
        ASSERT_EQ(high[size_t(i)], uint8_t(want[size_t(i)] << 4 | want[size_t(i)] >> 4)) << i;
}

int64_t squared_error(const std::vector<int16_t>& x, const std::vector<int16_t>& y)
{
    int64_t e = 0;
    for (size_t i = 0; i < x.size(); ++i)
        e += int64_t(x[i] - y[i]) * (x[i] - y[i]);
    return e;
}

void count_reports(void* user, int64_t done, int64_t total)
{
    auto* seen = static_cast<std::vector<int64_t>*>(user);
    seen->push_back(done);
    // No progress report may claim more than the total.
    EXPECT_LE(done, total);
}

TEST(Search, NeverWorseThanOneCodePerSample)
{
    struct {
        const char* name;
        std::vector<int16_t> x;
    } signals[] = {
        {"silence", std::vector<int16_t>(600, 0)},
        {"mixed, past two blocks", test_signal(3000, 3)},
        {"click after quiet",
         [] {
             std::vector<int16_t> v(800, 3);
             // A burst of 20 full-scale alternating samples, 400 to 419, in a signal held at 3.
             for (int i = 400; i < 420; ++i)
                 v[size_t(i)] = int16_t(i % 2 ? 32767 : -32768);
             return v;
         }()},
        {"odd tail", test_signal(1031 * 2, 4)},
    };

    for (const auto& sig : signals) {
        int bytes = int(sig.x.size() / 2);
        for (int k = 0; k < 3; ++k) {
            codec_kind kind = codec_kind(k);
            std::vector<uint8_t> plain(static_cast<size_t>(bytes));
            codec_options o;
            o.kind = kind;
            ASSERT_EQ(codec_encode(&o, sig.x.data(), bytes, plain.data()), 0);
            std::vector<int16_t> played(sig.x.size());
            codec_decode_bytes(kind, false, plain.data(), bytes, played.data());
            int64_t plain_error = squared_error(sig.x, played);
            for (int level : {1, 5, 9}) {
                SCOPED_TRACE(testing::Message()
                             << sig.name << ", " << kind_names[k] << ", level " << level);
                // Filled with 0xAA so a byte the search failed to write would decode as stray
                // codes rather than pass as zeros.
                std::vector<uint8_t> out(static_cast<size_t>(bytes), 0xAA);
                std::vector<int64_t> reports;
                codec_progress p;
                p.report = count_reports;
                p.user = &reports;
                // The true here asks for high-first bytes, which is why the decode below reads
                // them with high set.
                int64_t cost = codec_search(kind, search_level(level), sig.x.data(),
                                            int64_t(sig.x.size()), out.data(), true, &p);
                codec_decode_bytes(kind, true, out.data(), bytes, played.data());
                // The error it reports is the one the player makes: its model and the player
                // agree on every sample, through every committed block.
                EXPECT_EQ(cost, squared_error(sig.x, played));
                // The search may not lose to the plain one-code-per-sample encoding of the same
                // signal.
                EXPECT_LE(cost, plain_error);
                ASSERT_FALSE(reports.empty());
                // The last report must cover every sample.
                EXPECT_EQ(reports.back(), int64_t(sig.x.size()));
            }
        }
    }
}

TEST(Search, FindsBetterCodesThanOneAtATime)
{
    // The two tones: where a full-scale square leaves every player far behind whatever the
    // codes, tones show what choosing codes together gains.
    std::vector<int16_t> all = test_signal(16000, 5);
    // Samples 4000 to 7999 of a 16000-sample signal are exactly its tone quarter.
    std::vector<int16_t> x(all.begin() + 4000, all.begin() + 8000);
    std::vector<uint8_t> out(x.size() / 2);
    std::vector<int16_t> played(x.size());
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(kind_names[k]);
        codec_options o;
        o.kind = codec_kind(k);
        codec_encode(&o, x.data(), int(out.size()), out.data());
        codec_decode_bytes(o.kind, false, out.data(), int(out.size()), played.data());
        double plain = snr_db(x.data(), played.data(), int(x.size()));
        // The same options, now with search level 9; out and played are overwritten.
        o.search = 9;
        codec_encode(&o, x.data(), int(out.size()), out.data());
        codec_decode_bytes(o.kind, false, out.data(), int(out.size()), played.data());
        EXPECT_GT(snr_db(x.data(), played.data(), int(x.size())), plain + 0.3);
    }
}

TEST(Preview, SnrAndWavBytes)
{
    int16_t ref[4] = {100, -100, 100, -100}, got[4] = {90, -110, 100, -100};
    // Worked: signal power 4 x 10000 = 40000, error 100 + 100 = 200, so 10 log10(200), about 23.01
    // dB.
    EXPECT_NEAR(snr_db(ref, got, 4), 10 * log10(40000.0 / 200), 1e-9);
    // With no error at all, snr_db gives 999.
    EXPECT_EQ(snr_db(ref, ref, 4), 999.0);

    int16_t samples[2] = {1, -2};
    uint8_t out[48];
    // A 44-byte header plus two 16-bit samples gives 48 bytes.
    ASSERT_EQ(wav16_write(samples, 2, 22050, out), size_t(48));
    // RIFF size 40 is 48 less 8; 22050 is 0x5622, the byte rate 44100 is 0xAC44, block align 2, 16
    // bits, 4 data bytes, and -2 is FE FF.
    const uint8_t want[48] = {
        'R', 'I', 'F', 'F', 40,  0,   0,   0,   'W',  'A',  'V', 'E', 'f',  'm',  't',  ' ',
        16,  0,   0,   0,   1,   0,   1,   0,   0x22, 0x56, 0,   0,   0x44, 0xAC, 0,    0,
        2,   0,   16,  0,   'd', 'a', 't', 'a', 4,    0,    0,   0,   1,    0,    0xFE, 0xFF,
    };
    for (int i = 0; i < 48; ++i)
        EXPECT_EQ(out[i], want[i]) << "byte " << i;
}

} // namespace
