// sndsquash's command line, WAV loading and output writing.
#include "pcm_platform.h"
#include "pcmtool.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// "オプション(%s)が異常です。\n"
static const char msg_bad_option[] =
    "\x83\x49\x83\x76\x83\x56\x83\x87\x83\x93(%s)\x82\xAA\x88\xD9\x8F\xED\x82\xC5\x82\xB7\x81\x42\n";
// "-Dの範囲は0～1です。\n"
static const char msg_range_d[] = "-D\x82\xCC\x94\xCD\x88\xCD\x82\xCD"
                                  "0\x81\x60"
                                  "1\x82\xC5\x82\xB7\x81\x42\n";
// "-Nの範囲は0～1です。\n"
static const char msg_range_n[] = "-N\x82\xCC\x94\xCD\x88\xCD\x82\xCD"
                                  "0\x81\x60"
                                  "1\x82\xC5\x82\xB7\x81\x42\n";
// "-Sの範囲は0～1です。\n"
static const char msg_range_s[] = "-S\x82\xCC\x94\xCD\x88\xCD\x82\xCD"
                                  "0\x81\x60"
                                  "1\x82\xC5\x82\xB7\x81\x42\n";

void show_usage()
{
    fprintf(stderr, "SNDSQUASH WAV to ADPCM Sound converter by Noru. %s %s\n", __DATE__, __TIME__);
    fprintf(stderr, "Usage: SNDSQUASH [Option] [WAV file]\n");
    fprintf(stderr, " Option:non\n");
}

void show_help()
{
    fputs("Usage: sndsquash [OPTION]... WAVFILE\n"
          "\n"
          "  -D0, -D1           DC offset removal off or on (default on)\n"
          "  -N0, -N1           normalisation off or on (default on)\n"
          "  -S0, -S1           silence trimming off or on (default on)\n"
          "  -q, --quiet        no progress lines; warnings and errors still shown\n"
          "      --strict       fail on a data size that does not fit, or a second input\n"
          "      --output=FILE  write the ADPCM file to FILE, not beside the input\n"
          "  -h, -H, -?         show the short usage on standard error\n"
          "      --help         show this help\n"
          "      --version      show the version and build date\n"
          "Exit status: 0 done, 1 bad option, 2 strict failure, 255 failed.\n",
          stdout);
}

// Whether arg is name, alone or as name=value; *value then points past the '=', or is null.
static bool long_option(const char* arg, const char* name, const char** value)
{
    size_t len = strlen(name);
    if (strncmp(arg, name, len) != 0 || (arg[len] != '\0' && arg[len] != '=')) return false;
    *value = arg[len] == '=' ? arg + len + 1 : nullptr;
    return true;
}

// An argument that begins with "--": -1 to go on, or the status to end with. --output may take
// the next argument, whatever it looks like, as its value.
static int parse_long_option(int argc, char** argv, int* i)
{
    const char* arg = argv[*i];
    const char* value;
    if (long_option(arg, "--output", &value)) {
        if (!value && *i + 1 < argc) {
            value = argv[++*i];
            pcm_note("argv[%d]='%s'\n", *i, value);
        }
        if (!value || !*value) {
            fprintf(stderr, "sndsquash: option '--output' needs a value\n");
            return 1;
        }
        pcm.out_option = value;
        return -1;
    }
    // The rest take no value: "--quiet=1" is as unknown as "--loud".
    if (strcmp(arg, "--help") == 0) {
        show_help();
        return 0;
    }
    if (strcmp(arg, "--version") == 0) {
        printf("sndsquash 1.1.0 (built %s %s)\n", __DATE__, __TIME__);
        return 0;
    }
    if (strcmp(arg, "--quiet") == 0) return -1; // taken before the echo
    if (strcmp(arg, "--strict") == 0) {
        pcm.strict = true;
        return -1;
    }
    fprintf(stderr, msg_bad_option, arg);
    return 1;
}

int parse_options(int argc, char** argv)
{
    // Quiet wherever it stands, so that no argument is echoed; --output's value is no option.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--output") == 0)
            ++i;
        else if (strcmp(argv[i], "-q") == 0 || strcmp(argv[i], "--quiet") == 0)
            pcm.quiet = true;
    }
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        pcm_note("argv[%d]='%s'\n", i, arg);
        if (arg[0] != '-') {
            pcm.inputs.push_back(arg);
            pcm.in_name = arg;
            continue;
        }
        if (arg[1] == '-') {
            int rc = parse_long_option(argc, argv, &i);
            if (rc >= 0) return rc;
            continue;
        }
        if (strcmp(arg, "-q") == 0) continue; // taken before the echo
        int* flag = nullptr;
        const char* range_msg = nullptr;
        switch (arg[1]) {
        case '?':
        case 'H':
        case 'h':
            show_usage();
            return 0;
        case 'D':
        case 'd':
            flag = &pcm.dc_flag;
            range_msg = msg_range_d;
            break;
        case 'N':
        case 'n':
            flag = &pcm.norm_flag;
            range_msg = msg_range_n;
            break;
        case 'S':
        case 's':
            flag = &pcm.trim_flag;
            range_msg = msg_range_s;
            break;
        default:
            fprintf(stderr, msg_bad_option, arg);
            return 1;
        }
        // No digits reads as 0; an overlong number saturates and is refused with the rest.
        long value = strtol(arg + 2, nullptr, 10);
        if (value < 0 || value > 1) {
            fputs(range_msg, stderr);
            return 1;
        }
        *flag = int(value);
    }
    return -1;
}

