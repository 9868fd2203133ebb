// The WAV format both ways: the tag scan, the chunk walk, format chunks, the widening of sample
// layouts other than 16-bit stereo, and the 16-bit mono WAV writer.
#include "pcm_wav.h"
#include "pcm_alloc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

enum : size_t { WIDE_ROOM = size_t(1) << 18 }; // widened bytes made at a time

const char pcm_scan_tag[4][5] = {"RIFF", "WAVE", "fmt ", "data"};

const uint8_t* pcm_scan_tags(const uint8_t* bytes, size_t length, int* met)
{
    size_t pos = 0; // never beyond length
    int steps = 0;  // one budget for all four tags
    for (*met = 0; *met < 4; ++*met) {
        for (;;) {
            if (steps >= 64 || length - pos < 4) return nullptr;
            if (memcmp(bytes + pos, pcm_scan_tag[*met], 4) == 0) break;
            ++pos;
            ++steps;
        }
        pos += 4;
    }
    if (length - pos < 4) return nullptr; // no room for the size field
    return bytes + pos;
}

struct walk_state {
    pcm_input* in;
    const uint8_t* head;
    size_t held;
    bool may_read_on;
    bool reading_on = false; // head is gone: bytes come from the input as it reads on
};

// Bytes [at, at + n) of the input, for n up to 48; null when the file ends first, or when they
// lie beyond head and the walk may not read on. The walk only moves forward, so reading on
// never has to go back.
static const uint8_t* walk_bytes(walk_state& w, int64_t at, size_t n)
{
    pcm_input* in = w.in;
    if (at > in->size || int64_t(n) > in->size - at) return nullptr;
    if (!w.reading_on) {
        if (at + int64_t(n) <= int64_t(w.held)) return w.head + at;
        if (!w.may_read_on) return nullptr;
        w.reading_on = true;
    }
    const uint8_t* p;
    for (int64_t pos = pcm_input_position(*in); pos < at;) {
        size_t step = at - pos < int64_t(PCM_PIECE) ? size_t(at - pos) : PCM_PIECE;
        size_t got = pcm_input_view(in, &p, step);
        if (got == 0) return nullptr;
        pcm_input_skip(in, got);
        pos += int64_t(got);
    }
    // A whole piece when it has to refill at all, so that a run of small chunks does not cost a
    // read each.
    size_t got = pcm_input_view(in, &p, pcm_input_held(*in) >= n ? n : PCM_PIECE);
    return got >= n ? p : nullptr;
}

static void read_format(const uint8_t* body, uint32_t size, pcm_format* f)
{
    f->chunk_size = size;
    f->tag = pcm_get16(body);
    f->channels = pcm_get16(body + 2);
    f->rate = pcm_get32(body + 4);
    f->block = pcm_get16(body + 12);
    f->bits = pcm_get16(body + 14);
    if (f->tag == 0xFFFE && size >= 40) f->sub_tag = pcm_get16(body + 24);
}

int pcm_walk_chunks(
    pcm_input* in, const uint8_t* head, size_t held, bool may_read_on, pcm_chunks* found)
{
    if (held < 12 || memcmp(head, "RIFF", 4) != 0 || memcmp(head + 8, "WAVE", 4) != 0) return 0;
    walk_state w{in, head, held, may_read_on};
    bool have_format = false;
    for (int64_t at = 12;;) {
        const uint8_t* h = walk_bytes(w, at, 8);
        if (!h) break;
        uint32_t size = pcm_get32(h + 4);
        if (memcmp(h, "data", 4) == 0) {
            if (!have_format) break;
            found->declared = size;
            found->data_at = at + 8;
            // The header is in view: the samples follow it.
            pcm_input_skip(in, w.reading_on ? 8 : size_t(at + 8));
            return 1;
        }
        if (memcmp(h, "fmt ", 4) == 0 && size >= 16 && !have_format) {
            const uint8_t* body = walk_bytes(w, at, 8 + (size >= 40 ? 40 : 16));
            if (!body) break;
            read_format(body + 8, size, &found->format);
            have_format = true;
        }
        at += 8 + int64_t(size) + (size & 1);
    }
    return w.reading_on ? -1 : 0;
}

