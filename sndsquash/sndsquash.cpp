// sndsquash's run: the input opened and its samples found, the conversion, the progress meter,
// the names of what is written, and safe writing.
#include "sndsquash.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

std::string pcm_search_meter_line(int64_t done, int64_t total, int rate)
{
    char line[80];
    snprintf(line, sizeof line, "sndsquash: search %.1f of %.1f s of sound", double(done) / rate,
             double(total) / rate);
    return line;
}

// Drawn over itself from the start of the line, padded over any longer line before it.
static void meter_put(const std::string& line, double now)
{
    pcm_meter& m = pcm.run.meter;
    if (line.size() > m.width) m.width = line.size();
    fprintf(stderr, "\r%-*s", int(m.width), line.c_str());
    m.drawn_at = now;
}

static void meter_erase()
{
    pcm_meter& m = pcm.run.meter;
    if (m.width == 0) return;
    fprintf(stderr, "\r%*s\r", int(m.width), "");
    m.width = 0;
}

void pcm_meter_draw(const std::string& line)
{
    double now = plat_seconds();
    if (pcm_meter_due(pcm.run.meter, now)) meter_put(line, now);
}

void pcm_meter_clear()
{
    meter_erase();
}

// The byte source's reports: the meter stands between the downmix's pieces and is gone before
// anything else is printed; a failed read is told once and fails the run.
static void reading_told(void*, pcm_read_event event, const pcm_input& in)
{
    int err = errno;
    double now = plat_seconds();
    if (event == PCM_READ_ON) {
        if (pcm_meter_due(pcm.run.meter, now))
            meter_put(pcm_meter_line(in.taken, in.size, now - pcm.run.meter.start), now);
        return;
    }
    meter_erase();
    if (event != PCM_READ_FAILED) return;
    if (!pcm.run.read_failed)
        pcm_warn("sndsquash: cannot read '%s': %s\n", pcm.options.in_name.c_str(), strerror(err));
    pcm.run.read_failed = true;
}

// The search's progress: on the meter until it is done.
static void search_report(void*, int64_t done, int64_t total)
{
    double now = plat_seconds();
    if (done >= total)
        meter_erase();
    else if (pcm_meter_due(pcm.run.meter, now))
        meter_put(pcm_search_meter_line(done, total, out_rate_whole()), now);
}

// name with a three-letter extension of its last path component replaced by ext, or with ext
// added: dd.x/y gives dd.x/y.pcm.
static std::string with_extension(std::string name, const char* ext)
{
    size_t slash = name.find_last_of(plat_seps);
    size_t last_len = slash == std::string::npos ? name.size() : name.size() - slash - 1;
    if (last_len > 4 && name[name.size() - 4] == '.') name.resize(name.size() - 4);
    return name + ext;
}

std::string pcm_output_name(const std::string& in_name)
{
    const pcm_options& o = pcm.options;
    if (!o.out_option.empty()) return o.out_option;
    std::string beside = with_extension(in_name, o.decode ? ".wav" : ".pcm");
    if (o.out_dir.empty()) return beside;
    size_t slash = beside.find_last_of(plat_seps);
    std::string dir = o.out_dir;
    if (dir.find_last_of(plat_seps) != dir.size() - 1) dir += plat_sep;
    return dir + (slash == std::string::npos ? beside : beside.substr(slash + 1));
}

std::string pcm_preview_name(const std::string& in_name)
{
    if (!pcm.options.preview_option.empty()) return pcm.options.preview_option;
    std::string out = pcm_output_name(in_name);
    size_t n = out.size();
    if (n > 4 && out.compare(n - 4, 4, ".pcm") == 0 && out[n - 5] != '/') out.resize(n - 4);
    return out + ".wav";
}

static std::string output_name()
{
    return pcm_output_name(pcm.options.in_name);
}

static std::string preview_name()
{
    return pcm_preview_name(pcm.options.in_name);
}

