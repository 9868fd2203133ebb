// sndsquash's conversion pipeline, conditioning stages and ADPCM encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Where the WAV comes from: an open file, or bytes handed over in memory. Either way it is
// read into one piece of up to 1 MiB at a time, so that memory stays below the input's size
// and a conversion from memory runs the code a run from a file does.
struct pcm_input {
    int fd = -1;                  // the open file, or -1 for bytes in memory
    const uint8_t* mem = nullptr; // the bytes in memory; not owned
    int64_t size = 0;             // bytes in the file when it was opened, or in memory
    int64_t taken = 0;            // bytes brought into the piece so far
    uint8_t* piece = nullptr;     // the bytes in hand; owned
    size_t room = 0;              // the piece's size: the input's, but no more than 1 MiB
    size_t at = 0, len = 0;       // the unread bytes in hand are piece[at .. len)
    // Frames of any other layout than 16-bit stereo are widened here, a stretch at a time, to
    // the 16-bit stereo bytes the downmix takes; null while the data is taken as it lies.
    uint8_t* wide = nullptr;          // owned
    size_t wide_room = 0;             // a multiple of 8 bytes
    size_t wide_at = 0, wide_len = 0; // the unread widened bytes are wide[wide_at .. wide_len)
    int64_t frames_left = 0;          // frames of the data chunk not yet widened
    int sample = 0;                   // how a sample is stored: a pcm_sample
    int channels = 2, block = 4;      // a frame's samples, and its bytes
};

// The one-line meter a long run draws on a terminal's standard error while it reads.
struct pcm_meter {
    bool wanted = false; // standard error is a terminal and the run is not quiet
    double start = 0;    // when the run began, in pcm_seconds
    double drawn_at = 0; // when the line was last drawn
    size_t width = 0;    // characters of it on the terminal now; 0 when none
};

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
// squared error the player makes, or -1 when working memory cannot be had (message printed).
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
// of encode_pairs. 0, or -1 when the search has no memory.
int codec_encode(const codec_options* o, const int16_t* samples, int bytes, uint8_t* out);

// What a run keeps, process-wide, and who changes it.
struct pcm_state {
    std::string in_name;             // the input as named on the command line (parse_options)
    std::vector<std::string> inputs; // every input named, in order; in_name is the last (options)
    std::string out_option;    // --output's file; empty for the name beside the input (options)
    bool quiet = false;        // no progress lines; warnings and errors still shown (options)
    bool strict = false;       // a misfit data size or a second input fails the run (options)
    pcm_meter meter;           // (sndsquash_main, the reader)
    pcm_input in;              // the input being read; gone after the downmix (loader, convert)
    bool read_failed = false;  // a read of the input failed; nothing is written (loader)
    int64_t data_size = 0;     // bytes of sample data as 16-bit stereo, below 4 GiB (loader)
    int conv_count = 0;        // samples in the current signal (downmix, stages)
    int16_t* buff_b = nullptr; // the current signal; the stages work on it in place (convert)
    int16_t* buff_c = nullptr; // untouched: taken so that a run without room for it stops
    int dc_flag = 1, norm_flag = 1, trim_flag = 1; // a stage runs when its flag is 1 (options)
    uint8_t* out = nullptr;     // ADPCM bytes (allocated by the loader, filled by convert)
    int out_len = 0;            // room in out until convert sets the bytes encoded
    int alloc_fail_next = 0;    // tests: the n-th allocation from now fails (0: never)
    codec_options codec;        // the decoder, search level and nibble order (options)
    bool preview = false;       // also write what the decoder plays, and its SNR (options)
    std::string preview_option; // --preview's file; empty for the output's name (options)
    bool decode = false;        // the input is codes, the output the WAV played (options)
    int rate = 0;               // --rate: the decoded WAV's rate; 0 when not given (options)
    int in_rate = 44100;        // the input's sample rate (loader); the output's is half
    int16_t* played = nullptr;  // --preview: what the decoder plays (convert)
    int played_count = 0;
    double played_snr = 0; // in dB, against the signal the encoder was given (convert)
};

extern pcm_state pcm;
void pcm_init(); // frees what pcm still owns, then pcm = pcm_state{}

// printf for progress lines: nothing when quiet.
void pcm_note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// calloc, except under a test's fail-next switch; a request for 0 bytes fails as well.
void* pcm_calloc(size_t count, size_t size);
void pcm_free(void* block);

