// The players a code stream can be made for, the default encoder, an encoder matched to each
// player, and a search over code sequences for any of them.
#include "pcm_codec.h"
#include "pcm_alloc.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

// The step sizes and index moves every player and encoder here shares.
static constexpr int step_size[49] = {
    16,  17,  19,  21,  23,  25,  28,  31,  34,  37,  41,   45,   50,   55,   60,   66,  73,
    80,  88,  97,  107, 118, 130, 143, 157, 173, 190, 209,  230,  253,  279,  307,  337, 371,
    408, 449, 494, 544, 598, 658, 724, 796, 876, 963, 1060, 1166, 1282, 1411, 1552,
};

static constexpr int index_adjust[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

// What the quantiser needs at one step index, so that a step costs one multiplication and
// no division: m = min(7, 4 * (|diff| / 16) / step) is ((|diff| >> 4) * reciprocal) >> 32,
// exact for |diff| < 65536 since the reciprocal errs upward by less than 2^-32 of a step.
struct alignas(64) quant_row {
    uint32_t reciprocal;
    uint16_t next[8];  // the row after magnitude m, as a byte offset: one addition away
    int32_t delta[16]; // step * (4m + 2) by code, negative for codes 8 to 15
};

struct quant_table {
    quant_row row[49];
};

static constexpr quant_table make_quant_table()
{
    quant_table t{};
    for (int i = 0; i < 49; ++i) {
        t.row[i].reciprocal = uint32_t((uint64_t(1) << 34) / uint32_t(step_size[i]) + 1);
        for (int m = 0; m < 8; ++m) {
            t.row[i].delta[m] = step_size[i] * (4 * m + 2);
            t.row[i].delta[m + 8] = -t.row[i].delta[m];
            t.row[i].next[m] = uint16_t(std::clamp(i + index_adjust[m], 0, 48) * sizeof(quant_row));
        }
    }
    return t;
}

static constexpr quant_table quant = make_quant_table();

// An encoder's state: the predictor, and the table row of its step index.
struct enc_lane {
    int predictor;
    const quant_row* row;
};

static enc_lane lane_of(const adpcm_state* s)
{
    return {s->predictor, &quant.row[s->step_index]};
}

static bool operator==(const enc_lane& a, const enc_lane& b)
{
    return a.predictor == b.predictor && a.row == b.row;
}

// Saturate rather than wrap: a decoder clamps, and a wrapped predictor never recovers. Rare,
// so kept out of the loop's way.
__attribute__((noinline)) static int saturate_predictor(int p)
{
    return p < 0 ? -32768 : 32767;
}

static inline int quantise(enc_lane* e, int sample)
{
    const quant_row* r = e->row;
    int diff = sample - e->predictor;
    uint32_t a = uint32_t(diff < 0 ? -diff : diff) >> 4;
    uint32_t m = uint32_t((uint64_t(a) * r->reciprocal) >> 32);
    m = m > 7 ? 7 : m;
    int code = int(m) | (diff < 0 ? 8 : 0);
    int p = e->predictor + r->delta[code];
    if (__builtin_expect(uint32_t(p + 32768) > 65535, 0)) p = saturate_predictor(p);
    e->predictor = p;
    e->row =
        reinterpret_cast<const quant_row*>(reinterpret_cast<const char*>(quant.row) + r->next[m]);
    return code;
}

static void store_lane(adpcm_state* s, const enc_lane& e)
{
    s->predictor = int16_t(e.predictor);
    s->step_index = int8_t(e.row - quant.row);
}

int encode_sample(adpcm_state* state, int16_t sample)
{
    enc_lane e = lane_of(state);
    int code = quantise(&e, sample);
    store_lane(state, e);
    return code;
}

static inline uint8_t encode_pair(enc_lane* e, const int16_t* s)
{
    int lo = quantise(e, s[0]);
    return uint8_t(lo | quantise(e, s[1]) << 4);
}

static void encode_run(enc_lane* e, const int16_t* samples, uint8_t* out, int from, int to)
{
    for (int i = from; i < to; ++i)
        out[i] = encode_pair(e, samples + 2 * i);
}

// Each step waits on the one before it, so a single encoder leaves most of the processor
// idle. Four stretches are therefore encoded side by side, all but the first from a guessed
// state. Once a guessed encoder reaches the true state, the two agree on every code after
// it; each guessed stretch is re-encoded from its true starting state up to the first
// checkpoint where they agree, or to its end where they never do, so the result is always
// the one encoder's. The guess has an even predictor: every move is an even number, so only
// a clamp at the top can make the true one odd, and an odd guess would never meet it.
enum { LANES = 4, LANE_MIN = 8192, FIRST_MARK = 256, MARKS = 24 };

void encode_pairs(adpcm_state* state, const int16_t* samples, int bytes, uint8_t* out)
{
    enc_lane truth = lane_of(state);
    int len = bytes / LANES; // bytes per stretch; the last one also takes the rest
    if (len < LANE_MIN) {
        encode_run(&truth, samples, out, 0, bytes);
    } else {
        enc_lane a = truth, b, c, d;
        uint8_t *ob = out + len, *oc = out + 2 * len, *od = out + 3 * len;
        const int16_t *sb = samples + 2 * len, *sc = samples + 4 * len, *sd = samples + 6 * len;
        b = {sb[-1] & ~1, quant.row};
        c = {sc[-1] & ~1, quant.row};
        d = {sd[-1] & ~1, quant.row};
        // Checkpoints at 256, 512, 1024 ... bytes into each stretch.
        enc_lane mark[LANES][MARKS];
        int mark_at[MARKS], marks = 0;
        for (int from = 0, to = FIRST_MARK;; from = to, to *= 2) {
            if (to > len) to = len;
            for (int i = from; i < to; ++i) {
                out[i] = encode_pair(&a, samples + 2 * i);
                ob[i] = encode_pair(&b, sb + 2 * i);
                oc[i] = encode_pair(&c, sc + 2 * i);
                od[i] = encode_pair(&d, sd + 2 * i);
            }
            if (to == len) break;
            mark_at[marks] = to;
            mark[1][marks] = b;
            mark[2][marks] = c;
            mark[3][marks] = d;
            ++marks;
        }
        encode_run(&d, samples, out, LANES * len, bytes);
        enc_lane last[LANES] = {a, b, c, d};
        truth = a;
        for (int k = 1; k < LANES; ++k) {
            int start = k * len, end = k + 1 < LANES ? start + len : bytes, at = start;
            bool met = false;
            for (int t = 0; t < marks && !met; ++t) {
                encode_run(&truth, samples, out, at, start + mark_at[t]);
                at = start + mark_at[t];
                met = truth == mark[k][t];
            }
            if (met)
                truth = last[k];
            else
                encode_run(&truth, samples, out, at, end);
        }
    }
    store_lane(state, truth);
}

// Codes in the order of the moves they make, most negative first: every player's move grows
// with the magnitude, so the nearest few codes to a target are neighbours in this order.
static const uint8_t code_order[16] = {15, 14, 13, 12, 11, 10, 9, 8, 0, 1, 2, 3, 4, 5, 6, 7};

// A player's arithmetic in 16-bit output units: the 12-bit players' values are kept times 16,
// which is exact, so all three move, clamp and compare alike.
struct codec_row {
    int32_t move[16];   // by code
    int32_t sorted[16]; // move[code_order[j]], ascending
    uint8_t next[8];    // step index after magnitude m
    uint32_t recip;     // 65536 / (4 step), for a quick guess at the nearest magnitude
};

struct codec_table {
    codec_row row[49];
    int lo, hi; // the signal's rails
};

static int chip_move(int step, int m)
{
    int d = step >> 3;
    if (m & 1) d += step >> 2;
    if (m & 2) d += step >> 1;
    if (m & 4) d += step;
    return d;
}

static codec_table make_table(codec_kind kind)
{
    codec_table t{};
    t.lo = -32768;
    t.hi = kind == CODEC_EXACT ? 32767 : 2047 * 16;
    for (int i = 0; i < 49; ++i) {
        int step = step_size[i];
        codec_row& r = t.row[i];
        for (int m = 0; m < 8; ++m) {
            int d = kind == CODEC_EXACT  ? step * (4 * m + 2)
                    : kind == CODEC_CHIP ? 16 * chip_move(step, m)
                                         : 16 * (((2 * m + 1) * step) >> 3);
            r.move[m] = d;
            r.move[m + 8] = -d;
            r.next[m] = uint8_t(std::clamp(i + index_adjust[m], 0, 48));
        }
        for (int j = 0; j < 16; ++j)
            r.sorted[j] = r.move[code_order[j]];
        r.recip = uint32_t(65536 / (4 * step));
    }
    return t;
}

static const codec_table tables[3] = {make_table(CODEC_EXACT), make_table(CODEC_CHIP),
                                      make_table(CODEC_SOFT)};

// Where the player's signal lands after a move: every player holds it at its rails.
static inline int land(const codec_table& t, int v)
{
    return std::clamp(v, t.lo, t.hi);
}

int codec_decode(codec_kind kind, codec_state* s, int code)
{
    const codec_table& t = tables[kind];
    code &= 15;
    s->signal = land(t, s->signal + t.row[s->step_index].move[code]);
    s->step_index = t.row[s->step_index].next[code & 7];
    return s->signal;
}

// The position of the first move not below d in a row's sorted moves: 0 ... 16.
static int first_not_below(const codec_row& r, int d)
{
    int p = 0;
    for (int half = 8; half > 0; half >>= 1)
        p += r.sorted[p + half - 1] < d ? half : 0;
    return p + (p == 15 && r.sorted[15] < d);
}

// The least squared error any code can make at the next sample, target y, from this state.
// Every player's move for magnitude m is close to step * (4m + 2), so the nearest magnitude is
// one of the two around |d| / (4 step) - 1/2, on the side of the difference d.
static inline __attribute__((always_inline)) int64_t
lookahead(const codec_table& t, int signal, int idx, int y)
{
    const codec_row& r = t.row[idx];
    int d = y - signal;
    int mag = d < 0 ? -d : d, side = d < 0 ? 8 : 0;
    int m = (int(uint32_t(mag) * r.recip) - 32768) >> 16;
    m = std::clamp(m, 0, 6);
    int64_t e0 = land(t, signal + r.move[side + m]) - y;
    int64_t e1 = land(t, signal + r.move[side + m + 1]) - y;
    return std::min(e0 * e0, e1 * e1);
}

int codec_greedy(codec_kind kind, codec_state* s, int sample, int next)
{
    int code = 0;
    if (kind == CODEC_EXACT) {
        // The default output's own quantiser.
        adpcm_state a;
        a.predictor = int16_t(s->signal);
        a.step_index = int8_t(s->step_index);
        code = encode_sample(&a, int16_t(sample));
    } else {
        // The nearest code alone can leave the player where the next sample is out of its
        // reach: a code is judged with the least error the next sample can have after it too.
        // Codes are tried outward from the sample, nearest first, until one's own error alone
        // passes the least found; a tie goes to the smaller magnitude, then to the positive.
        const codec_table& t = tables[kind];
        const codec_row& r = t.row[s->step_index];
        int pos = first_not_below(r, sample - s->signal), lo = pos - 1, hi = pos;
        int64_t least = INT64_MAX;
        while (lo >= 0 || hi < 16) {
            int va = hi < 16 ? land(t, s->signal + r.sorted[hi]) : 0;
            int vb = lo >= 0 ? land(t, s->signal + r.sorted[lo]) : 0;
            int64_t da = hi < 16 ? std::abs(va - sample) : INT32_MAX;
            int64_t db = lo >= 0 ? std::abs(vb - sample) : INT32_MAX;
            bool up = da <= db;
            int j = up ? hi++ : lo--, v = up ? va : vb;
            int64_t e2 = up ? da * da : db * db;
            if (e2 > least) break;
            int c = code_order[j], m = c & 7;
            int64_t k = e2 + lookahead(t, v, r.next[m], next);
            if (k < least || (k == least && (m < (code & 7) || (m == (code & 7) && c < code)))) {
                least = k;
                code = c;
            }
        }
    }
    codec_decode(kind, s, code);
    return code;
}

static void put_code(uint8_t* out, int64_t i, int code, bool high_first)
{
    int shift = ((i & 1) != 0) != high_first ? 4 : 0;
    uint8_t& b = out[i >> 1];
    b = uint8_t((b & ~(15 << shift)) | code << shift);
}

static int get_code(const uint8_t* in, int64_t i, bool high_first)
{
    int shift = ((i & 1) != 0) != high_first ? 4 : 0;
    return in[i >> 1] >> shift & 15;
}

void codec_decode_bytes(
    codec_kind kind, bool high_first, const uint8_t* in, int bytes, int16_t* out)
{
    codec_state s;
    for (int64_t i = 0; i < 2 * int64_t(bytes); ++i)
        out[i] = int16_t(codec_decode(kind, &s, get_code(in, i, high_first)));
}

double snr_db(const int16_t* ref, const int16_t* got, int count)
{
    double sig = 0, err = 0;
    for (int i = 0; i < count; ++i) {
        double e = double(ref[i]) - got[i];
        sig += double(ref[i]) * ref[i];
        err += e * e;
    }
    if (err == 0) return 999.0; // identical: no noise to measure
    if (sig == 0) return -999.0;
    return 10.0 * std::log10(sig / err);
}

// Effort per level. Cells keep the beam from filling with near-copies of one path: held tones
// gain most from that, and the codes that raise the step index let paths adapt ahead of the
// nearest codes.
static const search_params level_params[10] = {
    {1, 1},
    {2, 1, true, 9, 1},
    {2, 2, true, 9, 1},
    {3, 2, true, 9, 1},
    {3, 3, true, 9, 1},
    {4, 2, true, 9, 1},
    {8, 2, true, 9, 1},
    {12, 2, true, 9, 1},
    {16, 2, true, 9, 1},
    {32, 2, true, 8, 2},
};

search_params search_level(int level)
{
    return level_params[std::clamp(level, 0, 9)];
}

// Decisions are committed a block at a time once the block after them has been searched: the
// survivors by then nearly always share one ancestor there. The ring holds two blocks.
enum { BLOCK = 512, RING = 2 * BLOCK, PROGRESS_EVERY = 1 << 16, MAX_PER_CELL = 4 };

enum { BANDS = 4 * 64 + 4 }; // see band_of

struct beam_path {
    int64_t cost;   // squared error so far
    int32_t signal; // the player's state after this path's codes
    uint8_t step_index;
    uint16_t origin; // the path's ancestor at the last block boundary
};

struct beam_link {
    uint16_t parent; // slot one sample earlier
    uint8_t code;
};

struct beam_cand {
    int64_t key; // cost plus the least error the next sample can have from here: what ranks
    int64_t cost;
    int32_t signal;
    uint8_t step_index, code;
    uint16_t parent;
};

struct beam_cell {
    uint32_t key;
    uint8_t count;
    uint16_t member[MAX_PER_CELL]; // candidates
};

struct beam_work {
    beam_path* paths;
    beam_path* next_paths;
    beam_cand* cands;
    uint16_t* order;
    uint8_t* band;   // each candidate's band of key above the least
    beam_cand* edge; // the candidates of the band the width-th falls in
    beam_cell* cell; // hash of a cell to the candidates in it
    uint32_t* stamp; // when each cell entry was last written; older ones are empty
    beam_link* ring; // RING rows of width links
    int cell_bits;
    int count[BANDS]; // candidates per band, for keep_least
};

static void free_work(beam_work* w)
{
    pcm_free(w->paths);
    pcm_free(w->next_paths);
    pcm_free(w->cands);
    pcm_free(w->order);
    pcm_free(w->band);
    pcm_free(w->edge);
    pcm_free(w->cell);
    pcm_free(w->stamp);
    pcm_free(w->ring);
    *w = beam_work{};
}

static int alloc_work(beam_work* w, int width, int max_cands)
{
    *w = beam_work{};
    w->cell_bits = 4;
    while ((1 << w->cell_bits) < 2 * max_cands)
        ++w->cell_bits;
    size_t cells = size_t(1) << w->cell_bits;
    w->paths = static_cast<beam_path*>(pcm_calloc(size_t(width), sizeof(beam_path)));
    w->next_paths = static_cast<beam_path*>(pcm_calloc(size_t(width), sizeof(beam_path)));
    w->cands = static_cast<beam_cand*>(pcm_calloc(size_t(max_cands), sizeof(beam_cand)));
    w->order = static_cast<uint16_t*>(pcm_calloc(size_t(max_cands), sizeof(uint16_t)));
    w->band = static_cast<uint8_t*>(pcm_calloc(size_t(max_cands), 1));
    w->edge = static_cast<beam_cand*>(pcm_calloc(size_t(max_cands), sizeof(beam_cand)));
    w->cell = static_cast<beam_cell*>(pcm_calloc(cells, sizeof(beam_cell)));
    w->stamp = static_cast<uint32_t*>(pcm_calloc(cells, sizeof(uint32_t)));
    w->ring = static_cast<beam_link*>(pcm_calloc(size_t(RING) * size_t(width), sizeof(beam_link)));
    if (!w->paths || !w->next_paths || !w->cands || !w->order || !w->band || !w->edge || !w->cell ||
        !w->stamp || !w->ring) {
        free_work(w);
        return -1;
    }
    return 0;
}

// Writes the codes of slot `slot` at sample `at` and its ancestors down to sample `from`.
static int trace_back(const beam_work* w,
                      int width,
                      int64_t at,
                      int64_t from,
                      int slot,
                      uint8_t* out,
                      bool high_first)
{
    for (int64_t i = at; i >= from; --i) {
        const beam_link& l = w->ring[size_t(i % RING) * size_t(width) + size_t(slot)];
        put_code(out, i, l.code, high_first);
        slot = l.parent;
    }
    return slot;
}

// The band of a key d above the least: its bit length and the two bits below the top one, so
// that bands grow with the key and a band holds keys within a third of each other.
static int band_of(uint64_t d)
{
    if (d < 4) return int(d);
    int bits = 64 - __builtin_clzll(d);
    return 4 * (bits - 2) + int(d >> (bits - 3) & 3);
}

// Puts the indices of the `width` candidates of least key, of n, into w->order: a count per
// band finds the band the width-th falls in; the bands below it are taken whole, and that one
// is sorted only as far as needed. Cheaper than a selection over all n.
static void keep_least(beam_work* w, int n, int width)
{
    int64_t least = w->cands[0].key;
    for (int c = 1; c < n; ++c)
        least = std::min(least, w->cands[c].key);
    uint64_t used[(BANDS + 63) / 64] = {};
    int* count = w->count; // all zero between calls
    for (int c = 0; c < n; ++c) {
        int b = band_of(uint64_t(w->cands[c].key - least));
        w->band[c] = uint8_t(b);
        ++count[b];
        used[b >> 6] |= uint64_t(1) << (b & 63);
    }
    int edge = -1, below = 0;
    for (int u = 0; u < (BANDS + 63) / 64; ++u)
        for (uint64_t bits = used[u]; bits; bits &= bits - 1) {
            int b = 64 * u + __builtin_ctzll(bits);
            if (edge < 0 && below + count[b] >= width) edge = b;
            if (edge < 0) below += count[b];
            count[b] = 0;
        }
    int k = 0, e = 0;
    for (int c = 0; c < n; ++c) {
        if (w->band[c] < edge) w->order[k++] = uint16_t(c);
        if (w->band[c] == edge) {
            w->edge[e] = w->cands[c];
            w->edge[e++].parent = uint16_t(c); // the slot, for the order
        }
    }
    std::nth_element(w->edge, w->edge + (width - k - 1), w->edge + e,
                     [](const beam_cand& a, const beam_cand& b) { return a.key < b.key; });
    for (int j = 0; k < width; ++j)
        w->order[k++] = w->edge[j].parent;
}

// keep_least for a narrow beam: an insertion into the few kept so far.
static void keep_few(beam_work* w, int n, int width)
{
    int64_t kept_key[8];
    int k = 0;
    for (int c = 0; c < n; ++c) {
        int64_t key = w->cands[c].key;
        if (k == width && key >= kept_key[k - 1]) continue;
        int at = k < width ? k++ : k - 1;
        for (; at > 0 && kept_key[at - 1] > key; --at) {
            kept_key[at] = kept_key[at - 1];
            w->order[at] = w->order[at - 1];
        }
        kept_key[at] = key;
        w->order[at] = uint16_t(c);
    }
}

int64_t codec_search(codec_kind kind,
                     search_params sp,
                     const int16_t* x,
                     int64_t count,
                     uint8_t* out,
                     bool high_first,
                     const codec_progress* progress)
{
    const codec_table& t = tables[kind];
    int width = std::clamp(sp.width, 1, 1024), tries = std::clamp(sp.codes, 1, 16);
    int per_cell = std::clamp(sp.per_cell, 1, int(MAX_PER_CELL)),
        cell_shift = std::clamp(sp.cell, 0, 16);
    int max_cands = width * (tries + (sp.spread ? 1 : 0)) + 1;
    beam_work w;
    if (alloc_work(&w, width, max_cands) != 0) return -1;
    beam_path* paths = w.paths;
    int live = 1;
    paths[0] = beam_path{0, 0, 0, 0};
    uint32_t now = 0;
    int64_t committed = 0; // samples whose codes are written
    uint32_t mask = (1u << w.cell_bits) - 1;

    for (int64_t i = 0; i < count; ++i) {
        int target = x[i];
        int ahead = x[i + 1 < count ? i + 1 : i]; // the sample itself at the end
        int n = 0;
        ++now;
        // A candidate joins its cell if the cell has room, or takes the place of the cell's
        // worst when it ranks better; an equal state keeps the cheaper way to it.
        auto add = [&](int parent, int code, int64_t cost, int signal, int idx)
            __attribute__((always_inline))
        {
            uint32_t key = uint32_t(signal + 32768) >> cell_shift << 6 | uint32_t(idx);
            uint32_t h = (key * 2654435761u) >> (32 - w.cell_bits);
            while (w.stamp[h] == now && w.cell[h].key != key)
                h = (h + 1) & mask;
            beam_cell& cl = w.cell[h];
            if (w.stamp[h] != now) {
                w.stamp[h] = now;
                cl.key = key;
                cl.count = 0;
            }
            int worst = -1;
            for (int m = 0; m < cl.count; ++m) {
                beam_cand& c = w.cands[cl.member[m]];
                if (c.signal == signal) { // same cell and signal: the same state
                    if (cost < c.cost) {
                        c.key += cost - c.cost;
                        c.cost = cost;
                        c.code = uint8_t(code);
                        c.parent = uint16_t(parent);
                    }
                    return;
                }
                if (worst < 0 || c.key > w.cands[cl.member[worst]].key) worst = m;
            }
            int64_t k = cost + lookahead(t, signal, idx, ahead);
            beam_cand cd{k, cost, signal, uint8_t(idx), uint8_t(code), uint16_t(parent)};
            if (cl.count < per_cell) {
                cl.member[cl.count++] = uint16_t(n);
                w.cands[n++] = cd;
            } else if (k < w.cands[cl.member[worst]].key) {
                w.cands[cl.member[worst]] = cd;
            }
        };
        for (int p = 0; p < live; ++p) {
            const beam_path& bp = paths[p];
            const codec_row& r = t.row[bp.step_index];
            int d = target - bp.signal;
            int pos = first_not_below(r, d);
            auto try_code = [&](int j) {
                int code = code_order[j], v = land(t, bp.signal + r.sorted[j]);
                int64_t e = v - target;
                add(p, code, bp.cost + e * e, v, r.next[code & 7]);
            };
            // The nearest codes, by the move each makes, alternately above and below; the two
            // around the target without the walk.
            int lo = pos - 1, hi = pos;
            if (tries == 2) {
                lo = pos == 16 ? 13 : pos == 0 ? -1 : pos - 2;
                hi = pos == 16 ? 16 : pos == 0 ? 2 : pos + 1;
                for (int j = lo + 1; j < hi; ++j)
                    try_code(j);
            } else {
                for (int k = 0; k < tries; ++k)
                    try_code(hi < 16 && (lo < 0 || r.sorted[hi] - d <= d - r.sorted[lo]) ? hi++
                                                                                         : lo--);
            }
            // The largest code toward the target: the step index rises fastest, which a plucked
            // or struck note's attack needs before the nearest codes would allow.
            int far = d >= 0 ? 15 : 0;
            if (sp.spread && !(far > lo && far < hi)) try_code(far);
        }

        // Keep the `width` of least key.
        int keep = n;
        if (n <= width) {
            for (int c = 0; c < n; ++c)
                w.order[c] = uint16_t(c);
        } else {
            keep = width;
            if (width <= 8)
                keep_few(&w, n, width);
            else
                keep_least(&w, n, width);
        }
        beam_link* row = w.ring + size_t(i % RING) * size_t(width);
        for (int c = 0; c < keep; ++c) {
            const beam_cand& cd = w.cands[w.order[c]];
            w.next_paths[c] = beam_path{cd.cost, cd.signal, cd.step_index, paths[cd.parent].origin};
            row[c] = beam_link{cd.parent, cd.code};
        }
        std::swap(w.paths, w.next_paths);
        paths = w.paths;
        live = keep;

        if ((i + 1) % BLOCK == 0) {
            // The block before the last is decided: the best path's ancestry through it.
            if (i + 1 >= 2 * BLOCK) {
                int best = 0;
                for (int p = 1; p < live; ++p)
                    if (paths[p].cost < paths[best].cost) best = p;
                int origin = paths[best].origin;
                trace_back(&w, width, i - BLOCK, committed, origin, out, high_first);
                committed = i - BLOCK + 1;
                int kept = 0;
                for (int p = 0; p < live; ++p) {
                    if (paths[p].origin != origin) continue;
                    row[kept] = row[p];
                    paths[kept++] = paths[p];
                }
                live = kept;
            }
            for (int p = 0; p < live; ++p)
                paths[p].origin = uint16_t(p);
        }
        if (progress && progress->report && (i + 1) % PROGRESS_EVERY == 0)
            progress->report(progress->user, i + 1, count);
    }

    int64_t cost = 0;
    if (count > 0) {
        int best = 0;
        for (int p = 1; p < live; ++p)
            if (paths[p].cost < paths[best].cost) best = p;
        cost = paths[best].cost;
        trace_back(&w, width, count - 1, committed, best, out, high_first);
    }
    free_work(&w);
    // A narrow beam can misjudge a hard burst and end behind the one-code-per-sample encoder;
    // that encoder's codes are written instead when they do better.
    auto next = [&](int64_t i) { return x[i + 1 < count ? i + 1 : i]; };
    codec_state s;
    int64_t plain = 0;
    for (int64_t i = 0; i < count; ++i) {
        codec_greedy(kind, &s, x[i], next(i));
        int64_t e = s.signal - x[i];
        plain += e * e;
    }
    if (plain < cost) {
        s = codec_state{};
        for (int64_t i = 0; i < count; ++i)
            put_code(out, i, codec_greedy(kind, &s, x[i], next(i)), high_first);
        cost = plain;
    }
    if (progress && progress->report) progress->report(progress->user, count, count);
    return cost;
}

int codec_encode(const codec_options* o, const int16_t* samples, int bytes, uint8_t* out)
{
    int64_t count = 2 * int64_t(bytes);
    if (o->search > 0) {
        return codec_search(o->kind, search_level(o->search), samples, count, out, o->high_first,
                            &o->progress) < 0
                   ? -1
                   : 0;
    }
    if (o->kind == CODEC_EXACT) {
        adpcm_state s;
        encode_pairs(&s, samples, bytes, out);
        if (o->high_first)
            for (int i = 0; i < bytes; ++i)
                out[i] = uint8_t(out[i] << 4 | out[i] >> 4);
        return 0;
    }
    codec_state s;
    for (int64_t i = 0; i < count; ++i)
        put_code(out, i, codec_greedy(o->kind, &s, samples[i], samples[i + 1 < count ? i + 1 : i]),
                 o->high_first);
    return 0;
}