// Names of the compressed formats met in WAV files, by format tag.
static const struct {
    unsigned tag;
    const char* name;
} format_names[] = {
    {0x0002, "Microsoft ADPCM"},     {0x0006, "A-law"},      {0x0007, "mu-law"},
    {0x0011, "IMA ADPCM"},           {0x0031, "GSM 6.10"},   {0x0050, "MPEG audio"},
    {0x0055, "MPEG layer 3"},        {0x0092, "Dolby AC-3"}, {0x00FF, "AAC"},
    {0x0161, "Windows Media Audio"}, {0xF1AC, "FLAC"},
};

int pcm_sample_kind(const pcm_format& f, std::string* why)
{
    char text[160];
    bool extensible = f.tag == 0xFFFE;
    if (extensible && f.chunk_size < 40) {
        snprintf(text, sizeof text,
                 "cannot convert an extensible format chunk of %lu bytes: it takes 40 or more",
                 (unsigned long)f.chunk_size);
        *why = text;
        return 0;
    }
    unsigned tag = extensible ? f.sub_tag : f.tag;
    if (tag != 1 && tag != 3) {
        const char* name = nullptr;
        for (const auto& n : format_names)
            if (n.tag == tag) name = n.name;
        snprintf(text, sizeof text,
                 "cannot convert %s%s(%sformat 0x%04X): only integer PCM and "
                 "IEEE float samples are read",
                 name ? name : "compressed or unknown samples", name ? " samples " : " ",
                 extensible ? "extensible sub-" : "", tag);
        *why = text;
        return 0;
    }
    bool is_float = tag == 3;
    unsigned bytes = (f.bits + 7) / 8;
    char what[64];
    snprintf(what, sizeof what, "%u-bit %s samples", f.bits, is_float ? "float" : "integer PCM");
    int kind = 0;
    if (is_float)
        kind = f.bits == 32 ? PCM_F32 : f.bits == 64 ? PCM_F64 : 0;
    else if (f.bits >= 1 && f.bits <= 32)
        kind = PCM_U8 + int(bytes) - 1; // narrower values lie in the top bits of their bytes
    if (!kind)
        snprintf(text, sizeof text,
                 "cannot convert %s: float is read at 32 or 64 bits, integer "
                 "PCM at 1 to 32",
                 what);
    else if (f.channels == 0)
        snprintf(text, sizeof text, "cannot convert %s with no channels", what);
    else if (f.rate == 0)
        snprintf(text, sizeof text, "cannot convert %s at 0 Hz", what);
    else if (f.block != f.channels * bytes)
        snprintf(text, sizeof text,
                 "cannot convert %s: a frame of %u channels takes %u bytes, not the block "
                 "alignment's %u",
                 what, f.channels, f.channels * bytes, f.block);
    else
        return kind;
    *why = text;
    return 0;
}

static int clip16(int64_t v)
{
    return int(std::clamp<int64_t>(v, -32768, 32767));
}

// floor(v * 32768 + 0.5), clipped; NaN gives 0. The fraction x - floor(x) is exact, so halves
// are told apart from values just below them, as x + 0.5 would not always do.
static int from_float(double v)
{
    if (v != v) return 0;
    double x = v * 32768.0;
    if (x >= 32767.5) return 32767;
    if (x < -32768.5) return -32768;
    double whole = std::floor(x);
    return clip16(int64_t(whole) + (x - whole >= 0.5 ? 1 : 0));
}

// The stored values of the wider formats, read once for the rounding and the exact paths.
static int32_t stored_s24(const uint8_t* p)
{
    return int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
}

static double stored_f32(const uint8_t* p)
{
    uint32_t bits = pcm_get32(p);
    float v;
    memcpy(&v, &bits, sizeof v);
    return double(v);
}

