// sndsquash's command line: the short and long options, the usage and the help.
#include "sndsquash.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// "オプション(%s)が異常です。\n"
static const char msg_bad_option[] =
    "\x83\x49\x83\x76\x83\x56\x83\x87\x83\x93(%s)\x82\xAA\x88\xD9\x8F\xED\x82\xC5\x82\xB7\x81\x42\n";
// "-%cの範囲は0～1です。\n", the option's letter upper case
static const char msg_range[] = "-%c\x82\xCC\x94\xCD\x88\xCD\x82\xCD"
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
    pcm_say("%s", "Usage: sndsquash [OPTION]... WAVFILE\n"
                  "\n"
                  "  -D0, -D1               DC offset removal off or on (default on)\n"
                  "  -N0, -N1               normalisation off or on (default on)\n"
                  "  -S0, -S1               silence trimming off or on (default on)\n"
                  "  -q, --quiet            no progress lines; warnings and errors still shown\n"
                  "      --strict           fail on a misfit data size, or on a second input\n"
                  "      --output=FILE      write the output to FILE, not beside the input\n"
                  "      --decoder=KIND     codes for the exact (default), chip or soft decoder\n"
                  "      --search[=LEVEL]   search effort, 0 (default: none) to 9; alone: 5\n"
                  "      --nibbles=ORDER    a byte's first code in its low (default) or high bits\n"
                  "      --preview[=FILE]   also write the decoded sound as a WAV; print its SNR\n"
                  "      --decode           read ADPCM codes, write the WAV the decoder plays\n"
                  "      --rate=HZ          the output's rate: 8000, 7575.76 or CLOCK/DIV such as\n"
                  "                         1000000/132 (resampled; --decode: default 22050)\n"
                  "      --batch            convert every input named, each as its own run would\n"
                  "  -j N, --jobs=N         --batch: N conversions at once (default: processors)\n"
                  "      --output-dir=DIR   --batch: every output into DIR, made when missing\n"
                  "  -h, -H, -?             show the short usage on standard error\n"
                  "      --help             show this help\n"
                  "      --version          show the version and build date\n"
                  "Exit status: 0 done, 1 bad option, 2 strict failure, 255 failed.\n");
}

// A whole decimal number from lo to hi, else -1.
static long whole_number(const char* text, long lo, long hi)
{
    if (*text < '0' || *text > '9') return -1;
    errno = 0;
    char* end;
    long v = strtol(text, &end, 10);
    if (*end || errno || v < lo || v > hi) return -1;
    return v;
}

// What each long option does with its value (null when it was given none): -1 to go on, or the
// status to end with.
static int set_output(const char* value)
{
    pcm.options.out_option = value;
    return -1;
}

static int set_decoder(const char* value)
{
    static const char* const kinds[3] = {"exact", "chip", "soft"};
    for (int k = 0; k < 3; ++k)
        if (strcmp(value, kinds[k]) == 0) {
            pcm.options.codec.kind = codec_kind(k);
            return -1;
        }
    fprintf(stderr, "sndsquash: option '--decoder' takes exact, chip or soft, not '%s'\n", value);
    return 1;
}

static int set_nibbles(const char* value)
{
    if (strcmp(value, "low") != 0 && strcmp(value, "high") != 0) {
        fprintf(stderr, "sndsquash: option '--nibbles' takes low or high, not '%s'\n", value);
        return 1;
    }
    pcm.options.codec.high_first = value[0] == 'h';
    return -1;
}

static int set_rate(const char* value)
{
    std::string why;
    if (pcm_rate_parse(value, &pcm.options.rate, &why) != 0) {
        fprintf(stderr, "sndsquash: option '--rate' %s\n", why.c_str());
        return 1;
    }
    return -1;
}

