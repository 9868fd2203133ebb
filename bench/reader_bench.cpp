// Times the reader library on an image of 1023 entries: indexing it, and looking up every path,
// each path present (a hit, as packed and in capitals) and each with one more character (a miss).
#include <qel/reader.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using bench_clock = std::chrono::steady_clock;

// The median of the runs, and the best: on a shared machine the best is the code's own cost.
static void show(const char* what, std::vector<double> v, const char* unit)
{
    // v is the caller's copy, so sorting it leaves their vector as it was; of nine runs, index 4
    // is the median and index 0 the best.
    std::sort(v.begin(), v.end());
    printf("reader  %-34s %8.1f %s (best %.1f)\n", what, v[v.size() / 2], unit, v[0]);
}

// Little-endian: the low byte goes to p[0].
static void put32(uint8_t* p, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        p[k] = uint8_t(v >> (8 * k));
}

// Nanoseconds since t0, divided over per operations: the cost of one index or one lookup.
static double ns_since(bench_clock::time_point t0, double per)
{
    return std::chrono::duration<double, std::nano>(bench_clock::now() - t0).count() / per;
}

int main()
{
    // Names like a packed asset tree: ten labelled folders and the top level, 1 to 64 data bytes.
    std::vector<uint8_t> image;
    std::vector<std::string> paths;
    // Every fifth entry (i % 5 == 0) has no folder and so the path "/name"; the rest go in sub0 to
    // sub9 by i % 10.
    for (int i = 0; i < QEL_MAX_ENTRIES; ++i) {
        char dir[32] = "", name[32];
        if (i % 5) snprintf(dir, sizeof dir, "sub%d", i % 10);
        snprintf(name, sizeof name, "asset_%04d_%s.dat", i, i % 3 ? "tex" : "snd");
        uint32_t size = 1 + uint32_t(i % 64);
        // next is the step to the following header: header and data rounded up to a multiple of
        // 16. The last entry's next is 0, and its bytes end right after its data, unpadded.
        uint32_t next = i + 1 < QEL_MAX_ENTRIES ? (QEL_HEADER_SIZE + size + 15) / 16 * 16 : 0;
        size_t at = image.size();
        image.resize(at + (next ? next : QEL_HEADER_SIZE + size));
        uint8_t* h = image.data() + at;
        std::string path = std::string(dir) + "/" + name;
        put32(h + QEL_OFF_HEAD_MAGIC, QEL_HEAD_MAGIC);
        put32(h + QEL_OFF_HEADER_SIZE, QEL_HEADER_SIZE);
        put32(h + QEL_OFF_DATA_SIZE, size);
        put32(h + QEL_OFF_NEXT, next);
        put32(h + QEL_OFF_HASH, qel_hash(path.c_str()));
        // resize filled the new bytes with zeros, so only the characters are copied, with no
        // terminator.
        memcpy(h + QEL_OFF_DIR_NAME, dir, strlen(dir));
        memcpy(h + QEL_OFF_FILE_NAME, name, strlen(name));
        put32(h + QEL_OFF_TAIL_MAGIC, QEL_TAIL_MAGIC);
        paths.push_back(path);
    }
    std::vector<std::string> misses, capitals;
    for (const std::string& p : paths) {
        // A miss is a real path with one character more.
        misses.push_back(p + "x");
        std::string upper = p;
        for (char& c : upper)
            if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        capitals.push_back(upper); // the names compared with their letters folded
    }

    std::unique_ptr<qel_image> img(new qel_image());
    const int index_rounds = 2000, find_rounds = 200;
    const double lookups = double(find_rounds) * QEL_MAX_ENTRIES;
    // Each hit adds its entry's index, so one round over all paths sums 0 + 1 + ... + 1022 =
    // 522753; want is that times the rounds.
    const long want = long(find_rounds) * (long(QEL_MAX_ENTRIES) * (QEL_MAX_ENTRIES - 1) / 2);
    std::vector<double> index_ns, hit_ns, capitals_ns, miss_ns, global_ns;
    // Nine runs, so that show has a middle value.
    for (int run = 0; run < 9; ++run) {
        auto t0 = bench_clock::now();
        int n = 0;
        for (int r = 0; r < index_rounds; ++r)
            n += qel_image_index(img.get(), image.data(), image.size());
        index_ns.push_back(ns_since(t0, index_rounds));
        // qel_image_index adds its count of entries; anything but all of them in every round stops
        // the benchmark.
        if (n != index_rounds * QEL_MAX_ENTRIES) {
            fprintf(stderr, "index gave %d\n", n);
            return 1;
        }

        long found = 0;
        t0 = bench_clock::now();
        for (int r = 0; r < find_rounds; ++r)
            for (const std::string& p : paths)
                found += qel_image_find(img.get(), p.c_str());
        hit_ns.push_back(ns_since(t0, lookups));

        t0 = bench_clock::now();
        for (int r = 0; r < find_rounds; ++r)
            for (const std::string& p : capitals)
                found += qel_image_find(img.get(), p.c_str());
        capitals_ns.push_back(ns_since(t0, lookups));

        t0 = bench_clock::now();
        for (int r = 0; r < find_rounds; ++r)
            for (const std::string& p : misses)
                found += qel_image_find(img.get(), p.c_str());
        miss_ns.push_back(ns_since(t0, lookups));
        // found runs across the three loops: hits and capitals each add want, each miss adds -1,
        // giving 2 * want - lookups.
        if (found != 2 * want - long(lookups)) {
            fprintf(stderr, "lookups went wrong\n");
            return 1;
        }

        // The process-wide index is built once per run, outside the timing; only qel_find is
        // measured.
        qel_index(image.data(), image.size());
        found = 0;
        t0 = bench_clock::now();
        for (int r = 0; r < find_rounds; ++r)
            for (const std::string& p : paths)
                found += qel_find(p.c_str());
        global_ns.push_back(ns_since(t0, lookups));
        if (found != want) {
            fprintf(stderr, "process-wide lookups went wrong\n");
            return 1;
        }
    }
    show("qel_image_index, 1023 entries", index_ns, "ns");
    show("qel_image_find, hit", hit_ns, "ns per lookup");
    show("qel_image_find, hit in capitals", capitals_ns, "ns per lookup");
    show("qel_image_find, miss", miss_ns, "ns per lookup");
    show("qel_find (process-wide), hit", global_ns, "ns per lookup");
    return 0;
}
