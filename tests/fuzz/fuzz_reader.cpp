// Fuzz target: the reader library on arbitrary bytes. Indexes them, finds every indexed path
// (each lookup as a pass over the entries would answer it), fetches every entry's data, and
// runs the full check, which must name the very damage that indexing stopped at.
#include <qel/reader.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

static bool same(const qel_report& a, const qel_report& b)
{
    return a.damage == b.damage && a.entry == b.entry && a.offset == b.offset &&
           std::string(a.reason) == b.reason;
}

static bool fold_equal(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k) {
        unsigned x = (unsigned char)a[k], y = (unsigned char)b[k];
        if (x - 'a' < 26u) x -= 32;
        if (y - 'a' < 26u) y -= 32;
        if (x != y) return false;
    }
    return true;
}

static std::string path_of(const qel_image* img, int i)
{
    return std::string(qel_image_dir(img, i)) + "/" + qel_image_name(img, i);
}

static uint32_t stored_hash(const qel_image* img, int i)
{
    const uint8_t* h = qel_image_entry(img, i) + QEL_OFF_HASH;
    return uint32_t(h[0]) | uint32_t(h[1]) << 8 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 24;
}

// The lookup as a pass over the entries: the first whose stored hash is the path's and whose
// path equals it, letters folded.
static int find_by_pass(const qel_image* img, const std::string& path)
{
    uint32_t h = qel_hash(path.c_str());
    for (int i = 0; i < qel_image_count(img); ++i)
        if (stored_hash(img, i) == h && fold_equal(path_of(img, i), path)) return i;
    return -1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly `size` bytes, so any read past the end is caught.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
    if (size) memcpy(bytes.get(), data, size);
    const uint8_t* end = bytes.get() + size;
    static qel_image img;

    int n = qel_image_index(&img, bytes.get(), size);
    int count = qel_image_count(&img);
    const qel_report* damage = qel_image_damage(&img);
    if (count < 0 || count > QEL_MAX_ENTRIES) __builtin_trap();
    if ((n < 0) != (damage != nullptr) || (n >= 0 && n != count)) __builtin_trap();
    for (int i = 0; i < count; ++i) {
        const uint8_t* h = qel_image_entry(&img, i);
        uint32_t data_size = 0;
        const uint8_t* d = static_cast<const uint8_t*>(qel_image_data(&img, i, &data_size));
        if (!h || h < bytes.get() || h + QEL_HEADER_SIZE > end) __builtin_trap();
        if (d != h + QEL_HEADER_SIZE || data_size > size_t(end - d)) __builtin_trap();
        // Names were accepted, so each field holds its NUL.
        if (strnlen(qel_image_dir(&img, i), QEL_NAME_FIELD) == QEL_NAME_FIELD ||
            strnlen(qel_image_name(&img, i), QEL_NAME_FIELD) == QEL_NAME_FIELD)
            __builtin_trap();
        // The table finds what a pass over the entries finds: the path itself, the path with
        // its letters' case swapped, and paths that are not there.
        std::string path = path_of(&img, i), swapped = path;
        for (char& c : swapped)
            if (unsigned((unsigned char)c | 0x20) - 'a' < 26u) c ^= 0x20;
        for (const std::string& p : {path, swapped, path + "x", path.substr(1)})
            if (qel_image_find(&img, p.c_str()) != find_by_pass(&img, p)) __builtin_trap();
    }
    if (qel_image_entry(&img, count) || qel_image_entry(&img, -1)) __builtin_trap();
    qel_image_find(&img, "/");
    qel_image_find(&img, "");
    qel_image_find(&img, nullptr);

    // The full check walks the same chain: it names the damage indexing stopped at, and none
    // that would have stopped indexing earlier.
    struct seen {
        std::vector<qel_report> reports;
    } s;

    int headers = -1;
    int problems = qel_image_check(
        bytes.get(), size,
        [](void* context, const qel_report* r) {
            static_cast<seen*>(context)->reports.push_back(*r);
        },
        &s, &headers);
    if (problems != int(s.reports.size()) || headers < count) __builtin_trap();
    bool met = false;
    for (const qel_report& r : s.reports) {
        if (strlen(r.reason) == 0 || strlen(r.reason) >= sizeof r.reason) __builtin_trap();
        if (damage && same(r, *damage)) met = true;
        bool stops_index = r.damage <= QEL_DAMAGE_NEXT_OUTSIDE;
        if (stops_index && r.entry < count - 1) __builtin_trap();
        if (stops_index && !damage && count < QEL_MAX_ENTRIES) __builtin_trap();
    }
    if (damage && !met) __builtin_trap();

    // The process-wide image is the same reader.
    if (qel_index(bytes.get(), size) != n || qel_count() != count) __builtin_trap();
    qel_index(nullptr, 0);
    return 0;
}
