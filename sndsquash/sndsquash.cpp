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

int parse_options(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        printf("argv[%d]='%s'\n", i, arg);
        if (arg[0] != '-') {
            pcm.in_name = arg;
            continue;
        }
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

const uint8_t* find_data_chunk(const uint8_t* bytes, size_t length)
{
    static const char tags[4][5] = {"RIFF", "WAVE", "fmt ", "data"};
    size_t pos = 0; // never beyond length
    int steps = 0;  // one budget for all four tags
    for (const char* tag : tags) {
        for (;;) {
            if (steps >= 64 || length - pos < 4) return nullptr;
            if (memcmp(bytes + pos, tag, 4) == 0) break;
            ++pos;
            ++steps;
        }
        printf("'%s' ", tag);
        pos += 4;
    }
    if (length - pos < 4) return nullptr; // no room for the size field
    return bytes + pos;
}

static int32_t get32(const uint8_t* p)
{
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                   uint32_t(p[3]) << 24);
}

enum : size_t { WAV_PIECE = size_t(1) << 20 };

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
    in.taken += int64_t(fill);
    in.len += fill;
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

// The .pcm beside the input. Only an extension in the last path component is replaced:
// dd.x/y gives dd.x/y.pcm.
static std::string output_name()
{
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
    printf("file open:'%s'\n", name);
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
    printf("file open:'%s'\n", name.c_str());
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

// The tag scan over the input's first piece, the size checks, the output buffer and the
// conversion. 0 when converted, 1 when the declared size is refused, -1 on failure; the output
// buffer is kept only on 0.
static int convert_input()
{
    const uint8_t* head;
    size_t held = pcm_input_view(&head, WAV_PIECE);
    const uint8_t* size_field = find_data_chunk(head, held);
    if (!size_field) {
        printf("file is not WAV !!\n");
        pcm_release_input();
        return -1;
    }
    int32_t data_size = get32(size_field);
    if (data_size < 0 || pcm.in.size <= data_size) {
        printf("WAV file data size mismatch !!\n");
        pcm_release_input();
        return 1;
    }
    // A chunk that claims more than the input holds keeps what is there.
    size_t data_at = size_t(size_field + 4 - head);
    int64_t present = pcm.in.size - int64_t(data_at);
    if (data_size > present) data_size = int32_t(present);
    pcm_input_skip(data_at);
    pcm.data_size = data_size;

    int capacity = data_size / 16 + 1024;
    pcm.out = static_cast<uint8_t*>(pcm_calloc(size_t(capacity) + 1, 1));
    if (!pcm.out) {
        printf("malloc error:%dkb\n", capacity / 1024);
        pcm_release_input();
        return -1;
    }
    pcm.out_len = capacity;
    pcm_hint_large(pcm.out, size_t(capacity) + 1);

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
    if (pcm.in_name.empty()) {
        show_usage();
        return 0;
    }
    if (pcm_input_file(pcm.in_name.c_str()) != 0) return -1;

    rc = convert_input();
    if (rc < 0) return -1;
    if (rc == 0) {
        rc = write_output();
        pcm_free(pcm.out);
        pcm.out = nullptr;
    } else {
        rc = 0; // the file is left alone
    }
    printf("done\n");
    return rc == 0 ? 0 : -1;
}
