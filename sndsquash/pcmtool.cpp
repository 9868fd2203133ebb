// sndsquash's conversion state, its way to standard output, and the pipeline: the downmix, the
// conditioning stages and the encoder.
#include "pcmtool.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

thread_local pcm_state pcm;

// Trace lines name this unit by a constant: build systems pass absolute paths in __FILE__.
static const char trace_unit[] = "pcmtool.cpp";

// Checkpoint numbers; fixed, so that traces from any build line up.
enum checkpoint {
    CP_DOWNMIX_START = 19,
    CP_DOWNMIX_MIXED = 27,
    CP_DOWNMIX_PADDED = 38,
    CP_DOWNMIX_SMOOTHED = 51,
    CP_DC_START = 64,
    CP_DC_CLEAR = 69,
    CP_DC_SUM = 75,
    CP_DC_MEAN = 83,
    CP_DC_SUBTRACT = 93,
    CP_DC_RELEASE = 116,
    CP_DC_END = 119,
    CP_NORM_START = 142,
    CP_NORM_MEASURED = 169,
    CP_NORM_SCALE = 178,
    CP_NORM_END = 186,
    CP_TRIM_START = 196,
    CP_TRIM_COPY = 203,
    CP_TRIM_TAIL = 213,
    CP_TRIM_PAD = 221,
    CP_TRIM_END = 230,
    CP_CONVERT_START = 243,
    CP_ENCODER_RESET = 248,
    CP_BUFF_B_READY = 253,
    CP_DOWNMIX_CALL = 255,
    CP_DOWNMIX_BANNER = 257,
    CP_DOWNMIX_RETURNED = 260,
    CP_WAV_RELEASE = 262,
    CP_WAV_RELEASED = 264,
    CP_NORMALISE = 275,
    CP_TRIM = 283,
    CP_ENCODE = 292,
    CP_ENCODED = 300,
    CP_BUFF_B_RELEASE = 303,
    CP_BUFF_C_RELEASE = 305,
    CP_CONVERT_END = 307,
};

static std::string formatted(const char* format, va_list args)
{
    char small[256];
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(small, sizeof small, format, args);
    std::string text;
    if (n > 0 && size_t(n) < sizeof small) {
        text.assign(small, size_t(n));
    } else if (n > 0) {
        text.resize(size_t(n) + 1);
        vsnprintf(&text[0], text.size(), format, again);
        text.resize(size_t(n));
    }
    va_end(again);
    return text;
}

// The one place that writes standard output, so that where a conversion's lines go is decided
// here alone: a batch's conversion gathers them, to be printed with the rest of its input's.
static void say(const char* format, va_list args)
{
    if (pcm.run.log)
        pcm.run.log->append(formatted(format, args));
    else
        vprintf(format, args);
}

// The first why stays; a line is taken without its program name and its input's name.
static void keep_why(std::string line)
{
    if (!pcm.run.why.empty()) return;
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    const std::string program = "sndsquash: ", input = "'" + pcm.options.in_name + "': ";
    if (line.compare(0, program.size(), program) == 0) line.erase(0, program.size());
    if (line.compare(0, input.size(), input) == 0) line.erase(0, input.size());
    pcm.run.why = line;
}

void pcm_warn(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string line = formatted(format, args);
    va_end(args);
    if (!pcm.run.log) fputs(line.c_str(), stderr);
    keep_why(line);
}

void pcm_why(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    keep_why(formatted(format, args));
    va_end(args);
}

void pcm_say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    say(format, args);
    va_end(args);
}

void pcm_note(const char* format, ...)
{
    if (pcm.options.quiet) return;
    va_list args;
    va_start(args, format);
    say(format, args);
    va_end(args);
}

static void trace(checkpoint at)
{
    pcm_note("%s:%d\n", trace_unit, int(at));
}

void pcm_release_input()
{
    pcm_frames_release(&pcm.frames);
    pcm_input_release(&pcm.in);
}

