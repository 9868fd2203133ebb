// Quality and speed of the encoders per player and search level, on 16-bit mono WAV clips.
// Usage: codec_bench table CLIP.wav ...     SNR (dB) per level and player, and time per minute
//        codec_bench tune KIND WIDTH CODES CLIP.wav ...   one beam's SNR per clip, and time
//                    (CODES 0: the textbook beam; CODES,s,cCELL,pPER_CELL: the search's options)
//        codec_bench snr REF.wav DECODED.wav the SNR of a decoded file against its source
//        codec_bench fit REF.wav DECODED.wav the same with the best gain and lag (within 64
//                    samples) fitted, for outputs that went through another resampler
//        codec_bench encode KIND LEVEL NIBBLES CLIP.wav OUT   codes only, for other decoders
//        codec_bench play KIND LEVEL CLIP.wav OUT.wav   what the player plays, at the clip's rate
//        codec_bench resample CLIP.wav RATE OUT.wav     the clip (mono or stereo, mixed) at RATE
//                    (as --rate takes it), through pcm_rate; prints the seconds it took
//        codec_bench tone PLAYED.wav RATE HZ    the amplitude of the HZ component over the
//                    middle half of a WAV at RATE (as --rate takes it)
#include "pcm_codec.h"
#include "pcm_rate.h"
#include "pcm_tone.h"
#include "pcm_wav.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

// The samples of a 16-bit WAV as they stand, and its rate and channels when asked.
static std::vector<int16_t>
read_wav(const char* name, uint32_t* rate = nullptr, unsigned* channels = nullptr)
{
    std::vector<int16_t> v;
    FILE* f = fopen(name, "rb");
    if (!f) return v;
    std::vector<uint8_t> b;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    fclose(f);
    // The data chunk after the header; its samples as they stand.
    for (size_t at = 12; at + 8 <= b.size();) {
        size_t len = b[at + 4] | b[at + 5] << 8 | b[at + 6] << 16 | size_t(b[at + 7]) << 24;
        if (memcmp(&b[at], "fmt ", 4) == 0 && at + 16 <= b.size()) {
            if (rate)
                *rate =
                    b[at + 12] | b[at + 13] << 8 | b[at + 14] << 16 | uint32_t(b[at + 15]) << 24;
            if (channels) *channels = b[at + 10] | b[at + 11] << 8;
        }
        if (memcmp(&b[at], "data", 4) == 0) {
            len = std::min(len, b.size() - at - 8);
            for (size_t i = 0; i + 1 < len; i += 2)
                v.push_back(int16_t(b[at + 8 + i] | b[at + 9 + i] << 8));
            break;
        }
        at += 8 + len + (len & 1);
    }
    return v;
}

static const char* kind_name[3] = {"exact", "chip", "soft"};

// Processor time of this thread: other work on a busy machine does not count.
struct cpu_clock {
    using time_point = double;

    static double now()
    {
        timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
    }
};

static double seconds_since(double t0)
{
    return cpu_clock::now() - t0;
}

// The textbook beam search, as a reference: every path tries all 16 codes, the `width` of
// least squared error so far are kept, paths reaching the same state are not merged.
static std::vector<uint8_t> plain_beam(codec_kind kind, int width, const std::vector<int16_t>& x)
{
    struct path {
        int64_t cost;
        codec_state s;
        int32_t node; // into the code history; -1 before the first code
        uint8_t code; // the code that made it, while a candidate
    };

    struct node {
        int32_t parent;
        uint8_t code;
    };

    std::vector<node> nodes;
    nodes.reserve(x.size() * size_t(width) / 4);
    std::vector<path> paths{{0, codec_state{}, -1, 0}}, cand;
    for (int16_t y : x) {
        cand.clear();
        for (const path& p : paths)
            for (int code = 0; code < 16; ++code) {
                codec_state s = p.s;
                int64_t e = codec_decode(kind, &s, code) - y;
                cand.push_back({p.cost + e * e, s, p.node, uint8_t(code)});
            }
        size_t keep = std::min(cand.size(), size_t(width));
        std::nth_element(cand.begin(), cand.begin() + long(keep) - 1, cand.end(),
                         [](const path& a, const path& b) { return a.cost < b.cost; });
        paths.clear();
        for (size_t c = 0; c < keep; ++c) {
            path p = cand[c];
            nodes.push_back({p.node, p.code});
            p.node = int32_t(nodes.size() - 1);
            paths.push_back(p);
        }
    }
    size_t best = 0;
    for (size_t p = 1; p < paths.size(); ++p)
        if (paths[p].cost < paths[best].cost) best = p;
    std::vector<uint8_t> codes(x.size());
    int32_t n = paths[best].node;
    for (size_t i = x.size(); i-- > 0; n = nodes[size_t(n)].parent)
        codes[i] = nodes[size_t(n)].code;
    return codes;
}

