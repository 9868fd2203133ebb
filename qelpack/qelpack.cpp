// qelpack's command line and packing run.
#include "qel.h"

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <string>

// "オプション(%s)が異常です。\n"
static const char msg_bad_option[] =
    "\x83\x49\x83\x76\x83\x56\x83\x87\x83\x93(%s)\x82\xAA\x88\xD9\x8F\xED\x82\xC5\x82\xB7\x81\x42\n";

static const char version[] = "1.1.0";

// Writes only to standard error; parse_options and qelpack_main both end with status 0 right after
// calling it.
void show_usage()
{
    fprintf(stderr, "qelpack2 by Noru. %s %s\n", __DATE__, __TIME__);
    fprintf(stderr, "Usage: qelpack [Option] [path] \n");
    fprintf(stderr, " Option:\n");
}

static void show_help()
{
    printf("Usage: qelpack [OPTION]... DIR\n"
           "       qelpack -l|-t|-e [OPTION]... IMAGE\n"
           "       qelpack --list|--test|--extract [OPTION]... IMAGE...\n"
           "Packs the files of DIR and of its immediate subfolders into root.bin, or lists,\n"
           "tests or unpacks images.\n"
           "\n"
           "  -l, -L, --list       list the entries of each image\n"
           "  -t, -T, --test       check each image against all the packer guarantees\n"
           "  -e, -E, --extract    unpack each image into the current folder\n"
           "  -C, --directory=DIR  with -e: unpack into DIR, made when missing\n"
           "      --output=FILE    write the image to FILE instead of root.bin\n"
           "  -q, --quiet          no progress lines; warnings and errors still shown\n"
           "      --strict         fail when anything met is not packed, or nothing is\n"
           "  -h, -H, -?           show the short usage on standard error\n"
           "      --help           show this help\n"
           "      --version        show the version and build date\n"
           "\n"
           "-l, -t and -e take the last path named; their long forms take every one.\n"
           "Exit status: 0 done, 1 bad option, 2 --strict failure, 255 failed.\n");
}

static void show_version()
{
    printf("qelpack %s (built %s %s)\n", version, __DATE__, __TIME__);
}

// The long options: the name, whether it takes a value, and what it sets. Each is given as
// "--name", and one with a value as "--name=value" or "--name value".
struct long_option {
    // Matched whole against the text between "--" and any '=', so a shortened form such as "--out"
    // matches no row.
    const char* name;
    bool takes_value;
    const char* qel_options::*value; // where the value goes
    bool qel_options::*flag;         // set when the option is given
    char tool;                       // 'l', 't' or 'e': run over every image named
    void (*show)();                  // printed instead of a run, which ends with status 0
};

// Each row uses just one of value, flag, tool and show; parse_long tries show, then flag, then
// tool for options that take no value.
static const long_option long_options[] = {
    {"list", false, nullptr, nullptr, 'l', nullptr},
    {"test", false, nullptr, nullptr, 't', nullptr},
    {"extract", false, nullptr, nullptr, 'e', nullptr},
    {"quiet", false, nullptr, &qel_options::quiet, 0, nullptr},
    {"strict", false, nullptr, &qel_options::strict, 0, nullptr},
    {"output", true, &qel_options::output, nullptr, 0, nullptr},
    {"directory", true, &qel_options::directory, nullptr, 0, nullptr},
    {"help", false, nullptr, nullptr, 0, show_help},
    {"version", false, nullptr, nullptr, 0, show_version},
};