// The byte source over fd (-1: the bytes at mem), with its first piece: 0, or -1.
static int start_input(int fd, const uint8_t* mem, int64_t size)
{
    if (pcm_input_open(&pcm.in, fd, mem, size) != 0) {
        pcm_say("malloc error:%lldkb\n", (long long)(size / 1024));
        pcm_why(size == 0 ? "empty file" : "not enough memory to read it");
        pcm_release_input();
        return -1;
    }
    pcm.in.told = reading_told;
    return 0;
}

int pcm_open_memory(const uint8_t* bytes, size_t length)
{
    pcm_release_input();
    return start_input(-1, bytes, int64_t(length));
}

// Opens the input named, encoded or decoded alike: its descriptor, or -1 (told).
static int open_input(const char* name, plat_file_info* info)
{
    int fd = plat_open_file(name, info);
    if (fd < 0) {
        pcm_why("cannot open it: %s", strerror(errno));
        pcm_say("file open err:'%s'\n", name);
        return -1;
    }
    pcm_note("file open:'%s'\n", name);
    // Refused before any work: the output, renamed over its name, would take the input's place.
    std::string out = output_name();
    if (plat_same_file(out.c_str(), info->id)) {
        pcm_warn("sndsquash: cannot write '%s': it is the same file as the input '%s'\n",
                 out.c_str(), name);
        plat_close(fd);
        return -1;
    }
    return fd;
}

int pcm_open_file(const char* name)
{
    pcm_release_input();
    plat_file_info info;
    int fd = open_input(name, &info);
    if (fd < 0) return -1;
    return start_input(fd, nullptr, int64_t(info.size));
}

static void announce_tags(int met)
{
    for (int k = 0; k < met; ++k)
        pcm_note("'%s' ", pcm_scan_tag[k]);
}

const uint8_t* find_data_chunk(const uint8_t* bytes, size_t length)
{
    int met;
    const uint8_t* found = pcm_scan_tags(bytes, length, &met);
    announce_tags(met);
    return found;
}

// Writes len bytes to name through a hidden file renamed over it once complete.
static int write_file(const std::string& name, const uint8_t* bytes, size_t len)
{
    // A folder, a file the user may not write, or no room for a new file beside it: the output
    // cannot be created.
    plat_output o;
    if (plat_output_begin(&o, name.c_str()) != 0) {
        pcm_why("cannot create '%s': %s", name.c_str(), strerror(errno));
        pcm_say("file open err:'%s'\n", name.c_str());
        return -1;
    }
    pcm_note("file open:'%s'\n", name.c_str());
    int rc = plat_write(o.fd, bytes, len, -1);
    int err = errno; // before the hidden file is removed
    if (rc == 0) {
        rc = plat_output_commit(&o);
        err = errno;
    } else {
        plat_output_discard(&o);
    }
    if (rc != 0) {
        // What stood at the name is as it was; the new bytes are gone with the hidden file.
        pcm_warn("sndsquash: cannot write '%s': %s\n", name.c_str(), strerror(err));
        return -1;
    }
    return 0;
}

int write_output()
{
    return write_file(output_name(), pcm.result.out, size_t(pcm.result.out_len));
}

// A 16-bit mono WAV of count samples at rate, written to name: 0, or -1.
static int write_wav(const std::string& name, const int16_t* samples, int count, int rate)
{
    uint8_t* wav = static_cast<uint8_t*>(pcm_calloc(44 + 2 * size_t(count), 1));
    if (!wav) {
        pcm_why("not enough memory for '%s'", name.c_str());
        pcm_say("malloc error:%dkb\n", int((44 + 2 * int64_t(count)) / 1024));
        return -1;
    }
    size_t len = wav16_write(samples, count, rate, wav);
    int rc = write_file(name, wav, len);
    pcm_free(wav);
    return rc;
}

// Whether the preview, renamed over its name, would take the output's place: the same name, or
// another way to the output as it stands (told on standard error).
static bool preview_takes_output()
{
    std::string name = preview_name(), out = output_name();
    bool same = name == out;
    plat_file_info info;
    int fd = same ? -1 : plat_open_file(out.c_str(), &info);
    if (fd >= 0) {
        plat_close(fd);
        same = plat_same_file(name.c_str(), info.id);
    }
    if (same)
        pcm_warn("sndsquash: cannot write the preview '%s': it is the output's name\n",
                 name.c_str());
    return same;
}

