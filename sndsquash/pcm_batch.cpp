// sndsquash --batch: every input named, each converted as a run of its own would convert it, up
// to --jobs at once on threads of this one process; each input's lines printed together, in the
// order the inputs were named, and a summary at the end.
#include "sndsquash.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// What one conversion leaves for the printer.
struct outcome {
    bool ready = false;
    int status = 0;
    bool converted = false;
    std::string log, why;
    int64_t codes = 0;
    double seconds = 0, snr = 0;
};

// A batch's conversions in flight, at most one a thread. Input k is started only while k lies
// within `window` of the first input not yet printed, so that however long one input takes, the
// finished logs waiting behind it stay few: memory does not grow with the number of inputs.
struct batch {
    const pcm_options* options = nullptr;
    const std::vector<const char*>* names = nullptr;
    size_t window = 1;
    std::mutex lock;
    std::condition_variable changed;
    size_t next_start = 0, next_print = 0; // under lock
    std::vector<outcome> waiting;          // input k's in waiting[k % window], under lock
    size_t finished = 0;                   // for the meter, under lock
    double finished_seconds = 0;
};

// Converts input k on this thread, in the state of its own that a run starts with.
void convert_one(const batch& b, size_t k, outcome* r)
{
    pcm_init();
    pcm.options = *b.options;
    pcm.options.in_name = (*b.names)[k];
    pcm.run.log = &r->log;
    r->status = pcm_convert_named();
    r->converted = pcm.run.converted;
    r->why = pcm.run.why;
    r->codes = pcm.run.codes;
    r->seconds = pcm.run.seconds;
    r->snr = pcm.result.played_snr;
    pcm_init();
}

void work(batch* b)
{
    size_t count = b->names->size();
    for (;;) {
        size_t k;
        {
            std::unique_lock<std::mutex> hold(b->lock);
            b->changed.wait(hold, [b, count] {
                return b->next_start >= count || b->next_start < b->next_print + b->window;
            });
            if (b->next_start >= count) return;
            k = b->next_start++;
        }
        outcome r;
        convert_one(*b, k, &r);
        {
            std::lock_guard<std::mutex> hold(b->lock);
            ++b->finished;
            b->finished_seconds += r.seconds;
            r.ready = true;
            b->waiting[k % b->window] = std::move(r);
        }
        b->changed.notify_all();
    }
}

std::string meter_line(size_t done, size_t total, double seconds)
{
    char line[96];
    snprintf(line, sizeof line, "sndsquash: %zu of %zu files, %.1f s of sound", done, total,
             seconds);
    return line;
}

// Input p's outcome, once it is there; converted here when no thread could be started.
outcome take(batch* b, size_t p, bool alone)
{
    outcome r;
    if (alone) {
        convert_one(*b, p, &r);
        std::lock_guard<std::mutex> hold(b->lock);
        ++b->finished;
        b->finished_seconds += r.seconds;
        ++b->next_print;
        return r;
    }
    std::unique_lock<std::mutex> hold(b->lock);
    outcome& slot = b->waiting[p % b->window];
    while (!slot.ready) {
        if (!pcm.run.meter.wanted) {
            b->changed.wait(hold);
            continue;
        }
        b->changed.wait_for(hold, std::chrono::milliseconds(100));
        pcm_meter_draw(meter_line(b->finished, b->names->size(), b->finished_seconds));
    }
    r = std::move(slot);
    slot = outcome{};
    ++b->next_print;
    hold.unlock();
    b->changed.notify_all();
    return r;
}

std::string without_last_separator(const std::string& path)
{
    size_t at = path.find_last_of(plat_seps);
    return at == std::string::npos ? std::string() : path.substr(0, at + 1);
}