void pcm_init()
{
    pcm_release_input();
    pcm_free(pcm.signal.buff_b);
    pcm_free(pcm.signal.buff_c);
    pcm_free(pcm.result.out);
    pcm_free(pcm.result.played);
    pcm = pcm_state{};
    pcm_alloc_fail_next = 0;
}

// Loops over blocks of VEC_BLOCK elements have a fixed trip count, which the compiler turns
// into vector code at -O2; whatever is left after the last whole block goes one by one.
enum { VEC_BLOCK = 64 };

// One mono sample from two stereo frames; each value is quartered, toward zero, before the sum.
static int16_t mix_one(const uint8_t* p)
{
    return int16_t(pcm_get_s16(p) / 4 + pcm_get_s16(p + 2) / 4 + pcm_get_s16(p + 4) / 4 +
                   pcm_get_s16(p + 6) / 4);
}

static void mix(const uint8_t* in, int16_t* __restrict out, size_t count)
{
    size_t k = 0;
    for (; k + VEC_BLOCK <= count; k += VEC_BLOCK) {
        const uint8_t* p = in + 8 * k;
        int16_t quarter[4 * VEC_BLOCK];
        for (int i = 0; i < 4 * VEC_BLOCK; ++i)
            quarter[i] = int16_t(pcm_get_s16(p + 2 * i) / 4);
        for (int j = 0; j < VEC_BLOCK; ++j)
            out[k + size_t(j)] = int16_t((quarter[4 * j] + quarter[4 * j + 1]) +
                                         (quarter[4 * j + 2] + quarter[4 * j + 3]));
    }
    for (; k < count; ++k)
        out[k] = mix_one(in + 8 * k);
}

// sum / 3 toward zero for |sum| <= 3 * 32768. The float 1/3 is a little above a third, so a
// multiple of 3 comes out as its quotient or just above, and any other sum lies a third or more
// from the next integer, far beyond the product's error: truncation is exact. Single precision
// keeps four lanes to a vector where integer division would not vectorise.
static int16_t third(int sum)
{
    return int16_t(int(float(sum) * (1.0f / 3.0f)));
}

// Three-tap mean in place, front to back: v[k] = (v[k] + v[k + 1] + v[k + 2]) / 3 for k below
// count, each v[k] replaced after it has been read for v[k - 1] and v[k - 2].
static void smooth(int16_t* v, size_t count)
{
    size_t k = 0;
    for (; k + VEC_BLOCK <= count; k += VEC_BLOCK) {
        int16_t* b = v + k;
        for (int j = 0; j < VEC_BLOCK; ++j)
            b[j] = third(b[j] + b[j + 1] + b[j + 2]);
    }
    for (; k < count; ++k)
        v[k] = third(v[k] + v[k + 1] + v[k + 2]);
}

// The downmix writes its mixed samples behind two zeros and then DOWNMIX_PAD zeros, into which
// the three-tap mean runs out; every signal buffer has SPARE samples of room past the signal, for
// what trimming adds to it.
enum { DOWNMIX_PAD = 1026, SPARE = 1024 };

void downmix(int16_t* out)
{
    int n = pcm.signal.conv_count;
    out[0] = 0;
    out[1] = 0;
    trace(CP_DOWNMIX_START);
    pcm_note("conv_count=%d \n", n);
    // Mixed sample k lands in out[k + 2], behind the two zeros. Each stretch is smoothed while
    // it is still in the cache: out[k] needs out[k + 2], the last sample mixed so far.
    size_t groups = size_t(n / 4), done = 0;
    while (done < groups) {
        const uint8_t* p;
        size_t run = pcm_frames_view(&pcm.frames, &pcm.in, &p, 8 * (groups - done)) / 8;
        if (run == 0) break; // a view holds a frame pair whenever the data does
        mix(p, out + 2 + done, run);
        smooth(out + done, run);
        pcm_frames_skip(&pcm.frames, &pcm.in, 8 * run);
        done += run;
    }
    trace(CP_DOWNMIX_MIXED);
    size_t w = 2 + groups;
    memset(out + w, 0, DOWNMIX_PAD * sizeof *out);
    w += DOWNMIX_PAD;
    trace(CP_DOWNMIX_PADDED);
    smooth(out + groups, w - 2 - groups);
    trace(CP_DOWNMIX_SMOOTHED);
    pcm.signal.conv_count = int(w - 2);
}

