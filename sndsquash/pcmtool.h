// sndsquash's conversion pipeline, conditioning stages and ADPCM encoder.
#pragma once

#include "pcm_alloc.h"
#include "pcm_codec.h"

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