static const char scan_tags_list[4][5] = {"RIFF", "WAVE", "fmt ", "data"};

// The tag scan without a word printed: the address of the size field, or null; *met tells how
// many of the four tags it found.
static const uint8_t* scan_tags(const uint8_t* bytes, size_t length, int* met)
{
    size_t pos = 0; // never beyond length
    int steps = 0;  // one budget for all four tags
    for (*met = 0; *met < 4; ++*met) {
        for (;;) {
            if (steps >= 64 || length - pos < 4) return nullptr;
            if (memcmp(bytes + pos, scan_tags_list[*met], 4) == 0) break;
            ++pos;
            ++steps;
        }
        pos += 4;
    }
    if (length - pos < 4) return nullptr; // no room for the size field
    return bytes + pos;
}

static void announce_tags(int met)
{
    for (int k = 0; k < met; ++k)
        pcm_note("'%s' ", scan_tags_list[k]);
}

const uint8_t* find_data_chunk(const uint8_t* bytes, size_t length)
{
    int met;
    const uint8_t* found = scan_tags(bytes, length, &met);
    announce_tags(met);
    return found;
}

static uint32_t get32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

enum : size_t { WAV_PIECE = size_t(1) << 20 };

std::string pcm_meter_line(int64_t done, int64_t total, double seconds)
{
    char line[80];
    snprintf(line, sizeof line, "sndsquash: %.1f of %.1f MB, %.1f MB/s", double(done) / 1e6,
             double(total) / 1e6, seconds > 0 ? double(done) / 1e6 / seconds : 0.0);
    return line;
}

bool pcm_meter_due(const pcm_meter& meter, double now)
{
    if (!meter.wanted || now - meter.start < 1.0) return false;
    return meter.width == 0 || now - meter.drawn_at >= 0.1;
}

// Drawn over itself from the start of the line, padded over any longer line before it.
static void meter_draw()
{
    pcm_meter& m = pcm.meter;
    double now = pcm_seconds();
    if (!pcm_meter_due(m, now)) return;
    std::string line = pcm_meter_line(pcm.in.taken, pcm.in.size, now - m.start);
    if (line.size() > m.width) m.width = line.size();
    fprintf(stderr, "\r%-*s", int(m.width), line.c_str());
    m.drawn_at = now;
}

static void meter_erase()
{
    pcm_meter& m = pcm.meter;
    if (m.width == 0) return;
    fprintf(stderr, "\r%*s\r", int(m.width), "");
    m.width = 0;
}

// Moves the unread bytes to the front of the piece and brings in more behind them, up to
// `want` in all: from the file, where bytes it no longer delivers read as zeros, or from memory.
static void refill(size_t want)
{
    pcm_input& in = pcm.in;
    size_t held = in.len - in.at;
    memmove(in.piece, in.piece + in.at, held);
    in.at = 0;
    in.len = held;
    size_t fill = (want < in.room ? want : in.room) - held;
    if (int64_t(fill) > in.size - in.taken) fill = size_t(in.size - in.taken);
    uint8_t* dst = in.piece + held;
    int64_t got = int64_t(fill);
    if (in.fd >= 0) {
        got = pcm_read(in.fd, dst, fill);
        if (got < 0) {
            meter_erase();
            if (!pcm.read_failed)
                fprintf(stderr, "sndsquash: cannot read '%s': %s\n", pcm.in_name.c_str(),
                        strerror(errno));
            pcm.read_failed = true;
            got = 0;
        }
    } else {
        memcpy(dst, in.mem + in.taken, fill);
    }
    memset(dst + got, 0, fill - size_t(got));
    // The meter stands only between the downmix's pieces, when nothing else is printed: not
    // for the first piece, after which the tag scan and the stages print, and not once the
    // last piece is in.
    bool first = in.taken == 0;
    in.taken += int64_t(fill);
    in.len += fill;
    if (in.taken == in.size)
        meter_erase();
    else if (!first)
        meter_draw();
}