// Under --rate: the mono signal's length at the rate, from the frames the input holds.
static int64_t rate_samples()
{
    return pcm_rate_frames(pcm.signal.data_size / 4, uint32_t(pcm.run.in_rate), pcm.options.rate);
}

// The most samples a resampled signal may have: its codes, and a WAV of what they play, must
// stay within a run's 32-bit sizes.
enum : int64_t { MOST_RATE_SAMPLES = int64_t(1) << 30 };

int rate_fits()
{
    if (pcm.options.rate.num == 0) return 0;
    const char* name = pcm.options.in_name.c_str();
    std::string why;
    if (pcm_rate_check(uint32_t(pcm.run.in_rate), pcm.options.rate, &why) != 0) {
        pcm_note("\n"); // ends the tags' line before the message
        pcm_warn("sndsquash: option '--rate' for '%s' %s\n", name, why.c_str());
        return -1;
    }
    int64_t samples = rate_samples();
    if (samples > MOST_RATE_SAMPLES) {
        pcm_note("\n");
        pcm_warn("sndsquash: option '--rate' for '%s' makes %lld samples; a run makes at most "
                 "%lld\n",
                 name, (long long)samples, (long long)MOST_RATE_SAMPLES);
        return -1;
    }
    return 0;
}

int64_t codes_room()
{
    if (pcm.options.rate.num == 0) return pcm.signal.data_size / 16 + 1024;
    return rate_samples() / 2 + 1024; // trimming adds at most 258 samples
}

int out_rate_whole()
{
    if (pcm.options.rate.num == 0) return pcm.run.in_rate / 2;
    return int(pcm_rate_whole(pcm.options.rate));
}

// Frames mixed per call of the resampler: 32 KB of doubles.
enum { MIX_FRAMES = 4096 };

// Copies what the resampler has ready into out from *w on: 0, or -1 (told).
static int take_resampled(pcm_resampler* r, int16_t* out, int64_t room, int64_t* w)
{
    const int16_t* got;
    long n;
    std::string why;
    while ((n = pcm_resample_take(r, &got, &why)) > 0) {
        if (*w + n > room) {
            why = "resampler made more samples than were asked for";
            n = -1;
            break;
        }
        memcpy(out + *w, got, size_t(n) * sizeof *out);
        *w += n;
    }
    if (n < 0) {
        pcm_warn("sndsquash: '%s': %s\n", pcm.options.in_name.c_str(), why.c_str());
        return -1;
    }
    return 0;
}

// The --rate front end: each frame's channels mixed at full precision from the samples as
// stored, resampled to the rate and rounded to 16 bits into out, which has room for
// rate_samples(); conv_count becomes that. At the input's own rate the mix is only rounded.
// 0, or -1 (told).
static int resample(int16_t* out)
{
    const pcm_rate& rate = pcm.options.rate;
    uint32_t in_rate = uint32_t(pcm.run.in_rate);
    int64_t frames = pcm.signal.data_size / 4, room = rate_samples();
    std::string why;
    double* mixed = static_cast<double*>(pcm_calloc(MIX_FRAMES, sizeof(double)));
    pcm_resampler* r = mixed ? pcm_resample_open(in_rate, rate, &why) : nullptr;
    if (!r) {
        if (!mixed) why = "not enough memory to resample";
        pcm_warn("sndsquash: '%s': %s\n", pcm.options.in_name.c_str(), why.c_str());
        pcm_free(mixed);
        return -1;
    }
    int64_t done = 0, w = 0;
    int rc = 0;
    while (rc == 0 && done < frames) {
        size_t want = size_t(std::min<int64_t>(frames - done, MIX_FRAMES));
        size_t run = pcm_frames_mono(&pcm.frames, &pcm.in, mixed, want);
        if (run == 0) break; // the input ended early
        done += int64_t(run);
        pcm_resample_give(r, mixed, run);
        rc = take_resampled(r, out, room, &w);
    }
    if (rc == 0) {
        pcm_resample_end(r);
        rc = take_resampled(r, out, room, &w);
    }
    pcm_resample_close(r);
    pcm_free(mixed);
    pcm.signal.conv_count = int(w);
    pcm_note("resampled=%lld \n", (long long)w);
    return rc;
}