// A long option at argv[*i]: -1 to go on, or the status to end with.
static int parse_long(int argc, char** argv, int* i)
{
    qel_options& o = qel.options;
    const char* arg = argv[*i];
    const char* name = arg + 2;
    // len stops at the first '=' or the end: "--output=x.bin" gives len 6 and, below, the value
    // "x.bin".
    size_t len = strcspn(name, "=");
    for (const long_option& opt : long_options) {
        if (strlen(opt.name) != len || strncmp(name, opt.name, len) != 0) continue;
        const char* value = name[len] == '=' ? name + len + 1 : nullptr;
        if (!opt.takes_value) {
            // Breaking out skips the remaining rows and reaches the bad-option message, ending
            // with status 1.
            if (value) break; // "--quiet=..." is no option
            if (opt.show) {
                opt.show();
                return 0;
            }
            if (opt.flag) o.*opt.flag = true;
            if (opt.tool) {
                o.tool = opt.tool;
                // run_tools then runs the tool over every path in o.paths; a later short -l, -t or
                // -e clears this again.
                o.every_image = true;
            }
            return -1;
        }
        // Without '=', the next argument is taken whatever it is, and *i moves past it so
        // parse_options does not read it again; "--output=" stays empty and is refused below.
        if (!value && *i + 1 < argc) value = argv[++*i];
        if (!value || !value[0]) {
            fprintf(stderr, "qelpack: option '--%s' needs a value\n", opt.name);
            return 1;
        }
        // Keeps the pointer into argv rather than a copy.
        o.*opt.value = value;
        return -1;
    }
    fprintf(stderr, msg_bad_option, arg);
    return 1;
}

int parse_options(int argc, char** argv)
{
    // Returns -1 when the run should go on, or the exit status to end with at once.
    qel_options& o = qel.options;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Every plain argument goes into paths, and path_arg ends up as the last one; the short
        // tools and packing use only path_arg.
        if (arg[0] != '-') {
            o.path_arg = arg;
            o.paths.push_back(arg);
            continue;
        }
        if (arg[1] == '-') {
            int rc = parse_long(argc, argv, &i);
            if (rc >= 0) return rc;
            continue;
        }
        switch (arg[1]) {
        case '?':
        case 'H':
        case 'h':
            show_usage();
            return 0;
        case 'L':
        case 'l':
        case 'T':
        case 't':
        case 'E':
        case 'e':
            // Setting bit 5 lowercases the ASCII letter, so 'L' (0x4C) becomes 'l' (0x6C);
            // clearing every_image makes the tool use only path_arg.
            o.tool = arg[1] | 0x20; // the path then names an image: list, test or extract
            o.every_image = false;
            break;
        case 'q':
            o.quiet = true;
            break;
        case 'C':
            // Takes the value from "-CDIR" or, failing that, from the next argument, which is then
            // consumed.
            o.directory = arg[2] ? arg + 2 : i + 1 < argc ? argv[++i] : nullptr;
            if (!o.directory || !o.directory[0]) {
                fprintf(stderr, "qelpack: option '-C' needs a value\n");
                return 1;
            }
            break;
        default:
            fprintf(stderr, msg_bad_option, arg);
            return 1;
        }
    }
    // Either would send the result elsewhere than asked if it were ignored.
    if (o.directory && o.tool != 'e') {
        fprintf(stderr, "qelpack: option '-C' is for -e only\n");
        return 1;
    }
    if (o.tool && o.output) {
        fprintf(stderr, "qelpack: option '--output' is for packing only\n");
        return 1;
    }
    return -1;
}

static void hide_meter()
{
    qel_run& r = qel.run;
    // Overwrites the drawn characters with spaces and returns to column 0, so the next output
    // starts on a blank line.
    if (r.drawn) fprintf(stderr, "\r%*s\r", r.drawn, "");
    r.drawn = 0;
}

void qel_left_out(const char* path, const char* why, bool always)
{
    // Counted even when nothing is printed, because qelpack_main's --strict check reads left_out.
    ++qel.run.left_out;
    if (!always && !qel.options.strict) return;
    hide_meter();
    fprintf(stderr, "qelpack: '%s': %s\n", path, why);
}

