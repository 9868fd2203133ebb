// Output rates as exact ratios, and resampling to them through libsoxr.
#include "pcm_rate.h"

#include <soxr.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// The parser keeps den below 2^32 and so num below 2^52; every product formed here then fits
// in 128 bits.
__extension__ typedef unsigned __int128 u128;

static u128 gcd128(u128 a, u128 b)
{
    while (b != 0) {
        u128 t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// One side of a rate: digits, optionally a point and more digits. *mant is the digits as one
// whole number and *scale the power of ten it is to be divided by. 1 when it reads to *end, 0
// when it is not such a number, -1 when it has more digits than 64 bits hold.
static int read_decimal(const char* s, const char* end, uint64_t* mant, uint64_t* scale)
{
    uint64_t m = 0, sc = 1;
    bool digits = false, point = false, big = false;
    for (const char* p = s; p < end; ++p) {
        if (*p == '.' && !point && digits && p + 1 < end) {
            point = true;
            continue;
        }
        if (*p < '0' || *p > '9') return 0;
        digits = true;
        if (m > (UINT64_MAX - 9) / 10 || (point && sc > UINT64_MAX / 10)) {
            big = true;
            continue;
        }
        m = m * 10 + uint64_t(*p - '0');
        if (point) sc *= 10;
    }
    if (!digits) return 0;
    if (big) return -1;
    *mant = m;
    *scale = sc;
    return 1;
}

static std::string quoted(const char* text)
{
    return std::string(", not '") + text + "'";
}

int pcm_rate_parse(const char* text, pcm_rate* rate, std::string* why)
{
    const char* end = text + strlen(text);
    const char* slash = strchr(text, '/');
    const char* body = text[0] == '-' ? text + 1 : text;
    uint64_t m1 = 0, s1 = 1, m2 = 1, s2 = 1;
    int r1 = read_decimal(body, slash ? slash : end, &m1, &s1);
    int r2 = slash ? read_decimal(slash + 1, end, &m2, &s2) : 1;
    if (r1 == 0 || r2 == 0) {
        *why = "takes a rate in Hz (8000, 7575.76) or a clock and divider (1000000/132)" +
               quoted(text);
        return -1;
    }
    if (r1 < 0 || r2 < 0) {
        *why = "takes numbers of up to 19 digits" + quoted(text);
        return -1;
    }
    if (body != text || m1 == 0) {
        *why = "takes a rate above 0 Hz" + quoted(text);
        return -1;
    }
    if (m2 == 0) {
        *why = "takes a divider above 0" + quoted(text);
        return -1;
    }
    // (m1 / s1) / (m2 / s2), each product below 2^128.
    u128 num = u128(m1) * s2, den = u128(s1) * m2;
    u128 g = gcd128(num, den);
    num /= g;
    den /= g;
    if (num < u128(pcm_rate_min) * den || num > u128(pcm_rate_max) * den) {
        *why = "takes a rate from " + std::to_string(pcm_rate_min) + " to " +
               std::to_string(pcm_rate_max) + " Hz" + quoted(text);
        return -1;
    }
    if (den > UINT32_MAX) {
        *why = "takes a rate with fewer digits" + quoted(text);
        return -1;
    }
    rate->num = uint64_t(num);
    rate->den = uint64_t(den);
    return 0;
}

int pcm_rate_check(uint32_t in_rate, const pcm_rate& rate, std::string* why)
{
    // rate / in_rate within [1 / max_ratio, max_ratio].
    u128 n = rate.num, d = u128(rate.den) * in_rate;
    if (rate.num == 0 || rate.den == 0 || in_rate == 0) {
        *why = "has no rate to resample from or to";
        return -1;
    }
    if (n * pcm_rate_max_ratio >= d && n <= d * pcm_rate_max_ratio) return 0;
    pcm_rate lo{in_rate, pcm_rate_max_ratio}, hi{uint64_t(in_rate) * pcm_rate_max_ratio, 1};
    if (lo.num < uint64_t(pcm_rate_min) * lo.den) lo = {pcm_rate_min, 1};
    if (hi.num > pcm_rate_max) hi = {pcm_rate_max, 1};
    *why = "takes " + std::to_string(in_rate) + " Hz to " + pcm_rate_text(lo) + " ... " +
           pcm_rate_text(hi) + " Hz (1/" + std::to_string(pcm_rate_max_ratio) + " to " +
           std::to_string(pcm_rate_max_ratio) + " times), not " + pcm_rate_text(rate) + " Hz";
    return -1;
}

double pcm_rate_hz(const pcm_rate& rate)
{
    return double(rate.num) / double(rate.den);
}

uint32_t pcm_rate_whole(const pcm_rate& rate)
{
    u128 w = (u128(rate.num) * 2 + rate.den) / (u128(rate.den) * 2);
    return w > UINT32_MAX ? UINT32_MAX : uint32_t(w);
}

std::string pcm_rate_text(const pcm_rate& rate)
{
    char s[32];
    snprintf(s, sizeof s, "%.2f", pcm_rate_hz(rate));
    size_t n = strlen(s);
    while (s[n - 1] == '0')
        --n;
    if (s[n - 1] == '.') --n;
    return std::string(s, n);
}

bool pcm_rate_same(uint32_t in_rate, const pcm_rate& rate)
{
    return rate.den == 1 && rate.num == in_rate;
}

int64_t pcm_rate_frames(int64_t in_frames, uint32_t in_rate, const pcm_rate& rate)
{
    if (in_frames <= 0 || in_rate == 0 || rate.den == 0) return 0;
    // in_frames * num / (in_rate * den), rounded, split so that no product passes 2^128.
    u128 d = u128(in_rate) * rate.den;
    u128 whole = u128(in_frames) / d, part = u128(in_frames) % d;
    u128 q = whole * rate.num + (part * rate.num * 2 + d) / (d * 2);
    return q > u128(INT64_MAX) ? INT64_MAX : int64_t(q);
}

struct pcm_resampler {
    soxr_t soxr = nullptr;      // null at the input's own rate: only rounding then
    const double* in = nullptr; // the given input not yet taken
    size_t in_left = 0;
    int64_t given = 0;     // input samples given in all
    int64_t made = 0;      // output samples returned
    int64_t target = -1;   // the whole output's length, once the input has ended
    int64_t zeros_fed = 0; // silence fed after the end, to flush the filter
    uint32_t in_rate = 0;
    pcm_rate rate;
    double* made_d = nullptr; // the library's output, pcm_resample_chunk samples
    int16_t* out = nullptr;   // the same rounded
    double* zeros = nullptr;  // silence to feed, pcm_resample_chunk samples
};

// Nearest, halves to even, within 16 bits. Adding and taking away 1.5 * 2^52 leaves a double
// below 2^51 rounded so in the default rounding mode, as IEEE arithmetic does it on every
// build (SSE2, no fused or reordered operations without -ffast-math); the C library's
// nearbyint is a call that costs more than the resampling of the sample.
static int16_t to_16(double x)
{
    if (!(x > -32768.5)) return x != x ? 0 : -32768;
    if (x >= 32767.5) return 32767;
    const double shift = 6755399441055744.0;
    return int16_t((x + shift) - shift);
}

pcm_resampler* pcm_resample_open(uint32_t in_rate, const pcm_rate& rate, std::string* why)
{
    if (pcm_rate_check(in_rate, rate, why) != 0) return nullptr;
    void* block = calloc(1, sizeof(pcm_resampler));
    pcm_resampler* r = block ? new (block) pcm_resampler{} : nullptr;
    if (r) {
        r->made_d = static_cast<double*>(calloc(pcm_resample_chunk, sizeof(double)));
        r->out = static_cast<int16_t*>(calloc(pcm_resample_chunk, sizeof(int16_t)));
        r->zeros = static_cast<double*>(calloc(pcm_resample_chunk, sizeof(double)));
    }
    if (!r || !r->made_d || !r->out || !r->zeros) {
        pcm_resample_close(r);
        *why = "not enough memory to resample";
        return nullptr;
    }
    r->in_rate = in_rate;
    r->rate = rate;
    if (pcm_rate_same(in_rate, rate)) return r;

    // The library divides the two rates once; given as whole numbers it gets the ratio's
    // nearest double, which keeps the ratio as exact as a double can.
    double from = double(in_rate), to = pcm_rate_hz(rate);
    const u128 exact = u128(1) << 53;
    if (u128(in_rate) * rate.den < exact && rate.num < exact) {
        from = double(uint64_t(in_rate) * rate.den);
        to = double(rate.num);
    }
    // The library takes its filter's delay off the output itself: output sample 0 is input
    // sample 0. Double in and out, so that no dither is added and the rounding is ours.
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    r->soxr = soxr_create(from, to, 1, &error, &io, &quality, &runtime);
    if (!r->soxr || error) {
        *why = std::string("cannot set up the resampler: ") + (error ? error : "malloc failed");
        pcm_resample_close(r);
        return nullptr;
    }
    return r;
}

void pcm_resample_give(pcm_resampler* r, const double* in, size_t count)
{
    r->in = in;
    r->in_left = count;
    r->given += int64_t(count);
}

void pcm_resample_end(pcm_resampler* r)
{
    r->target = pcm_rate_frames(r->given, r->in_rate, r->rate);
}

// Rounds count of made_d into out and counts them made.
static long hand_out(pcm_resampler* r, const double* from, size_t count, const int16_t** out)
{
    for (size_t i = 0; i < count; ++i)
        r->out[i] = to_16(from[i]);
    r->made += int64_t(count);
    *out = r->out;
    return long(count);
}

long pcm_resample_take(pcm_resampler* r, const int16_t** out, std::string* why)
{
    bool ended = r->target >= 0;
    if (ended && r->made > r->target) {
        *why = "resampler made more samples than the input holds";
        return -1;
    }
    if (!r->soxr) {
        size_t n = r->in_left < pcm_resample_chunk ? r->in_left : pcm_resample_chunk;
        long got = hand_out(r, r->in, n, out);
        r->in += n;
        r->in_left -= n;
        return got;
    }
    // The filter reaches past the last input sample; silence after it brings out the rest.
    // It spans far less than this; the bound only keeps a fault from running forever.
    const int64_t most_zeros = int64_t(pcm_resample_chunk) * 1024;
    for (int idle = 0;;) {
        if (ended && r->made == r->target) return 0;
        const double* from = r->in;
        size_t len = r->in_left;
        if (len == 0) {
            if (!ended) return 0;
            if (r->zeros_fed > most_zeros) {
                *why = "resampler gave too few samples at the end";
                return -1;
            }
            from = r->zeros;
            len = pcm_resample_chunk;
        }
        size_t used = 0, done = 0;
        soxr_error_t error =
            soxr_process(r->soxr, from, len, &used, r->made_d, pcm_resample_chunk, &done);
        if (error) {
            *why = std::string("resampler failed: ") + error;
            return -1;
        }
        if (from == r->in) {
            r->in += used;
            r->in_left -= used;
        } else {
            r->zeros_fed += int64_t(used);
        }
        if (done > 0) {
            if (ended && int64_t(done) > r->target - r->made) done = size_t(r->target - r->made);
            return hand_out(r, r->made_d, done, out);
        }
        if (used == 0 && ++idle > 3) {
            *why = "resampler took no input";
            return -1;
        }
    }
}

int64_t pcm_resample_made(const pcm_resampler* r)
{
    return r->made;
}

void pcm_resample_close(pcm_resampler* r)
{
    if (!r) return;
    if (r->soxr) soxr_delete(r->soxr);
    free(r->made_d);
    free(r->out);
    free(r->zeros);
    free(r);
}