// The preview WAV and its level, once the codes are written; an output that did not exist
// before the run is told apart from the preview only now.
static int write_preview()
{
    pcm_result& r = pcm.result;
    std::string name = preview_name();
    int rc = -1;
    if (!preview_takes_output()) {
        rc = write_wav(name, r.played, r.played_count, out_rate_whole());
        if (rc == 0) pcm_say("preview '%s': %.2f dB SNR\n", name.c_str(), r.played_snr);
    }
    pcm_free(r.played);
    r.played = nullptr;
    return rc;
}

// A run takes at most as many bytes of 16-bit stereo as a data chunk can declare.
enum : int64_t { MOST_WIDE_FRAMES = int64_t(0xFFFFFFFF) / 4 };

// Where the samples lie in the input and how they are stored.
struct found_samples {
    bool walked = false; // by the chunks; else by the tag scan, the read position still at 0
    int sample = PCM_S16, channels = 2, block = 4;
    uint32_t declared = 0;
    int64_t data_at = 0;
    bool negative = false; // the tag scan's size, taken as signed, has bit 31 set
};

// Finds the samples: by the chunks when they walk, else by the tag scan over the input's first
// piece, and announces the tags found. 0, or -1 (its message printed).
static int find_samples(found_samples* f)
{
    const char* name = pcm.options.in_name.c_str();
    const uint8_t* head;
    size_t held = pcm_input_view(&pcm.in, &head, PCM_PIECE);
    int met;
    const uint8_t* size_field = pcm_scan_tags(head, held, &met);
    // Chunks are followed however far they go: a comment near the start may hold the word the
    // tag scan looks for. When they run on past the first piece and then do not walk, the
    // input is read again from its start for the tag scan's find.
    pcm_chunks chunks;
    int walked = pcm_walk_chunks(&pcm.in, head, held, true, &chunks);
    if (walked == -1 && size_field) {
        if (pcm_input_rewind(&pcm.in) != 0) {
            pcm_warn("sndsquash: cannot read '%s' again from its start: %s\n", name,
                     strerror(errno));
            return -1;
        }
        held = pcm_input_view(&pcm.in, &head, PCM_PIECE);
        size_field = pcm_scan_tags(head, held, &met);
        if (!size_field) { // the file changed under the run
            pcm_warn("sndsquash: '%s' changed while it was read\n", name);
            return -1;
        }
    }
    if (walked == 1) {
        announce_tags(4);
        std::string why;
        f->sample = pcm_sample_kind(chunks.format, &why);
        if (!f->sample) {
            pcm_note("\n"); // ends the tags' line before the message
            pcm_warn("sndsquash: '%s': %s\n", name, why.c_str());
            return -1;
        }
        f->walked = true;
        f->channels = int(chunks.format.channels);
        f->block = int(chunks.format.block);
        // The preview plays at half the input's own rate.
        pcm.run.in_rate = chunks.format.rate > 0x7FFFFFFF ? 0x7FFFFFFF : int(chunks.format.rate);
        f->declared = chunks.declared;
        f->data_at = chunks.data_at;
        return 0;
    }
    announce_tags(met);
    if (!size_field) {
        pcm_why("not a WAV file");
        pcm_say("file is not WAV !!\n");
        return -1;
    }
    f->declared = pcm_get32(size_field);
    f->negative = int32_t(f->declared) < 0;
    f->data_at = int64_t(size_field + 4 - head);
    return 0;
}