// SNR of a search (the greedy encoder when sp.width is 0, the textbook beam when sp.codes is
// 0), and seconds it took.
static double run(codec_kind kind, search_params sp, const std::vector<int16_t>& x, double* secs)
{
    int bytes = int(x.size() / 2);
    std::vector<uint8_t> out(size_t(bytes) + 1);
    std::vector<int16_t> dec(size_t(bytes) * 2);
    auto t0 = cpu_clock::now();
    if (sp.codes == 0 && sp.width > 0) {
        std::vector<uint8_t> codes = plain_beam(kind, sp.width, x);
        for (size_t i = 0; i + 1 < codes.size(); i += 2)
            out[i / 2] = uint8_t(codes[i] | codes[i + 1] << 4);
    } else if (sp.width == 0) {
        codec_options o;
        o.kind = kind;
        codec_encode(&o, x.data(), bytes, out.data());
    } else {
        codec_search(kind, sp, x.data(), 2 * int64_t(bytes), out.data(), false, nullptr);
    }
    *secs = seconds_since(t0);
    codec_decode_bytes(kind, false, out.data(), bytes, dec.data());
    return snr_db(x.data(), dec.data(), 2 * bytes);
}

static int table(int argc, char** argv)
{
    std::vector<std::vector<int16_t>> clips;
    std::vector<std::string> names;
    for (int i = 2; i < argc; ++i) {
        clips.push_back(read_wav(argv[i]));
        std::string n = argv[i];
        size_t s = n.rfind('/');
        names.push_back(n.substr(s == std::string::npos ? 0 : s + 1));
        if (clips.back().size() < 2) {
            fprintf(stderr, "codec_bench: no samples in %s\n", argv[i]);
            return 1;
        }
    }

    // Effort per row: the levels, then plain beams that try all 16 codes from every path.
    struct row_def {
        const char* label;
        search_params sp;
    };

    std::vector<row_def> rows = {{"level 0", {0, 0}}};
    static char labels[10][16];
    for (int l = 1; l <= 9; ++l) {
        snprintf(labels[l], sizeof labels[l], "level %d", l);
        rows.push_back({labels[l], search_level(l)});
    }
    // References: this search's own beam without cells, trying all 16 codes from each path,
    // and the textbook beam (codes 0), which keeps the paths of least error whatever their state.
    rows.push_back({"beam 64x16", {64, 16}});
    rows.push_back({"beam 256x16", {256, 16}});
    rows.push_back({"textbook 64", {64, 0}});
    rows.push_back({"textbook 256", {256, 0}});
    for (int k = 0; k < 3; ++k) {
        printf("-- player %s: SNR dB per clip; encoding seconds per minute of audio\n",
               kind_name[k]);
        printf("%-12s", "");
        for (auto& n : names)
            printf(" %12.12s", n.c_str());
        printf(" %10s\n", "s/min");
        for (auto& r : rows) {
            printf("%-12s", r.label);
            double secs = 0, samples = 0;
            for (auto& x : clips) {
                double s;
                printf(" %12.2f", run(codec_kind(k), r.sp, x, &s));
                secs += s;
                samples += double(x.size());
            }
            printf(" %10.3f\n", secs / samples * 22050 * 60);
            fflush(stdout);
        }
    }
    return 0;
}