static double stored_f64(const uint8_t* p)
{
    uint64_t bits = uint64_t(pcm_get32(p)) | uint64_t(pcm_get32(p + 4)) << 32;
    double v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

static int read_u8(const uint8_t* p)
{
    return (int(p[0]) - 128) * 256;
}

static int read_s16(const uint8_t* p)
{
    return pcm_get_s16(p);
}

static int read_s24(const uint8_t* p)
{
    int32_t v = stored_s24(p);
    return clip16((int64_t(v) + 128) >> 8);
}

static int read_s32(const uint8_t* p)
{
    return clip16((int64_t(int32_t(pcm_get32(p))) + 32768) >> 16);
}

static int read_f32(const uint8_t* p)
{
    return from_float(stored_f32(p));
}

static int read_f64(const uint8_t* p)
{
    return from_float(stored_f64(p));
}

// `frames` frames of in, each `channels` samples of `bytes` bytes, as 16-bit stereo into out.
// Mono goes to both channels; more than two channels are mixed equally, their 16-bit values'
// mean rounded to nearest, halves up: floor(sum / n + 0.5), on both channels.
template <int (*READ)(const uint8_t*), int BYTES>
static void widen(const uint8_t* in, uint8_t* out, size_t frames, int channels)
{
    for (size_t k = 0; k < frames; ++k, out += 4) {
        if (channels == 1) {
            int v = READ(in);
            pcm_put16(out, v);
            pcm_put16(out + 2, v);
        } else if (channels == 2) {
            pcm_put16(out, READ(in));
            pcm_put16(out + 2, READ(in + BYTES));
        } else {
            int64_t sum = 0;
            for (int c = 0; c < channels; ++c)
                sum += READ(in + c * BYTES);
            int64_t num = 2 * sum + channels, den = 2 * int64_t(channels);
            int64_t mean = num / den - (num % den < 0 ? 1 : 0);
            pcm_put16(out, int(mean));
            pcm_put16(out + 2, int(mean));
        }
        in += size_t(channels) * BYTES;
    }
}

static void widen_any(int sample, const uint8_t* in, uint8_t* out, size_t frames, int channels)
{
    switch (sample) {
    case PCM_U8:
        return widen<read_u8, 1>(in, out, frames, channels);
    case PCM_S16:
        return widen<read_s16, 2>(in, out, frames, channels);
    case PCM_S24:
        return widen<read_s24, 3>(in, out, frames, channels);
    case PCM_S32:
        return widen<read_s32, 4>(in, out, frames, channels);
    case PCM_F32:
        return widen<read_f32, 4>(in, out, frames, channels);
    default:
        return widen<read_f64, 8>(in, out, frames, channels);
    }
}

// One sample in 16-bit units as it is, unrounded: 24 and 32 bits keep their low bits as a
// fraction; floats are held within the 16-bit range, NaN as 0.
static double exact_u8(const uint8_t* p)
{
    return read_u8(p);
}

static double exact_s16(const uint8_t* p)
{
    return read_s16(p);
}

static double exact_s24(const uint8_t* p)
{
    return stored_s24(p) / 256.0;
}

static double exact_s32(const uint8_t* p)
{
    return int32_t(pcm_get32(p)) / 65536.0;
}

static double exact_float(double v)
{
    if (v != v) return 0;
    return std::clamp(v * 32768.0, -32768.0, 32767.0);
}

static double exact_f32(const uint8_t* p)
{
    return exact_float(stored_f32(p));
}

static double exact_f64(const uint8_t* p)
{
    return exact_float(stored_f64(p));
}

// `frames` frames of in, each `channels` samples of `bytes` bytes, as the mean of their
// channels in 16-bit units: exact for one or two channels, to a double's precision for more.
template <double (*EXACT)(const uint8_t*), int BYTES>
static void mix_exact(const uint8_t* in, double* out, size_t frames, int channels)
{
    for (size_t k = 0; k < frames; ++k, in += size_t(channels) * BYTES) {
        double sum = 0;
        for (int c = 0; c < channels; ++c)
            sum += EXACT(in + c * BYTES);
        out[k] = channels == 2 ? sum * 0.5 : sum / channels;
    }
}

static void mix_any(int sample, const uint8_t* in, double* out, size_t frames, int channels)
{
    switch (sample) {
    case PCM_U8:
        return mix_exact<exact_u8, 1>(in, out, frames, channels);
    case PCM_S16:
        return mix_exact<exact_s16, 2>(in, out, frames, channels);
    case PCM_S24:
        return mix_exact<exact_s24, 3>(in, out, frames, channels);
    case PCM_S32:
        return mix_exact<exact_s32, 4>(in, out, frames, channels);
    case PCM_F32:
        return mix_exact<exact_f32, 4>(in, out, frames, channels);
    default:
        return mix_exact<exact_f64, 8>(in, out, frames, channels);
    }
}

size_t pcm_frames_mono(pcm_frames* f, pcm_input* src, double* out, size_t frames)
{
    const uint8_t* raw;
    if (!f->wide) { // 16-bit stereo as it lies
        size_t got = pcm_input_view(src, &raw, 4 * frames) / 4;
        mix_exact<exact_s16, 2>(raw, out, got, 2);
        pcm_input_skip(src, 4 * got);
        return got;
    }
    // Straight from the stored samples, never through the widened 16-bit ones.
    if (int64_t(frames) > f->frames_left) frames = size_t(f->frames_left);
    size_t block = size_t(f->block);
    size_t got = pcm_input_view(src, &raw, frames * block) / block;
    mix_any(f->sample, raw, out, got, f->channels);
    pcm_input_skip(src, got * block);
    f->frames_left -= int64_t(got);
    return got;
}

int pcm_frames_widen(pcm_frames* f, int sample, int channels, int block, int64_t frames)
{
    // Room for what the data gives, up to a stretch; at least a frame pair.
    int64_t bytes = 4 * frames;
    size_t room = bytes < int64_t(WIDE_ROOM) ? size_t(bytes + 7) / 8 * 8 : WIDE_ROOM;
    if (room == 0) room = 8;
    f->wide_room = room;
    f->wide = static_cast<uint8_t*>(pcm_calloc(room, 1));
    if (!f->wide) return -1;
    f->wide_at = f->wide_len = 0;
    f->frames_left = frames;
    f->sample = sample;
    f->channels = channels;
    f->block = block;
    return 0;
}

size_t pcm_frames_view(pcm_frames* f, pcm_input* src, const uint8_t** at, size_t want)
{
    pcm_frames& in = *f;
    if (!in.wide) return pcm_input_view(src, at, want);
    size_t held = in.wide_len - in.wide_at;
    if (held < want && in.frames_left > 0) {
        memmove(in.wide, in.wide + in.wide_at, held);
        in.wide_at = 0;
        in.wide_len = held;
        size_t target = want < in.wide_room ? want : in.wide_room;
        while (in.wide_len + 4 <= target && in.frames_left > 0) {
            int64_t frames = int64_t(target - in.wide_len) / 4;
            if (frames > in.frames_left) frames = in.frames_left;
            const uint8_t* raw;
            size_t block = size_t(in.block);
            size_t got = pcm_input_view(src, &raw, size_t(frames) * block) / block;
            if (got == 0) break; // the input ends; what is widened is all there is
            widen_any(in.sample, raw, in.wide + in.wide_len, got, in.channels);
            pcm_input_skip(src, got * block);
            in.wide_len += 4 * got;
            in.frames_left -= int64_t(got);
        }
        held = in.wide_len;
    }
    *at = in.wide + in.wide_at;
    return held < want ? held : want;
}

void pcm_frames_skip(pcm_frames* f, pcm_input* src, size_t bytes)
{
    if (f->wide)
        f->wide_at += bytes;
    else
        pcm_input_skip(src, bytes);
}

void pcm_frames_release(pcm_frames* f)
{
    pcm_free(f->wide);
    *f = pcm_frames{};
}

size_t wav16_write(const int16_t* samples, int count, int rate, uint8_t* out)
{
    uint32_t data = uint32_t(count) * 2;
    memcpy(out, "RIFF", 4);
    pcm_put32(out + 4, 36 + data);
    memcpy(out + 8, "WAVEfmt ", 8);
    pcm_put32(out + 16, 16);
    pcm_put16(out + 20, 1); // integer samples
    pcm_put16(out + 22, 1); // mono
    pcm_put32(out + 24, uint32_t(rate));
    pcm_put32(out + 28, uint32_t(rate) * 2);
    pcm_put16(out + 32, 2);
    pcm_put16(out + 34, 16);
    memcpy(out + 36, "data", 4);
    pcm_put32(out + 40, data);
    for (int i = 0; i < count; ++i)
        pcm_put16(out + 44 + 2 * i, uint16_t(samples[i]));
    return 44 + size_t(data);
}