static int16_t saturate16(int v)
{
    return int16_t(std::clamp(v, -32768, 32767));
}

static int magnitude(int v)
{
    return v > 0 ? v : -v;
}

enum { DC_BLOCK = 1024 };

static_assert(DC_BLOCK == 1 << 10, "per_block shifts by 10");

static int block_sum(const int16_t* v)
{
    int sum = 0;
    for (int j = 0; j < DC_BLOCK; ++j)
        sum += v[j];
    return sum;
}

// n / DC_BLOCK toward zero, in shifts that vectorise.
static int per_block(int n)
{
    return (n + ((n >> 31) & (DC_BLOCK - 1))) >> 10;
}

// dst[r] = src[r] - (base + r * slope) / DC_BLOCK for r below len, the difference saturated:
// a wrapped difference would turn a loud sample into a click. dst may be src; each block is
// read whole before it is written, which lets the compiler vectorise without asking.
static void subtract_ramp(const int16_t* src, int16_t* dst, int len, int base, int slope)
{
    int r = 0, at = base;
    for (; r + VEC_BLOCK <= len; r += VEC_BLOCK) {
        int16_t in[VEC_BLOCK];
        memcpy(in, src + r, sizeof in);
        for (int j = 0; j < VEC_BLOCK; ++j) {
            dst[r + j] = saturate16(in[j] - per_block(at));
            at += slope;
        }
    }
    for (; r < len; ++r) {
        dst[r] = saturate16(src[r] - per_block(at));
        at += slope;
    }
}

int remove_dc(const int16_t* src, int16_t* dst)
{
    trace(CP_DC_START);
    int count = pcm.signal.conv_count;
    int blocks = count / DC_BLOCK;
    // means[0] and the entries after the last block stay 0: the offset fades in and out.
    int32_t* means = static_cast<int32_t*>(pcm_calloc(size_t(blocks) + 4, sizeof(int32_t)));
    if (!means) {
        pcm_say("malloc dc error\n");
        return -1;
    }
    trace(CP_DC_CLEAR);
    trace(CP_DC_SUM);
    for (int b = 0; b < blocks; ++b)
        means[b + 1] = block_sum(src + size_t(b) * DC_BLOCK);
    for (int i = blocks * DC_BLOCK; i < count; ++i)
        means[blocks + 1] += src[i];
    trace(CP_DC_MEAN);
    // A partial last block is divided by the full length as well.
    for (int k = 0; k < blocks + 4; ++k)
        means[k] /= DC_BLOCK;
    trace(CP_DC_SUBTRACT);
    // Each mean stands at its block's centre; between centres the offset is interpolated,
    // over the first half of block b from mean b - 1 to mean b, over the second half on to
    // mean b + 1 (means[b + 1] is block b's mean).
    for (int b = 0; b * DC_BLOCK < count; ++b) {
        int at = b * DC_BLOCK, len = count - at < DC_BLOCK ? count - at : DC_BLOCK;
        int half = DC_BLOCK / 2;
        subtract_ramp(src + at, dst + at, len < half ? len : half, half * (means[b] + means[b + 1]),
                      means[b + 1] - means[b]);
        if (len > half)
            subtract_ramp(src + at + half, dst + at + half, len - half, DC_BLOCK * means[b + 1],
                          means[b + 2] - means[b + 1]);
    }
    trace(CP_DC_RELEASE);
    pcm_free(means);
    trace(CP_DC_END);
    return 0;
}