// convert_input without its clean-up.
static int find_and_convert()
{
    const char* name = pcm.options.in_name.c_str();
    bool strict = pcm.options.strict;
    found_samples f;
    if (find_samples(&f) != 0) return -1;
    if (f.negative || pcm.in.size <= int64_t(f.declared)) {
        pcm_say("WAV file data size mismatch !!\n");
        if (strict)
            pcm_warn("sndsquash: '%s': declared data size %lu does not fit the file (%lld bytes)\n",
                     name, (unsigned long)f.declared, (long long)pcm.in.size);
        pcm_why("declared data size %lu does not fit the file (%lld bytes)",
                (unsigned long)f.declared, (long long)pcm.in.size);
        return strict ? 2 : 1;
    }
    // A chunk that claims more than the input holds keeps what is there, unless strict.
    int64_t present = pcm.in.size - f.data_at;
    if (int64_t(f.declared) > present && strict) {
        pcm_warn(
            "sndsquash: '%s': declared data size %lu runs past the end of the file (%lld bytes follow its size field)\n",
            name, (unsigned long)f.declared, (long long)present);
        return 2;
    }
    int64_t data_size = int64_t(f.declared) > present ? present : int64_t(f.declared);
    if (!f.walked) pcm_input_skip(&pcm.in, size_t(f.data_at));

    // 16-bit stereo is taken as it lies, odd bytes and all; any other layout as whole frames,
    // widened, a part frame at the end left out.
    bool as_is = f.sample == PCM_S16 && f.channels == 2;
    int64_t frames = as_is ? 0 : data_size / f.block;
    if (frames > MOST_WIDE_FRAMES) {
        pcm_note("\n");
        pcm_warn("sndsquash: '%s': cannot convert %lld frames: a run takes at most %lld\n", name,
                 (long long)frames, (long long)MOST_WIDE_FRAMES);
        return -1;
    }
    if (!as_is) data_size = 4 * frames;
    pcm.signal.data_size = data_size;
    if (rate_fits() != 0) return 3;

    int capacity = int(codes_room());
    pcm.result.out = static_cast<uint8_t*>(pcm_calloc(size_t(capacity) + 1, 1));
    if (!pcm.result.out) {
        pcm_why("not enough memory");
        pcm_say("malloc error:%dkb\n", capacity / 1024);
        return -1;
    }
    pcm.result.out_len = capacity;
    plat_hint_large(pcm.result.out, size_t(capacity) + 1);
    if (!as_is && pcm_frames_widen(&pcm.frames, f.sample, f.channels, f.block, frames) != 0) {
        pcm_why("not enough memory");
        pcm_say("malloc error:%dkb\n", int(pcm.frames.wide_room / 1024));
        return -1;
    }
    // A failed working buffer leaves nothing worth writing, and so does a failed read.
    if (convert() != 0) {
        pcm_why("not enough memory");
        return -1;
    }
    if (pcm.run.read_failed) return -1;
    pcm.run.seconds = double(data_size / 4) / pcm.run.in_rate;
    return 0;
}

// Finds the samples, checks the declared size, takes the output buffer and converts. 0 when
// converted, 1 when the declared size is refused, 2 when it is refused under --strict, 3 when
// --rate cannot be met for the input, -1 on failure; the output buffer is kept only on 0.
static int convert_input()
{
    int rc = find_and_convert();
    if (rc != 0) {
        pcm_release_input();
        pcm_free(pcm.result.out);
        pcm.result.out = nullptr;
    }
    return rc;
}

int pcm_convert_memory(const uint8_t* bytes, size_t length)
{
    if (pcm_open_memory(bytes, length) != 0) return -1;
    int rc = convert_input();
    pcm_free(pcm.result.out);
    pcm.result.out = nullptr;
    return rc < 0 || rc == 3 ? -1 : 0;
}

// Before any work: the preview, renamed over its name, must not take the input's place or the
// output's.
static int check_preview_name()
{
    std::string name = preview_name();
    if (preview_takes_output()) return -1;
    plat_file_info info;
    int fd = plat_open_file(pcm.options.in_name.c_str(), &info);
    if (fd < 0) return 0; // the reader tells why
    plat_close(fd);
    if (plat_same_file(name.c_str(), info.id)) {
        // A batch takes no --preview=FILE: its previews go elsewhere only with --output-dir.
        pcm_warn("sndsquash: cannot write the preview '%s': it is the same file as the input "
                 "(%s)\n",
                 name.c_str(),
                 pcm.options.batch ? "use --output-dir=DIR" : "name it with --preview=FILE");
        return -1;
    }
    return 0;
}