void qel_say(const char* fmt, ...)
{
    // Only when stdout is also a terminal can its lines land on the meter's line; hiding the meter
    // sets drawn to 0, which lets qel_progress redraw without waiting.
    if (qel.run.shared) hide_meter();
    // The label is set by run_tools only for quiet runs over several images; it is printed before
    // that image's first message and then cleared, so it appears once.
    if (const char* label = qel.run.label) {
        qel.run.label = nullptr;
        printf("%s:\n", label);
    }
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

// The progress meter: on a terminal only, once a run has taken a second, at most ten times a
// second (at once when a line made it give way), erased at the end.
std::string qel_progress_line(uint64_t files, uint64_t bytes, uint64_t total, double seconds)
{
    char line[128];
    double mb = double(bytes) / 1e6, rate = seconds > 0 ? mb / seconds : 0;
    // qel_unpack passes a nonzero total; qel_add passes 0, which shows the file count instead,
    // e.g. 3000000 bytes after 2 s gives "3.0 MB, 1.5 MB/s".
    if (total)
        snprintf(line, sizeof line, "qelpack: %.1f of %.1f MB, %.1f MB/s", mb, double(total) / 1e6,
                 rate);
    else
        snprintf(line, sizeof line, "qelpack: %llu %s, %.1f MB, %.1f MB/s",
                 (unsigned long long)files, files == 1 ? "file" : "files", mb, rate);
    return line;
}

static double now()
{
    using namespace std::chrono;
    // Uses a steady clock, so changes to the wall clock do not affect the elapsed times.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void qel_progress(uint64_t files, uint64_t bytes, uint64_t total)
{
    qel_run& r = qel.run;
    // meter is false unless stderr is a terminal.
    if (qel.options.quiet || !r.meter) return;
    double t = now();
    // started stays 0 until the first call of a run; qel_progress_end resets it for the next run.
    if (r.started == 0) r.started = t;
    if (t - r.started < 1 || (r.drawn && t - r.drawn_at < 0.1)) return;
    std::string line = qel_progress_line(files, bytes, total, t - r.started);
    // Pads the new line to the old width, so a shorter line covers the longer one drawn before it.
    fprintf(stderr, "\r%-*s", r.drawn, line.c_str());
    fflush(stderr);
    r.drawn = int(line.size());
    r.drawn_at = t;
}

void qel_progress_end()
{
    hide_meter();
    // Resets started so the next run again waits a full second before drawing the meter.
    qel.run.started = qel.run.drawn_at = 0;
}

static int run_tools()
{
    const qel_options& o = qel.options;
    // The short forms take only the last path named.
    if (!o.every_image) return qel_tool(o.tool, o.path_arg);
    int rc = 0;
    for (const char* image : o.paths) {
        // Quiet, an image is named only when it has something to say.
        if (o.paths.size() > 1 && o.quiet) qel.run.label = image;
        if (o.paths.size() > 1 && !o.quiet) printf("%s:\n", image);
        if (qel_tool(o.tool, image) != 0) rc = -1;
        // Clearing the label stops the name of an image that printed nothing from heading the next
        // image's output.
        qel.run.label = nullptr;
    }
    return rc;
}

int qelpack_main(int argc, char** argv)
{
    int rc = parse_options(argc, argv);
    // Any status of 0 or more, including 0 after --help or --version, ends the program here.
    if (rc >= 0) return rc;
    const qel_options& o = qel.options;
    if (!o.path_arg || !o.path_arg[0]) {
        show_usage();
        return 0;
    }
    // File descriptor 2 is stderr, where the meter draws; descriptor 1 is stdout.
    qel.run.meter = plat_is_terminal(2);
    qel.run.shared = plat_is_terminal(1);
    if (o.tool) {
        rc = run_tools();
        qel_progress_end();
        return rc;
    }
    std::string root = plat_root_path(o.path_arg);
    if (qel_open(o.output ? o.output : "root.bin") != 0) {
        printf("qel_open() error\n");
        return -1;
    }
    scan_directory(root.c_str(), "");
    qel_progress_end();
    // After a write error, this check is skipped and qel_finish reports the error instead;
    // otherwise the new image is discarded rather than committed.
    if (o.strict && !qel.writer.error && (qel.run.left_out || qel.writer.file_count == 0)) {
        if (qel.writer.file_count == 0) qel_left_out(o.path_arg, "nothing to pack");
        qel_discard();
        return 2;
    }
    // Only a failed write changes the status; an empty image still ends with "done".
    if (qel_finish() != 0 && qel.writer.error) return -1;
    if (!o.quiet) printf("done\n");
    return 0;
}
