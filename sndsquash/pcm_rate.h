// An output sample rate given as a number or a clock and divider, and the band-limited
// resampler that takes a mono signal to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A sample rate kept as the exact ratio num / den Hz, in lowest terms: 1000000/132 stays
// 250000/33, 7575.76 becomes 189394/25.
struct pcm_rate {
    uint64_t num = 0;
    uint64_t den = 1;
};

// The rates a user may ask for, whatever the input's, in Hz.
const uint32_t pcm_rate_min = 1, pcm_rate_max = 1000000;
// How far the resampler goes from the input's rate, either way.
const uint32_t pcm_rate_max_ratio = 256;

// Reads "8000", "7575.76" or "CLOCK/DIV" ("1000000/132"; either side may have a fraction)
// into *rate. 0, or -1 with *why set to what follows "sndsquash: option '--rate' " on the line
// that refuses it (the value quoted), *rate then untouched.
int pcm_rate_parse(const char* text, pcm_rate* rate, std::string* why);
// Whether the resampler takes a signal at in_rate Hz to rate: 0, or -1 with *why as above.
int pcm_rate_check(uint32_t in_rate, const pcm_rate& rate, std::string* why);

double pcm_rate_hz(const pcm_rate& rate);
// The rate for a WAV header: the nearest whole number of Hz, halves rounded up.
uint32_t pcm_rate_whole(const pcm_rate& rate);
// The rate as a person reads it, to two decimals at most: "8000", "7575.76", "172.27".
std::string pcm_rate_text(const pcm_rate& rate);
// Whether rate is in_rate itself, so that no resampling is needed.
bool pcm_rate_same(uint32_t in_rate, const pcm_rate& rate);
// Samples the resampler makes from in_frames at in_rate: in_frames * rate / in_rate, rounded
// to the nearest, halves up.
int64_t pcm_rate_frames(int64_t in_frames, uint32_t in_rate, const pcm_rate& rate);

// A resampler at libsoxr's very high quality (linear phase; flat to 0.91 of the output's
// Nyquist, -3 dB at 0.95; whatever lies above the output's Nyquist comes out below 16-bit
// rounding), computed in double precision. Its output sample 0 lines up with input sample 0,
// each output sample is rounded to 16 bits (to the nearest, halves to even, no dither) and
// clipped, and the whole output is exactly pcm_rate_frames(samples given, ...) long. At the
// input's own rate it only rounds. Memory is about 2 MB for the filter and its buffers,
// whatever the input's length.
struct pcm_resampler;

// nullptr with *why set when memory is short or the library refuses, as a whole sentence
// ("not enough memory to resample"); the caller checks the rates with pcm_rate_check first
// (open refuses them with its words too).
pcm_resampler* pcm_resample_open(uint32_t in_rate, const pcm_rate& rate, std::string* why);
// Hands over the next count input samples, in 16-bit units at full precision (a downmix of
// two 16-bit channels may end in .5). They must stay in place until pcm_resample_take has
// returned 0; call it until then before giving more.
void pcm_resample_give(pcm_resampler* r, const double* in, size_t count);
// No more input (nothing is given after it): pcm_resample_take then also makes the output's
// end.
void pcm_resample_end(pcm_resampler* r);
// The next output samples: *out points to them (up to pcm_resample_chunk, valid until the
// next call), and their count is returned; 0 once all that was given is taken (and, after
// pcm_resample_end, once the whole output is made); -1 with *why set on a failure (a
// whole sentence, as for open).
long pcm_resample_take(pcm_resampler* r, const int16_t** out, std::string* why);
// Output samples returned so far.
int64_t pcm_resample_made(const pcm_resampler* r);
void pcm_resample_close(pcm_resampler* r); // null is fine

const size_t pcm_resample_chunk = 4096;