enum { PEAK_RUN = 256 };

// The largest magnitude in v[0 .. len), at full width.
static int peak_of(const int16_t* v, int len)
{
    int16_t hi = 0, lo = 0;
    int i = 0;
    for (; i + VEC_BLOCK <= len; i += VEC_BLOCK) {
        for (int j = 0; j < VEC_BLOCK; ++j) {
            hi = v[i + j] > hi ? v[i + j] : hi;
            lo = v[i + j] < lo ? v[i + j] : lo;
        }
    }
    for (; i < len; ++i) {
        hi = v[i] > hi ? v[i] : hi;
        lo = v[i] < lo ? v[i] : lo;
    }
    return hi > -lo ? hi : -lo;
}

// Raises *max_vol through v[from .. to), telling each new maximum as it is met.
static void note_rises(const int16_t* v, int from, int to, int* max_vol)
{
    for (int i = from; i < to; ++i) {
        int a = magnitude(v[i]);
        if (a > *max_vol) {
            pcm_note("peek addr=%08X\n", unsigned(2 * i));
            *max_vol = a;
        }
    }
}

// v[i] * 32767 / set_vol toward zero, for |v[i]| <= set_vol < 2^17. The double product misses
// the quotient, at most 32767, by under 2^-36, while a quotient that is not whole lies at least
// 1 / set_vol > 2^-17 from the next integer; a nudge of 2^-20 away from zero therefore lifts
// whole quotients clear of rounding below them and truncates every other one right. It
// vectorises; the integer division does not.
static void scale(int16_t* v, int count, int set_vol)
{
    const double r = 1.0 / set_vol;
    int i = 0;
    for (; i + VEC_BLOCK <= count; i += VEC_BLOCK) {
        int32_t t[VEC_BLOCK];
        for (int j = 0; j < VEC_BLOCK; ++j)
            t[j] = v[i + j] * 32767;
        for (int j = 0; j < VEC_BLOCK; ++j) {
            double q = t[j] * r;
            t[j] = int32_t(q + (q < 0 ? -0x1p-20 : 0x1p-20));
        }
        for (int j = 0; j < VEC_BLOCK; ++j)
            v[i + j] = int16_t(t[j]);
    }
    for (; i < count; ++i)
        v[i] = int16_t(v[i] * 32767 / set_vol);
}

void normalise(int16_t* values)
{
    trace(CP_NORM_START);
    int count = pcm.signal.conv_count;
    const int window = pcm.signal.window; // one second of the signal
    int max_vol = 0, window_peak = 0, peak_sum = 0, windows = 0;
    for (int at = 0; at < count; at += window) {
        // The sample on a boundary may be the loudest, but belongs to no window.
        note_rises(values, at, at + 1, &max_vol);
        peak_sum += window_peak / 16;
        window_peak = 0;
        ++windows;
        int end = count - at > window ? at + window : count;
        for (int i = at + 1; i < end; i += PEAK_RUN) {
            int len = end - i < PEAK_RUN ? end - i : PEAK_RUN;
            int a = peak_of(values + i, len);
            if (a > max_vol) note_rises(values, i, i + len, &max_vol);
            if (a > window_peak) window_peak = a;
        }
    }
    --windows; // the last window is unfinished
    pcm_note("max_vol=%d\n", max_vol);
    trace(CP_NORM_MEASURED);
    // Under 16 complete windows there is no loudness figure; the peak alone decides.
    int avg_vol = windows / 16 > 0 ? peak_sum / (windows / 16) : 0;
    pcm_note("avg_vol=%d\n", avg_vol);
    // Bring the peak to 95 % or the loudness figure to 80 % of full scale, whichever gains
    // less; 20/19 rounds down and 5/4 rounds up then gives one less, exactly in integers.
    // The figure is at most 31 peaks of 2048 over 1, so set_vol stays below 80000.
    int by_max = int(int64_t(max_vol) * 20 / 19);
    int by_avg = avg_vol > 0 ? int((int64_t(avg_vol) * 5 + 3) / 4 - 1) : 0;
    int set_vol = by_avg > by_max ? by_avg : by_max;
    pcm_note("set_vol=%d\n", set_vol);
    trace(CP_NORM_SCALE);
    if (set_vol > 0) scale(values, count, set_vol);
    trace(CP_NORM_END);
}