size_t pcm_input_view(const uint8_t** at, size_t want)
{
    pcm_input& in = pcm.in;
    size_t held = in.len - in.at;
    int64_t left = int64_t(held) + (in.size - in.taken);
    size_t need = want < in.room ? want : in.room;
    if (int64_t(need) > left) need = size_t(left);
    if (held < need) refill(want);
    *at = in.piece + in.at;
    held = in.len - in.at;
    return held < want ? held : want;
}

void pcm_input_skip(size_t bytes)
{
    pcm.in.at += bytes;
}

// Takes the first piece: room for the input's size, up to one piece. An empty input asks for
// no memory, which counts as none to be had.
static int take_first_piece()
{
    pcm_input& in = pcm.in;
    in.room = in.size < int64_t(WAV_PIECE) ? size_t(in.size) : WAV_PIECE;
    in.piece = static_cast<uint8_t*>(pcm_calloc(in.room, 1));
    if (!in.piece) {
        printf("malloc error:%lldkb\n", (long long)(in.size / 1024));
        pcm_release_input();
        return -1;
    }
    return 0;
}

int pcm_input_memory(const uint8_t* bytes, size_t length)
{
    pcm_release_input();
    pcm.in.mem = bytes;
    pcm.in.size = int64_t(length);
    return take_first_piece();
}

// --output's file, or the .pcm beside the input. Only an extension in the last path component is replaced:
// dd.x/y gives dd.x/y.pcm.
static std::string output_name()
{
    if (!pcm.out_option.empty()) return pcm.out_option;
    std::string name = pcm.in_name;
    size_t slash = name.find_last_of(pcm_path_seps);
    size_t last_len = slash == std::string::npos ? name.size() : name.size() - slash - 1;
    if (last_len > 4 && name[name.size() - 4] == '.') name.resize(name.size() - 4);
    return name + ".pcm";
}

int pcm_input_file(const char* name)
{
    pcm_release_input();
    pcm_file_id id;
    int fd = pcm_open_input(name, &pcm.in.size, &id);
    if (fd < 0) {
        printf("file open err:'%s'\n", name);
        return -1;
    }
    pcm.in.fd = fd;
    pcm_note("file open:'%s'\n", name);
    // Refused before any work: the output, renamed over its name, would take the input's place.
    std::string out = output_name();
    if (pcm_same_file(out.c_str(), id)) {
        fprintf(stderr, "sndsquash: cannot write '%s': it is the same file as the input '%s'\n",
                out.c_str(), name);
        pcm_release_input();
        return -1;
    }
    return take_first_piece();
}

int write_output()
{
    std::string name = output_name();
    // A folder, a file the user may not write, or no room for a new file beside it: the output
    // cannot be created.
    std::string temp;
    int fd = pcm_output_allowed(name.c_str()) ? pcm_temp_create(name, &temp) : -1;
    if (fd < 0) {
        printf("file open err:'%s'\n", name.c_str());
        return -1;
    }
    pcm_note("file open:'%s'\n", name.c_str());
    bool ok = pcm_write(fd, pcm.out, size_t(pcm.out_len));
    if (ok)
        ok = pcm_temp_commit(fd, temp, name);
    else
        pcm_temp_discard(fd, temp);
    if (!ok) {
        // What stood at the name is as it was; the new bytes are gone with the hidden file.
        printf("file write err:'%s'\n", name.c_str());
        return -1;
    }
    return 0;
}

// A run takes at most as many bytes of 16-bit stereo as a data chunk can declare.
enum : int64_t { MOST_WIDE_FRAMES = int64_t(0xFFFFFFFF) / 4 };