// The input, read a piece at a time. Opening takes the first piece, allocated for the input's
// size up to 1 MiB; both print what a run prints on failure and return -1, else 0.
int pcm_input_file(const char* name);
int pcm_input_memory(const uint8_t* bytes, size_t length);
// The unread bytes from the read position on: min(want, bytes left, 1 MiB) of them, or fewer
// only when the file ends early; a missing byte reads as zero.
size_t pcm_input_view(const uint8_t** at, size_t want);
void pcm_input_skip(size_t bytes); // no more than the last view showed
void pcm_release_input();          // the piece and the file, once the samples are downmixed

// How a sample of a data chunk is stored.
enum pcm_sample { PCM_U8 = 1, PCM_S16, PCM_S24, PCM_S32, PCM_F32, PCM_F64 };

// A format chunk's fields, as read.
struct pcm_format {
    unsigned tag = 0;        // the format tag; an extensible chunk's is 0xFFFE
    unsigned sub_tag = 0;    // an extensible chunk's sub-format: its GUID's first two bytes
    uint32_t chunk_size = 0; // of the format chunk's body
    unsigned channels = 0;
    uint32_t rate = 0;
    unsigned block = 0; // the block alignment: bytes per frame
    unsigned bits = 0;  // bits per sample
};

// What a walk of a RIFF file's chunks found.
struct pcm_chunks {
    pcm_format format;     // the first format chunk of 16 bytes or more
    int64_t data_at = 0;   // where the data chunk's samples begin
    uint32_t declared = 0; // the data chunk's size
};

// Walks the chunks of a file that begins "RIFF", a size, "WAVE", from byte 12 on: each header
// wholly inside the file, each body padded to an even length, up to the first data chunk, with a
// format chunk of at least 16 bytes before it. head[0 .. held) is the input's first view, the
// read position still at its start. 1 when they walk, the read position then at the samples;
// 0 when not, with nothing read beyond head; -1 when not, after reading on past head, which only
// may_read_on allows.
int pcm_walk_chunks(const uint8_t* head, size_t held, bool may_read_on, pcm_chunks* found);
// How the format's samples are stored, or 0 when they cannot be converted; then *why says so.
int pcm_sample_kind(const pcm_format& format, std::string* why);
// From here on the downmix takes `frames` frames of the given layout from the read position,
// widened. 0, or -1 when there is no room for the widened stretch (its message printed).
int pcm_widen_frames(int sample, int channels, int block, int64_t frames);
// The downmix's input: 16-bit stereo bytes from its read position on, as pcm_input_view and
// pcm_input_skip give them, widened first where the data chunk holds another layout.
size_t pcm_frames_view(const uint8_t** at, size_t want);
void pcm_frames_skip(size_t bytes);

// Signal-to-noise ratio of got against ref in dB; 999 when they are equal.
double snr_db(const int16_t* ref, const int16_t* got, int count);
// A 16-bit mono WAV of count samples: 44 + 2 * count bytes into out. Returns that length.
size_t wav16_write(const int16_t* samples, int count, int rate, uint8_t* out);

// Pipeline: downmix, the enabled stages, then the encoder into pcm.out. 0, or -1 when a
// working buffer cannot be allocated (its message already printed).
int convert();
void downmix(int16_t* out); // pcm.data_size bytes from the input's read position on
// The stages that read src and write dst may be given one buffer as both.
int remove_dc(const int16_t* src, int16_t* dst); // -1: no room for its block means
void normalise(int16_t* values);
void trim_silence(const int16_t* src, int16_t* dst);

// Tag scan over the first length bytes of a file: the address of the data chunk's size field,
// or null. Never reads outside [bytes, bytes + length).
const uint8_t* find_data_chunk(const uint8_t* bytes, size_t length);
int write_output();

// Converts a WAV file held in memory as a run converts a file, with the stage flags as they
// stand (all on after pcm_init), and keeps no output: 0, or -1 on failure. Prints what a run
// prints, less the argument, file and "done" lines.
int pcm_convert_memory(const uint8_t* bytes, size_t length);

// Command line; parse_options returns -1 to go on, or the status to end with.
void show_usage();
void show_help();
int parse_options(int argc, char** argv);

// The meter's line after `seconds` of a run that has read `done` of `total` bytes, and whether
// it is due now: only once the run has taken a second, and at most ten times a second.
std::string pcm_meter_line(int64_t done, int64_t total, double seconds);
bool pcm_meter_due(const pcm_meter& meter, double now);
// The meter's line while a search has chosen codes for `done` of `total` samples at `rate`.
std::string pcm_search_meter_line(int64_t done, int64_t total, int rate);
int sndsquash_main(int argc, char** argv);