// A written name as a key two names share only when they reach one file: the folder's identity
// when it exists (else its name as given), and the last component, in the case the system tells
// apart.
std::string name_key(const std::string& path, std::unordered_map<std::string, std::string>* dirs)
{
    std::string dir = without_last_separator(path), last = path.substr(dir.size());
    auto found = dirs->find(dir);
    if (found == dirs->end()) {
        plat_id id;
        std::string key = "?" + dir;
        if (plat_path_id(dir.empty() ? "." : dir.c_str(), &id) == 0)
            key = std::to_string(id.dev) + ":" + std::to_string(id.ino);
        found = dirs->emplace(dir, key).first;
    }
    if (plat_names_fold_case)
        std::transform(last.begin(), last.end(), last.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
    return found->second + "/" + last;
}

uint64_t hash_of(const std::string& key)
{
    uint64_t h = 14695981039346656037u; // FNV-1a
    for (char c : key)
        h = (h ^ uint8_t(c)) * 1099511628211u;
    return h;
}

// The names input k writes: its output, and its preview with --preview.
int written_names(size_t k, const std::vector<const char*>& names, std::string* written)
{
    written[0] = pcm_output_name(names[k]);
    if (!pcm.options.preview) return 1;
    written[1] = pcm_preview_name(names[k]);
    return 2;
}

// Before anything is converted: two inputs that would write one file, each pair told. 0, or -1.
// Only a hash of each key is held, so that the check takes little memory for many inputs; the
// keys of equal hashes are made again and compared.
int refuse_collisions(const std::vector<const char*>& names)
{
    std::unordered_map<std::string, std::string> dirs;

    struct written_by {
        uint64_t hash;
        uint32_t input, which;

        bool operator<(const written_by& o) const
        {
            return hash != o.hash ? hash < o.hash : input < o.input;
        }
    };

    std::vector<written_by> all;
    std::string written[2];
    for (size_t k = 0; k < names.size(); ++k) {
        int n = written_names(k, names, written);
        for (int w = 0; w < n; ++w)
            all.push_back({hash_of(name_key(written[w], &dirs)), uint32_t(k), uint32_t(w)});
    }
    std::sort(all.begin(), all.end());
    // Each later input told against the first that writes the same name, so that a name many
    // inputs would write gives one line for each, not one for every pair; in input order.
    auto key_of = [&](const written_by& w) {
        std::string ws[2];
        written_names(w.input, names, ws);
        return name_key(ws[w.which], &dirs);
    };
    std::vector<std::pair<size_t, size_t>> clashes;
    std::vector<std::pair<std::string, uint32_t>> firsts; // of one hash: each name, its writer
    for (size_t i = 0, end = 0; i < all.size(); i = end) {
        while (end < all.size() && all[end].hash == all[i].hash)
            ++end;
        if (end == i + 1) continue; // the name of no other input
        firsts.clear();
        for (size_t j = i; j < end; ++j) {
            std::string key = key_of(all[j]);
            auto first = std::find_if(
                firsts.begin(), firsts.end(),
                [&](const std::pair<std::string, uint32_t>& f) { return f.first == key; });
            if (first == firsts.end())
                firsts.emplace_back(std::move(key), all[j].input);
            else if (first->second != all[j].input)
                clashes.emplace_back(all[j].input, first->second);
        }
    }
    std::sort(clashes.begin(), clashes.end());
    clashes.erase(std::unique(clashes.begin(), clashes.end()), clashes.end());
    for (const auto& c : clashes) {
        std::string a[2], b[2];
        int n = written_names(c.first, names, a);
        written_names(c.second, names, b);
        // The name they share, as the later input writes it: its output when that is shared.
        std::string shared;
        for (int w = n - 1; w >= 0; --w)
            for (const std::string& other : b)
                if (!other.empty() && name_key(a[w], &dirs) == name_key(other, &dirs))
                    shared = a[w];
        fprintf(stderr, "sndsquash: '%s' and '%s' would both write '%s'\n", names[c.second],
                names[c.first], shared.c_str());
    }
    return clashes.empty() ? 0 : -1;
}

// More at once than this gain nothing on any machine a build runs on, and each conversion in
// flight holds one of the platform unit's 64 slots for the hidden file an interrupt removes.
enum { MOST_JOBS = 64 };

int processors()
{
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n > MOST_JOBS ? MOST_JOBS : int(n);
}

} // namespace

int pcm_batch_main()
{
    pcm_options& o = pcm.options;
    // Each conversion takes a copy of the options: the names stay here alone.
    std::vector<const char*> names = std::move(o.inputs);
    o.inputs.clear();
    if (refuse_collisions(names) != 0) return 1;
    if (!o.out_dir.empty() && plat_make_dirs(o.out_dir.c_str()) != 0) {
        fprintf(stderr, "sndsquash: cannot make the folder '%s': %s\n", o.out_dir.c_str(),
                strerror(errno));
        return -1;
    }
    pcm.run.meter.wanted = !o.quiet && plat_is_terminal(2);
    pcm.run.meter.start = plat_seconds();
    // A copy: o belongs to this thread's state, which a conversion made on this thread resets.
    const pcm_options options = o;

    size_t jobs = size_t(options.jobs > 0 ? options.jobs : processors());
    jobs = std::min({jobs, size_t(MOST_JOBS), names.size()});
    batch b;
    b.options = &options;
    b.names = &names;
    b.window = 2 * jobs;
    b.waiting.resize(b.window);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < jobs; ++t) {
        try {
            threads.emplace_back(work, &b);
        } catch (const std::system_error&) {
            break; // fewer at once; with none, this thread converts them itself
        }
    }

    size_t converted = 0;
    int64_t codes = 0;
    double seconds = 0;
    bool strict_failed = false;
    std::vector<size_t> failed;
    std::vector<std::pair<size_t, double>> snr;
    std::vector<std::string> why;
    for (size_t p = 0; p < names.size(); ++p) {
        outcome r = take(&b, p, threads.empty());
        pcm_meter_clear();
        pcm_say("%s", r.log.c_str()); // on this thread, pcm_say prints
        if (r.status == 0 && r.converted) {
            ++converted;
            codes += r.codes;
            seconds += r.seconds;
            if (options.preview) snr.emplace_back(p, r.snr);
        } else {
            failed.push_back(p);
            why.push_back(r.why.empty() ? "failed" : r.why);
            strict_failed = strict_failed || r.status == 2;
        }
        std::unique_lock<std::mutex> hold(b.lock);
        std::string line = meter_line(b.finished, names.size(), b.finished_seconds);
        hold.unlock();
        pcm_meter_draw(line);
    }
    for (std::thread& t : threads)
        t.join();
    pcm_meter_clear();
    fflush(stdout);

    if (!options.quiet) {
        fprintf(stderr,
                "sndsquash: %zu converted, %zu failed; %lld bytes of codes, %.2f s of sound\n",
                converted, failed.size(), (long long)codes, seconds);
        for (const auto& s : snr)
            fprintf(stderr, "sndsquash: '%s': %.2f dB SNR\n", names[s.first], s.second);
    }
    for (size_t f = 0; f < failed.size(); ++f)
        fprintf(stderr, "sndsquash: '%s' failed: %s\n", names[failed[f]], why[f].c_str());
    if (strict_failed) return 2;
    return failed.empty() ? 0 : -1;
}