// Any number, so that -j "$(nproc)" works on every machine; a batch runs at most 64 at once.
static int set_jobs(const char* value)
{
    long jobs = whole_number(value, 1, INT_MAX);
    if (jobs < 0) {
        fprintf(stderr, "sndsquash: option '--jobs' takes a number from 1 up, not '%s'\n", value);
        return 1;
    }
    pcm.options.jobs = int(jobs);
    return -1;
}

static int set_output_dir(const char* value)
{
    pcm.options.out_dir = value;
    return -1;
}

static int set_search(const char* value)
{
    long level = value ? whole_number(value, 0, 9) : 5;
    if (level < 0) {
        fprintf(stderr, "sndsquash: option '--search' takes a level from 0 to 9, not '%s'\n",
                value);
        return 1;
    }
    pcm.options.codec.search = int(level);
    return -1;
}

static int set_preview(const char* value)
{
    if (value && !*value) {
        fprintf(stderr, "sndsquash: option '--preview' needs a file name after '='\n");
        return 1;
    }
    pcm.options.preview = true;
    pcm.options.preview_option = value ? value : "";
    return -1;
}

static int show_help_option(const char*)
{
    show_help();
    return 0;
}

static int show_version(const char*)
{
    pcm_say("sndsquash 1.1.0 (built %s %s)\n", __DATE__, __TIME__);
    return 0;
}

static int set_quiet(const char*)
{
    return -1; // taken before the echo
}

static int set_strict(const char*)
{
    pcm.options.strict = true;
    return -1;
}

static int set_decode(const char*)
{
    pcm.options.decode = true;
    return -1;
}

static int set_batch(const char*)
{
    pcm.options.batch = true;
    return -1;
}

// Whether a long option takes a value: none ("--quiet=1" is as unknown as "--loud"), one from
// after '=' or else the next argument, whatever it looks like, or one only after '=' ("--search
// 5" names an input 5).
enum value_kind { NO_VALUE, VALUE, VALUE_AFTER_EQUALS };

static const struct long_option {
    const char* name;
    value_kind value;
    int (*set)(const char* value);
} long_options[] = {
    {"--output", VALUE, set_output},
    {"--decoder", VALUE, set_decoder},
    {"--nibbles", VALUE, set_nibbles},
    {"--rate", VALUE, set_rate},
    {"--search", VALUE_AFTER_EQUALS, set_search},
    {"--preview", VALUE_AFTER_EQUALS, set_preview},
    {"--help", NO_VALUE, show_help_option},
    {"--version", NO_VALUE, show_version},
    {"--quiet", NO_VALUE, set_quiet},
    {"--strict", NO_VALUE, set_strict},
    {"--decode", NO_VALUE, set_decode},
    {"--batch", NO_VALUE, set_batch},
    {"--jobs", VALUE, set_jobs},
    {"--output-dir", VALUE, set_output_dir},
};

// The table's entry for arg, "--name" or "--name=value", or null; *value then points past the
// '=', or is null.
static const long_option* find_long_option(const char* arg, const char** value)
{
    for (const long_option& o : long_options) {
        size_t len = strlen(o.name);
        if (strncmp(arg, o.name, len) != 0) continue;
        if (arg[len] == '\0' || (arg[len] == '=' && o.value != NO_VALUE)) {
            *value = arg[len] == '=' ? arg + len + 1 : nullptr;
            return &o;
        }
    }
    return nullptr;
}

// An argument that begins with "--": -1 to go on, or the status to end with.
static int parse_long_option(int argc, char** argv, int* i)
{
    const char* arg = argv[*i];
    const char* value;
    const long_option* o = find_long_option(arg, &value);
    if (!o) {
        fprintf(stderr, msg_bad_option, arg);
        return 1;
    }
    if (o->value == VALUE) {
        if (!value && *i + 1 < argc) {
            value = argv[++*i];
            pcm_note("argv[%d]='%s'\n", *i, value);
        }
        if (!value || !*value) {
            fprintf(stderr, "sndsquash: option '%s' needs a value\n", o->name);
            return 1;
        }
    }
    return o->set(value);
}

