// The 4-bit ADPCM codec: the players a code stream can be made for, the default encoder, an
// encoder matched to each player and a search over code sequences. Plain functions over the
// caller's buffers; nothing printed.
#pragma once

#include <cstddef>
#include <cstdint>

// Running state of the 4-bit encoder.
struct adpcm_state {
    int16_t predictor = 0;
    int8_t step_index = 0;
};

int encode_sample(adpcm_state* state, int16_t sample);
// Encodes samples[0 .. 2 * bytes) into out[0 .. bytes), two codes a byte, low nibble first,
// as encode_sample would one after the other, and leaves *state as it would.
void encode_pairs(adpcm_state* state, const int16_t* samples, int bytes, uint8_t* out);

// The players a code stream is made for. Each starts at signal 0, step index 0, moves by a
// step-table multiple chosen by the code and changes its index alike; they differ in the move.
//  exact: step * (4m + 2) in 16-bit units, the signal held to 16 bits; what encode_sample
//         itself tracks, and the default.
//  chip:  12-bit, (step >> 3) plus step >> 2, step >> 1 and step for magnitude bits 0, 1, 2,
//         as sound chips add shifted steps; the signal held to -2048 ... 2047.
//  soft:  12-bit, ((2m + 1) * step) >> 3, as software players multiply; held likewise.
// Signals are kept in 16-bit output units: the 12-bit players' times 16.
enum codec_kind { CODEC_EXACT, CODEC_CHIP, CODEC_SOFT };

struct codec_state {
    int signal = 0;     // what the player outputs
    int step_index = 0; // 0 ... 48
};

// Plays one code (its low 4 bits): the player's next output.
int codec_decode(codec_kind kind, codec_state* s, int code);
// The one-code-per-sample encoder matched to a player: for exact the quantiser of
// encode_sample; else the code whose squared error here, plus the least the next sample (next;
// the sample itself at the end) can then have, is least, the smaller magnitude on a tie. *s
// becomes what the player holds after the code.
int codec_greedy(codec_kind kind, codec_state* s, int sample, int next);
// Plays bytes * 2 codes into out; high_first takes each byte's high four bits first.
void codec_decode_bytes(
    codec_kind kind, bool high_first, const uint8_t* in, int bytes, int16_t* out);

// Called every so often by a long search with the samples done and the total.
struct codec_progress {
    void (*report)(void* user, int64_t done, int64_t total) = nullptr;
    void* user = nullptr;
};

// A beam search: how many paths it keeps, how many of the nearest codes it tries from each, and
// how it keeps the paths apart. Paths whose player signals lie in one cell (2^cell output units
// wide, at one step index) compete for per_cell places there, so that near-copies of one way
// through cannot fill the beam; cell 0 merges only equal states.
struct search_params {
    int width;
    int codes;
    bool spread = false; // also the largest code toward the target, which raises the step most
    int cell = 0;
    int per_cell = 1; // 1 ... 4
};

search_params search_level(int level); // levels 1 ... 9; more effort with each

// Chooses count codes for the player to reproduce x as closely as it can, in squared error,
// and writes them two a byte. The result is never worse than codec_greedy's. Returns the
// squared error the player makes, or -1 when working memory cannot be had.
int64_t codec_search(codec_kind kind,
                     search_params sp,
                     const int16_t* x,
                     int64_t count,
                     uint8_t* out,
                     bool high_first,
                     const codec_progress* progress);

struct codec_options {
    codec_kind kind = CODEC_EXACT;
    int search = 0;          // 0: codec_greedy; 1 ... 9: codec_search at that level
    bool high_first = false; // each byte's first code in its high four bits
    codec_progress progress;
};

// Encodes samples[0 .. 2 * bytes) into out[0 .. bytes): for exact without a search, the bytes
// of encode_pairs. 0, or -1 when the search has no working memory.
int codec_encode(const codec_options* o, const int16_t* samples, int bytes, uint8_t* out);

// Signal-to-noise ratio of got against ref in dB; 999 when they are equal.
double snr_db(const int16_t* ref, const int16_t* got, int count);