// --decode: the input's codes as the decoder plays them, in a WAV. 0, or -1.
static int decode_input()
{
    const pcm_options& o = pcm.options;
    const char* in_name = o.in_name.c_str();
    plat_file_info info;
    int fd = open_input(in_name, &info);
    if (fd < 0) return -1;
    int64_t size = int64_t(info.size);
    int rc = -1;
    uint8_t* codes = nullptr;
    int16_t* samples = nullptr;
    int64_t got = 0;
    // A WAV's sizes are 32-bit: four bytes of samples for every byte of codes, and the header.
    const int64_t most = (int64_t(UINT32_MAX) - 36) / 4;
    if (size > most) {
        pcm_warn("sndsquash: '%s' holds %lld bytes of codes; a WAV takes at most %lld\n", in_name,
                 (long long)size, (long long)most);
    } else if (!(codes = static_cast<uint8_t*>(pcm_calloc(size_t(size) + 1, 1))) ||
               !(samples = static_cast<int16_t*>(pcm_calloc(2 * size_t(size) + 1, 2)))) {
        pcm_why(size == 0 ? "empty file" : "not enough memory");
        pcm_say("malloc error:%lldkb\n", (long long)(size / 1024));
    } else if ((got = plat_read(fd, codes, size_t(size), -1)) < 0) {
        pcm_warn("sndsquash: cannot read '%s': %s\n", in_name, strerror(errno));
    } else {
        // A file that shrank since it was opened gives what it still holds.
        int bytes = int(got);
        codec_decode_bytes(o.codec.kind, o.codec.high_first, codes, bytes, samples);
        pcm_free(codes);
        codes = nullptr;
        int rate = o.rate.num ? int(pcm_rate_whole(o.rate)) : 22050;
        rc = write_wav(output_name(), samples, 2 * bytes, rate);
        pcm.run.codes = bytes;
        pcm.run.seconds = 2.0 * bytes / rate;
    }
    plat_close(fd);
    pcm_free(codes);
    pcm_free(samples);
    return rc;
}

int pcm_convert_named()
{
    pcm_options& o = pcm.options;
    int rc;
    if (o.decode) {
        rc = decode_input();
        if (rc == 0) {
            pcm.run.converted = true;
            pcm_note("done\n");
        }
        return rc;
    }
    if (o.preview && check_preview_name() != 0) return -1;
    if (pcm.run.meter.wanted) o.codec.progress.report = search_report;
    if (pcm_open_file(o.in_name.c_str()) != 0) return -1;

    rc = convert_input();
    if (rc < 0) return -1;
    if (rc == 2) return 2; // nothing written, and no "done"
    if (rc == 3) return 1; // a bad --rate for this input: nothing written
    if (rc == 0) {
        int64_t codes = pcm.result.out_len;
        rc = write_output();
        pcm_free(pcm.result.out);
        pcm.result.out = nullptr;
        if (rc == 0) {
            pcm.run.codes = codes;
            pcm.run.converted = true;
        }
        if (rc == 0 && o.preview) rc = write_preview();
    } else {
        rc = 0; // the file is left alone
    }
    pcm_note("done\n");
    return rc == 0 ? 0 : -1;
}

int sndsquash_main(int argc, char** argv)
{
    int rc = parse_options(argc, argv);
    if (rc >= 0) return rc;
    pcm_options& o = pcm.options;
    // Before anything is opened: a build that names two inputs has got something wrong.
    if (o.strict && !o.batch && o.inputs.size() > 1) {
        for (size_t k = 1; k < o.inputs.size(); ++k)
            fprintf(stderr, "sndsquash: '%s': more than one input named ('%s' is also named)\n",
                    o.inputs[k], o.inputs[0]);
        return 2;
    }
    if (o.in_name.empty()) {
        show_usage();
        return 0;
    }
    if (o.batch) return pcm_batch_main();
    pcm.run.meter.wanted = !o.quiet && plat_is_terminal(2);
    pcm.run.meter.start = plat_seconds();
    return pcm_convert_named();
}
