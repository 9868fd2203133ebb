// The WAV format both ways: the tag scan, the chunk walk and the format chunk of an input read
// through the byte source, its samples widened to 16-bit stereo, and the 16-bit mono WAV that
// --preview and --decode write. Nothing printed: what fails is returned or told in words.
#pragma once

#include "pcm_source.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Little-endian fields, read and written a byte at a time.
inline unsigned pcm_get16(const uint8_t* p)
{
    return unsigned(p[0]) | unsigned(p[1]) << 8;
}

// A signed 16-bit sample.
inline int16_t pcm_get_s16(const uint8_t* p)
{
    return int16_t(pcm_get16(p));
}

inline uint32_t pcm_get32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void pcm_put16(uint8_t* p, unsigned v)
{
    p[0] = uint8_t(v & 0xFF);
    p[1] = uint8_t((v >> 8) & 0xFF);
}

inline void pcm_put32(uint8_t* p, uint32_t v)
{
    pcm_put16(p, v & 0xFFFF);
    pcm_put16(p + 2, v >> 16);
}

// The four tags the tag scan looks for, in order.
extern const char pcm_scan_tag[4][5];

// The tag scan over the first length bytes of a file: the address of the data chunk's size
// field, or null; *met tells how many of the four tags it found. Never reads outside
// [bytes, bytes + length).
const uint8_t* pcm_scan_tags(const uint8_t* bytes, size_t length, int* met);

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
int pcm_walk_chunks(
    pcm_input* in, const uint8_t* head, size_t held, bool may_read_on, pcm_chunks* found);
// How the format's samples are stored, or 0 when they cannot be converted; then *why says so.
int pcm_sample_kind(const pcm_format& format, std::string* why);

// The data chunk's frames as the downmix takes them, 16-bit stereo: as they lie in the input,
// or, for any other layout, widened a stretch at a time.
struct pcm_frames {
    uint8_t* wide = nullptr;          // the widened bytes; null while the data is taken as it lies
    size_t wide_room = 0;             // a multiple of 8 bytes
    size_t wide_at = 0, wide_len = 0; // the unread widened bytes are wide[wide_at .. wide_len)
    int64_t frames_left = 0;          // frames of the data chunk not yet widened
    int sample = 0;                   // how a sample is stored: a pcm_sample
    int channels = 2, block = 4;      // a frame's samples, and its bytes
};

// From here on `frames` frames of the given layout are taken from the input's read position,
// widened. 0, or -1 when there is no room for the widened stretch (wide_room then tells how
// much was asked for).
int pcm_frames_widen(pcm_frames* f, int sample, int channels, int block, int64_t frames);
// 16-bit stereo bytes from the read position on, as pcm_input_view and pcm_input_skip give them.
size_t pcm_frames_view(pcm_frames* f, pcm_input* in, const uint8_t** at, size_t want);
void pcm_frames_skip(pcm_frames* f, pcm_input* in, size_t bytes);
// The next frames (up to `frames`) from the read position on, each the mean of its channels in
// 16-bit units at full precision, taken from the samples as stored (-32768 ... 32767, with the
// fraction 24 and 32 bits and floats carry). Returns how many; fewer only when the input ends.
// Either this or pcm_frames_view reads a data chunk, not both.
size_t pcm_frames_mono(pcm_frames* f, pcm_input* in, double* out, size_t frames);
void pcm_frames_release(pcm_frames* f);

// A 16-bit mono WAV of count samples: 44 + 2 * count bytes into out. Returns that length.
size_t wav16_write(const int16_t* samples, int count, int rate, uint8_t* out);