// SNR in dB of got against ref after scaling got by the gain of least error and shifting it by
// the lag (got[i + lag] against ref[i], |lag| <= 64) that gives the most, over the samples both
// have at that lag.
static double fitted_snr(const std::vector<int16_t>& ref, const std::vector<int16_t>& got)
{
    double best = -999;
    for (long lag = -64; lag <= 64; ++lag) {
        long from = std::max(0L, -lag);
        long to = std::min(long(ref.size()), long(got.size()) - lag);
        if (to - from < 1) continue;
        double rr = 0, rg = 0, gg = 0;
        for (long i = from; i < to; ++i) {
            double r = ref[size_t(i)], g = got[size_t(i + lag)];
            rr += r * r;
            rg += r * g;
            gg += g * g;
        }
        // The least error over gains, sum (r - a g)^2, is rr - rg^2 / gg.
        double err = gg > 0 ? rr - rg * rg / gg : rr;
        double snr = err <= rr * 1e-12 ? 999 : 10 * std::log10(rr / err);
        best = std::max(best, snr);
    }
    return best;
}

static int write_wav(const char* name, const std::vector<int16_t>& x, uint32_t rate)
{
    std::vector<uint8_t> wav(44 + 2 * x.size());
    size_t len = wav16_write(x.data(), int(x.size()), int(rate), wav.data());
    FILE* f = fopen(name, "wb");
    if (!f) return 1;
    fwrite(wav.data(), 1, len, f);
    return fclose(f) == 0 ? 0 : 1;
}

static codec_kind kind_of(const char* name)
{
    return strcmp(name, "chip") == 0   ? CODEC_CHIP
           : strcmp(name, "soft") == 0 ? CODEC_SOFT
                                       : CODEC_EXACT;
}

static int play(const char* kind, const char* level, const char* clip, const char* out_name)
{
    codec_options o;
    o.kind = kind_of(kind);
    o.search = atoi(level);
    uint32_t rate = 0;
    std::vector<int16_t> x = read_wav(clip, &rate);
    int bytes = int(x.size() / 2);
    std::vector<uint8_t> codes(size_t(bytes) + 1);
    std::vector<int16_t> played(2 * size_t(bytes));
    if (codec_encode(&o, x.data(), bytes, codes.data()) != 0) return 1;
    codec_decode_bytes(o.kind, false, codes.data(), bytes, played.data());
    return write_wav(out_name, played, rate);
}

static int resample_clip(const char* clip, const char* rate_text, const char* out_name)
{
    uint32_t in_rate = 0;
    unsigned channels = 1;
    std::vector<int16_t> x = read_wav(clip, &in_rate, &channels);
    pcm_rate rate;
    std::string why;
    pcm_resampler* r = nullptr;
    if (pcm_rate_parse(rate_text, &rate, &why) == 0) r = pcm_resample_open(in_rate, rate, &why);
    if (!r) {
        fprintf(stderr, "codec_bench: rate %s\n", why.c_str());
        return 1;
    }
    // Stereo mixed to mono at full precision, as sndsquash mixes it.
    std::vector<double> in;
    if (channels == 2) {
        for (size_t i = 0; i + 1 < x.size(); i += 2)
            in.push_back((x[i] + x[i + 1]) / 2.0);
    } else {
        in.assign(x.begin(), x.end());
    }
    std::vector<int16_t> y;
    const int16_t* got;
    long n;
    double t0 = cpu_clock::now();
    pcm_resample_give(r, in.data(), in.size());
    for (int pass = 0; pass < 2; ++pass) { // the input, then its end
        if (pass == 1) pcm_resample_end(r);
        while ((n = pcm_resample_take(r, &got, &why)) > 0)
            y.insert(y.end(), got, got + n);
        if (n < 0) {
            fprintf(stderr, "codec_bench: %s\n", why.c_str());
            return 1;
        }
    }
    pcm_resample_close(r);
    printf("%.3f\n", seconds_since(t0)); // processor seconds of the resampling alone
    return write_wav(out_name, y, pcm_rate_whole(rate));
}