enum { QUIET = 512, TAIL = 256 };

static bool loud(int16_t v)
{
    return magnitude(v) > QUIET;
}

// The index of the first loud sample in v[0 .. count), or count.
static int first_loud(const int16_t* v, int count)
{
    int i = 0;
    while (i + VEC_BLOCK <= count && peak_of(v + i, VEC_BLOCK) <= QUIET)
        i += VEC_BLOCK;
    while (i < count && !loud(v[i]))
        ++i;
    return i;
}

// One past the last loud sample in v[0 .. count), or 0.
static int end_of_loud(const int16_t* v, int count)
{
    int i = count;
    while (i >= VEC_BLOCK && peak_of(v + i - VEC_BLOCK, VEC_BLOCK) <= QUIET)
        i -= VEC_BLOCK;
    while (i > 0 && !loud(v[i - 1]))
        --i;
    return i;
}

void trim_silence(const int16_t* src, int16_t* dst)
{
    trace(CP_TRIM_START);
    int count = pcm.signal.conv_count;
    int first = first_loud(src, count);
    trace(CP_TRIM_COPY);
    // Only the stretch up to the last loud sample survives, so only that is moved; the zeros
    // go in after it, since in place they may lie where it was.
    int kept = end_of_loud(src + first, count - first);
    if (kept > 0) memmove(dst + 2, src + first, size_t(kept) * sizeof *dst);
    dst[0] = 0;
    dst[1] = 0;
    int n = 2 + kept;
    trace(CP_TRIM_TAIL);
    if (kept == 0) n = 0; // the two leading zeros are quiet as well
    trace(CP_TRIM_PAD);
    memset(dst + n, 0, TAIL * sizeof *dst);
    pcm.signal.conv_count = n + TAIL;
    trace(CP_TRIM_END);
}

// What the decoder plays from the codes just written, and how far it is from the signal they
// were chosen for.
static int play_back(int bytes)
{
    int count = 2 * bytes;
    pcm.result.played = static_cast<int16_t*>(pcm_calloc(size_t(count) + 1, sizeof(int16_t)));
    if (!pcm.result.played) {
        pcm_say("malloc preview error\n");
        return -1;
    }
    codec_decode_bytes(pcm.options.codec.kind, pcm.options.codec.high_first, pcm.result.out, bytes,
                       pcm.result.played);
    pcm.result.played_count = count;
    pcm.result.played_snr = snr_db(pcm.signal.buff_b, pcm.result.played, count);
    return 0;
}