// Finds the samples: by the chunks when they walk, else by the tag scan over the input's first
// piece. Then the size checks, the output buffer and the conversion. 0 when converted, 1 when
// the declared size is refused, 2 when it is refused under --strict, -1 on failure; the output
// buffer is kept only on 0.
static int convert_input()
{
    const uint8_t* head;
    size_t held = pcm_input_view(&head, WAV_PIECE);
    int met;
    const uint8_t* size_field = scan_tags(head, held, &met);
    // Chunks that walk past the first piece are followed only when the tag scan has nothing
    // there to fall back on: the input cannot be read again from its start.
    pcm_chunks chunks;
    int walked = pcm_walk_chunks(head, held, !size_field, &chunks);
    int sample = PCM_S16, channels = 2;
    uint32_t declared;
    int64_t data_at;
    bool negative = false; // the tag scan's size, taken as signed, has bit 31 set
    if (walked == 1) {
        announce_tags(4);
        std::string why;
        sample = pcm_sample_kind(chunks.format, &why);
        if (!sample) {
            pcm_note("\n"); // ends the tags' line before the message
            fprintf(stderr, "sndsquash: '%s': %s\n", pcm.in_name.c_str(), why.c_str());
            pcm_release_input();
            return -1;
        }
        channels = int(chunks.format.channels);
        declared = chunks.declared;
        data_at = chunks.data_at;
    } else {
        announce_tags(met);
        if (!size_field) {
            printf("file is not WAV !!\n");
            pcm_release_input();
            return -1;
        }
        declared = get32(size_field);
        negative = int32_t(declared) < 0;
        data_at = int64_t(size_field + 4 - head);
    }
    if (negative || pcm.in.size <= int64_t(declared)) {
        printf("WAV file data size mismatch !!\n");
        if (pcm.strict)
            fprintf(stderr,
                    "sndsquash: '%s': declared data size %lu does not fit the file (%lld bytes)\n",
                    pcm.in_name.c_str(), (unsigned long)declared, (long long)pcm.in.size);
        pcm_release_input();
        return pcm.strict ? 2 : 1;
    }
    // A chunk that claims more than the input holds keeps what is there, unless strict.
    int64_t present = pcm.in.size - data_at;
    if (int64_t(declared) > present && pcm.strict) {
        fprintf(
            stderr,
            "sndsquash: '%s': declared data size %lu runs past the end of the file (%lld bytes follow its size field)\n",
            pcm.in_name.c_str(), (unsigned long)declared, (long long)present);
        pcm_release_input();
        return 2;
    }
    int64_t data_size = int64_t(declared) > present ? present : int64_t(declared);
    if (walked != 1) pcm_input_skip(size_t(data_at));

    // 16-bit stereo is taken as it lies, odd bytes and all; any other layout as whole frames,
    // widened, a part frame at the end left out.
    bool as_is = sample == PCM_S16 && channels == 2;
    int64_t frames = as_is ? 0 : data_size / chunks.format.block;
    if (frames > MOST_WIDE_FRAMES) {
        pcm_note("\n");
        fprintf(stderr, "sndsquash: '%s': cannot convert %lld frames: a run takes at most %lld\n",
                pcm.in_name.c_str(), (long long)frames, (long long)MOST_WIDE_FRAMES);
        pcm_release_input();
        return -1;
    }
    if (!as_is) data_size = 4 * frames;
    pcm.data_size = data_size;

    int capacity = int(data_size / 16 + 1024);
    pcm.out = static_cast<uint8_t*>(pcm_calloc(size_t(capacity) + 1, 1));
    if (!pcm.out) {
        printf("malloc error:%dkb\n", capacity / 1024);
        pcm_release_input();
        return -1;
    }
    pcm.out_len = capacity;
    pcm_hint_large(pcm.out, size_t(capacity) + 1);
    if (!as_is && pcm_widen_frames(sample, channels, int(chunks.format.block), frames) != 0) {
        pcm_release_input();
        pcm_free(pcm.out);
        pcm.out = nullptr;
        return -1;
    }

    // A failed working buffer leaves nothing worth writing, and so does a failed read.
    if (convert() != 0 || pcm.read_failed) {
        pcm_release_input();
        pcm_free(pcm.out);
        pcm.out = nullptr;
        return -1;
    }
    return 0;
}

int pcm_convert_memory(const uint8_t* bytes, size_t length)
{
    if (pcm_input_memory(bytes, length) != 0) return -1;
    int rc = convert_input();
    pcm_free(pcm.out);
    pcm.out = nullptr;
    return rc < 0 ? -1 : 0;
}

int sndsquash_main(int argc, char** argv)
{
    int rc = parse_options(argc, argv);
    if (rc >= 0) return rc;
    // Before anything is opened: a build that names two inputs has got something wrong.
    if (pcm.strict && pcm.inputs.size() > 1) {
        for (size_t k = 1; k < pcm.inputs.size(); ++k)
            fprintf(stderr, "sndsquash: '%s': more than one input named ('%s' is also named)\n",
                    pcm.inputs[k].c_str(), pcm.inputs[0].c_str());
        return 2;
    }
    if (pcm.in_name.empty()) {
        show_usage();
        return 0;
    }
    pcm.meter.wanted = !pcm.quiet && pcm_stderr_is_terminal();
    pcm.meter.start = pcm_seconds();
    if (pcm_input_file(pcm.in_name.c_str()) != 0) return -1;

    rc = convert_input();
    if (rc < 0) return -1;
    if (rc == 2) return 2; // nothing written, and no "done"
    if (rc == 0) {
        rc = write_output();
        pcm_free(pcm.out);
        pcm.out = nullptr;
    } else {
        rc = 0; // the file is left alone
    }
    pcm_note("done\n");
    return rc == 0 ? 0 : -1;
}