int main(int argc, char** argv)
{
    if (argc >= 3 && strcmp(argv[1], "table") == 0) return table(argc, argv);
    if (argc >= 6 && strcmp(argv[1], "tune") == 0) { // tune KIND WIDTH CODES CLIP.wav ...
        codec_kind kind = strcmp(argv[2], "chip") == 0   ? CODEC_CHIP
                          : strcmp(argv[2], "soft") == 0 ? CODEC_SOFT
                                                         : CODEC_EXACT;
        search_params sp{atoi(argv[3]), atoi(argv[4])};
        for (const char* o = strchr(argv[4], ','); o; o = strchr(o + 1, ',')) {
            if (o[1] == 's') sp.spread = true;
            if (o[1] == 'c') sp.cell = atoi(o + 2);
            if (o[1] == 'p') sp.per_cell = atoi(o + 2);
        }
        double secs = 0, samples = 0;
        printf("%s %dx%s:", argv[2], sp.width, argv[4]);
        for (int i = 5; i < argc; ++i) {
            std::vector<int16_t> x = read_wav(argv[i]);
            double s;
            printf(" %.2f", run(kind, sp, x, &s));
            secs += s;
            samples += double(x.size());
        }
        printf("  %.3f s/min\n", secs / samples * 22050 * 60);
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "snr") == 0) {
        std::vector<int16_t> a = read_wav(argv[2]), b = read_wav(argv[3]);
        size_t n = std::min(a.size(), b.size());
        printf("%.2f\n", snr_db(a.data(), b.data(), int(n)));
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "fit") == 0) {
        std::vector<int16_t> a = read_wav(argv[2]), b = read_wav(argv[3]);
        printf("%.2f\n", fitted_snr(a, b));
        return 0;
    }
    if (argc == 5 && strcmp(argv[1], "tone") == 0) {
        pcm_rate rate;
        std::string why;
        if (pcm_rate_parse(argv[3], &rate, &why) != 0) {
            fprintf(stderr, "codec_bench: rate %s\n", why.c_str());
            return 1;
        }
        printf("%.6g\n", amplitude(read_wav(argv[2]), atof(argv[4]), pcm_rate_hz(rate)));
        return 0;
    }
    if (argc == 6 && strcmp(argv[1], "play") == 0) return play(argv[2], argv[3], argv[4], argv[5]);
    if (argc == 5 && strcmp(argv[1], "resample") == 0)
        return resample_clip(argv[2], argv[3], argv[4]);
    if (argc == 7 && strcmp(argv[1], "encode") == 0) {
        codec_options o;
        o.kind = strcmp(argv[2], "chip") == 0   ? CODEC_CHIP
                 : strcmp(argv[2], "soft") == 0 ? CODEC_SOFT
                                                : CODEC_EXACT;
        o.search = atoi(argv[3]);
        o.high_first = strcmp(argv[4], "high") == 0;
        std::vector<int16_t> x = read_wav(argv[5]);
        int bytes = int(x.size() / 2);
        std::vector<uint8_t> out(size_t(bytes) + 1);
        if (codec_encode(&o, x.data(), bytes, out.data()) != 0) return 1;
        FILE* f = fopen(argv[6], "wb");
        if (!f) return 1;
        fwrite(out.data(), 1, size_t(bytes), f);
        return fclose(f) == 0 ? 0 : 1;
    }
    fprintf(stderr,
            "usage: codec_bench table CLIP.wav ... | snr|fit REF.wav DEC.wav | "
            "encode exact|chip|soft LEVEL low|high CLIP.wav OUT | "
            "play exact|chip|soft LEVEL CLIP.wav OUT.wav | resample CLIP.wav RATE OUT.wav | "
            "tone PLAYED.wav RATE HZ\n");
    return 2;
}