int convert()
{
    trace(CP_CONVERT_START);
    trace(CP_ENCODER_RESET);
    // convert_input keeps data_size within 32 bits
    pcm.signal.conv_count = int(pcm.signal.data_size / 2);
    bool resampling = pcm.options.rate.num != 0;

    // Room for n samples, and for the downmixed signal, which is longer for short chunks; the
    // trimmed signal, up to 258 samples longer still, is written here too. Resampled, room for
    // the signal at the rate.
    int n = pcm.signal.conv_count;
    size_t mixed = resampling ? size_t(rate_samples()) : size_t(n / 4) + DOWNMIX_PAD;
    size_t room = (size_t(n) > mixed && !resampling ? size_t(n) : mixed) + SPARE;
    pcm.signal.buff_b = static_cast<int16_t*>(pcm_calloc(room, sizeof(int16_t)));
    if (!pcm.signal.buff_b) {
        pcm_say("malloc buff_b error\n");
        return -1;
    }
    plat_hint_large(pcm.signal.buff_b,
                    (mixed + SPARE) * sizeof(int16_t)); // the part the stages use
    trace(CP_BUFF_B_READY);
    trace(CP_DOWNMIX_CALL);
    trace(CP_DOWNMIX_BANNER);
    if (!resampling) {
        pcm_note("FREQ. CONV ST_44KHz -> MO_22KHz\n");
        downmix(pcm.signal.buff_b);
    } else {
        std::string to = pcm_rate_text(pcm.options.rate);
        if (pcm_rate_same(uint32_t(pcm.run.in_rate), pcm.options.rate))
            pcm_note("MIX TO MONO AT %s Hz, NOT RESAMPLED\n", to.c_str());
        else
            pcm_note("MIX TO MONO, RESAMPLE %d Hz -> %s Hz\n", pcm.run.in_rate, to.c_str());
        pcm_note("conv_count=%d \n", n);
        pcm.signal.window = out_rate_whole();
        if (resample(pcm.signal.buff_b) != 0) {
            pcm_release_input();
            pcm_free(pcm.signal.buff_b);
            pcm.signal.buff_b = nullptr;
            return -1;
        }
    }
    trace(CP_DOWNMIX_RETURNED);
    trace(CP_WAV_RELEASE);
    pcm_release_input();
    trace(CP_WAV_RELEASED);

    // The stages all work in place in the first buffer: every fresh page costs a fault, and a
    // second buffer written through would double them. The second is still allocated, with room
    // for the trimmed signal, so that a run without memory for both stops here with its message;
    // untouched, it holds address space but no memory.
    pcm.signal.buff_c =
        static_cast<int16_t*>(pcm_calloc(size_t(pcm.signal.conv_count) + SPARE, sizeof(int16_t)));
    if (!pcm.signal.buff_c) {
        pcm_say("malloc buff_c error\n");
        pcm_free(pcm.signal.buff_b);
        pcm.signal.buff_b = nullptr;
        return -1;
    }

    // Without its block means the DC stage leaves the signal as it is.
    if (pcm.options.dc_flag == 1) {
        pcm_note("DEDC CONV\n");
        remove_dc(pcm.signal.buff_b, pcm.signal.buff_b);
    }
    trace(CP_NORMALISE);
    if (pcm.options.norm_flag == 1) {
        pcm_note("NORMALIZE\n");
        normalise(pcm.signal.buff_b);
    }
    trace(CP_TRIM);
    if (pcm.options.trim_flag == 1) {
        pcm_note("CUT BLANK\n");
        trim_silence(pcm.signal.buff_b, pcm.signal.buff_b);
    }
    trace(CP_ENCODE);
    pcm_note("PCM to ADPCM ENCODE\n");
    // An odd last sample has no partner and is dropped.
    int bytes = pcm.signal.conv_count / 2;
    int rc = codec_encode(&pcm.options.codec, pcm.signal.buff_b, bytes, pcm.result.out);
    if (rc != 0) pcm_say("malloc search error\n");
    if (rc == 0 && pcm.options.preview) rc = play_back(bytes);
    trace(CP_ENCODED);
    pcm.result.out_len = bytes;
    trace(CP_BUFF_B_RELEASE);
    pcm_free(pcm.signal.buff_b);
    pcm.signal.buff_b = nullptr;
    trace(CP_BUFF_C_RELEASE);
    pcm_free(pcm.signal.buff_c);
    pcm.signal.buff_c = nullptr;
    trace(CP_CONVERT_END);
    return rc;
}