// Whether arg is an option whose value is the next argument: a long one, or a lone -j.
static bool takes_next(const char* arg)
{
    if (strcmp(arg, "-j") == 0) return true;
    const char* value;
    const long_option* o = find_long_option(arg, &value);
    return o && o->value == VALUE && !value;
}

// -j N or -jN: as --jobs. -1 to go on, or the status to end with.
static int parse_jobs(int argc, char** argv, int* i)
{
    const char* value = argv[*i] + 2;
    if (!*value && *i + 1 < argc) {
        value = argv[++*i];
        pcm_note("argv[%d]='%s'\n", *i, value);
    }
    if (!*value) {
        fprintf(stderr, "sndsquash: option '-j' needs a value\n");
        return 1;
    }
    return set_jobs(value);
}

int parse_options(int argc, char** argv)
{
    // Quiet wherever it stands, so that no argument is echoed; an option's value is no option.
    for (int i = 1; i < argc; ++i) {
        if (takes_next(argv[i]))
            ++i;
        else if (strcmp(argv[i], "-q") == 0 || strcmp(argv[i], "--quiet") == 0)
            pcm.options.quiet = true;
    }
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        pcm_note("argv[%d]='%s'\n", i, arg);
        if (arg[0] != '-') {
            pcm.options.inputs.push_back(arg);
            pcm.options.in_name = arg;
            continue;
        }
        if (arg[1] == '-') {
            int rc = parse_long_option(argc, argv, &i);
            if (rc >= 0) return rc;
            continue;
        }
        if (strcmp(arg, "-q") == 0) continue; // taken before the echo
        if (arg[1] == 'j') {
            int rc = parse_jobs(argc, argv, &i);
            if (rc >= 0) return rc;
            continue;
        }
        int* flag = nullptr;
        switch (arg[1]) {
        case '?':
        case 'H':
        case 'h':
            show_usage();
            return 0;
        case 'D':
        case 'd':
            flag = &pcm.options.dc_flag;
            break;
        case 'N':
        case 'n':
            flag = &pcm.options.norm_flag;
            break;
        case 'S':
        case 's':
            flag = &pcm.options.trim_flag;
            break;
        default:
            fprintf(stderr, msg_bad_option, arg);
            return 1;
        }
        // No digits reads as 0; an overlong number saturates and is refused with the rest.
        long value = strtol(arg + 2, nullptr, 10);
        if (value < 0 || value > 1) {
            fprintf(stderr, msg_range, arg[1] & ~0x20); // the letter upper case
            return 1;
        }
        *flag = int(value);
    }
    // Options that have nothing to act on are refused, not ignored.
    const pcm_options& o = pcm.options;
    const char* misplaced = o.decode && o.preview            ? "--preview"
                            : o.decode && o.codec.search > 0 ? "--search"
                                                             : nullptr;
    if (misplaced) {
        fprintf(stderr, "sndsquash: option '%s' does not go with --decode\n", misplaced);
        return 1;
    }
    // A batch writes one output per input: one name for all of them would not do.
    const char* one_name = !o.batch                    ? nullptr
                           : !o.out_option.empty()     ? "--output"
                           : !o.preview_option.empty() ? "--preview=FILE"
                                                       : nullptr;
    if (one_name) {
        fprintf(stderr,
                "sndsquash: option '%s' names one file, and --batch writes one for every input "
                "(use --output-dir=DIR)\n",
                one_name);
        return 1;
    }
    const char* batch_only = o.batch              ? nullptr
                             : o.jobs > 0         ? "--jobs"
                             : !o.out_dir.empty() ? "--output-dir"
                                                  : nullptr;
    if (batch_only) {
        fprintf(stderr, "sndsquash: option '%s' is for --batch only\n", batch_only);
        return 1;
    }
    return -1;
}
