/* The walk along an image's chain of headers: indexing, and the full check behind qelpack -t.
   Both are one walk, so that -t names a damage in the very words and at the very header that
   indexing stops at. */
#include "reader_internal.h"

#include <string.h>

/* One walk. Indexing (img set) stops at the first damage that loses the chain or a name and
   at the 1023rd entry; the full check goes on past both and names every way the bytes differ
   from what qelpack writes. */
struct walk {
    qel_image* img;
    qel_check_fn found;
    void* context;
    int problems;
    int headers; /* met so far, with both magic words */
};

/* Each damage in words, as qelpack -t has always printed it: '#' stands for the next number in
   decimal, '%' for the next in eight hexadecimal digits. */
static const char* const damage_words[] = {
    [QEL_DAMAGE_NONE] = "",
    [QEL_DAMAGE_EMPTY] = "image is empty",
    [QEL_DAMAGE_HEADER_CUT] = "header runs past the end of the image",
    [QEL_DAMAGE_HEAD_MAGIC] = "head magic is not QeLh",
    [QEL_DAMAGE_TAIL_MAGIC] = "tail magic is not QeLf",
    [QEL_DAMAGE_DIR_NAME_NUL] = "directory name has no NUL within 32 bytes",
    [QEL_DAMAGE_FILE_NAME_NUL] = "file name has no NUL within 32 bytes",
    [QEL_DAMAGE_DATA_CUT] = "data runs past the end of the image",
    [QEL_DAMAGE_NEXT_INSIDE] = "next falls inside the entry",
    [QEL_DAMAGE_NEXT_OUTSIDE] = "next leads past the end of the image",
    [QEL_DAMAGE_TOO_MANY] = "more than 1023 entries",
    [QEL_DAMAGE_HEADER_SIZE] = "header size is #, not 104",
    [QEL_DAMAGE_RESERVED] = "reserved bytes are not zero",
    [QEL_DAMAGE_DIR_NAME_LONG] = "directory name is # characters, over 29",
    [QEL_DAMAGE_DIR_NAME_TAIL] = "directory name is not zero after its NUL",
    [QEL_DAMAGE_FILE_NAME_LONG] = "file name is # characters, over 29",
    [QEL_DAMAGE_FILE_NAME_TAIL] = "file name is not zero after its NUL",
    [QEL_DAMAGE_HASH] = "hash is %, the path gives %",
    [QEL_DAMAGE_TRAILING] = "# bytes follow the last entry's data",
    [QEL_DAMAGE_NEXT_UNROUNDED] = "next is #, not #",
    [QEL_DAMAGE_FILL] = "fill is not zero",
};
/* A damage added at the end of the list without words here stops the build. */
typedef char qel__words_for_each_damage
    [sizeof damage_words / sizeof *damage_words == QEL_DAMAGE_FILL + 1 ? 1 : -1];

/* The words for d with its numbers a and b, into out; no formatted output is linked. */
static void describe(char* out, size_t size, qel_damage d, uint64_t a, uint64_t b)
{
    char* end = out + size - 1;
    const char* t;
    for (t = damage_words[d]; *t && out < end; ++t) {
        char digits[24];
        int n = 0, hex = *t == '%';
        uint64_t v = a;
        if (*t != '#' && !hex) {
            *out++ = *t;
            continue;
        }
        a = b;
        do {
            digits[n++] = "0123456789ABCDEF"[hex ? v % 16 : v % 10];
            v = hex ? v / 16 : v / 10;
        } while (v || (hex && n < 8));
        while (n > 0 && out < end)
            *out++ = digits[--n];
    }
    *out = 0;
}

/* Reports one problem to the caller; indexing keeps only the first. */
static void problem(struct walk* w, int i, size_t off, qel_damage d, uint64_t a, uint64_t b)
{
    qel_report r;
    r.damage = d;
    r.entry = i;
    r.offset = off;
    describe(r.reason, sizeof r.reason, d, a, b);
    if (w->img && w->problems == 0) w->img->damage = r;
    if (w->found) w->found(w->context, &r);
    ++w->problems;
}

static int all_zero(const uint8_t* p, size_t n)
{
    size_t k;
    for (k = 0; k < n; ++k)
        if (p[k]) return 0;
    return 1;
}

/* Where a name field's NUL is, or -1 without one. Eight bytes at a time, for indexing's sake:
   (x - 0x01...) & ~x & 0x80... marks every zero byte of x, and no byte below the first zero
   byte (it can mark bytes above one only), so the lowest mark is the first NUL. */
static int name_length(const uint8_t* field)
{
    int k;
    for (k = 0; k < QEL_NAME_FIELD; k += 8) {
        /* little-endian whatever the host: byte k is the lowest */
        uint64_t x = qel__get32(field + k) | (uint64_t)qel__get32(field + k + 4) << 32, zero;
        zero = (x - UINT64_C(0x0101010101010101)) & ~x & UINT64_C(0x8080808080808080);
        if (zero) {
#if defined(__GNUC__)
            return k + __builtin_ctzll(zero) / 8;
#else
            int b = 0;
            while (!(zero >> (8 * b) & 0x80))
                ++b;
            return k + b;
#endif
        }
    }
    return -1;
}

/* One name field: its length, or -1 without a NUL; in the full check, what else is wrong. */
static int check_name(struct walk* w, int i, size_t off, const uint8_t* field, int is_dir)
{
    int len = name_length(field);
    if (len < 0) {
        problem(w, i, off, is_dir ? QEL_DAMAGE_DIR_NAME_NUL : QEL_DAMAGE_FILE_NAME_NUL, 0, 0);
        return -1;
    }
    if (w->img) return len;
    if (len > QEL_NAME_MAX)
        problem(w, i, off, is_dir ? QEL_DAMAGE_DIR_NAME_LONG : QEL_DAMAGE_FILE_NAME_LONG,
                (uint64_t)len, 0);
    if (!all_zero(field + len, QEL_NAME_FIELD - (size_t)len))
        problem(w, i, off, is_dir ? QEL_DAMAGE_DIR_NAME_TAIL : QEL_DAMAGE_FILE_NAME_TAIL, 0, 0);
    return len;
}

/* The hash of "dir/name" from the two fields, without forming the path. */
static uint32_t path_hash(const uint8_t* h)
{
    uint32_t hash = qel_hash((const char*)h + QEL_OFF_DIR_NAME);
    const uint8_t* p;
    hash = (hash << 4 | hash >> 28) ^ ('/' & 0xDFu);
    for (p = h + QEL_OFF_FILE_NAME; *p; ++p)
        hash = (hash << 4 | hash >> 28) ^ (*p & 0xDFu);
    return hash;
}

/* Every check stays inside [base, base + length), so a damaged or truncated image, or one whose
   next offsets loop back, ends the walk instead of reading wild. */
static void walk(struct walk* w, const uint8_t* base, size_t length)
{
    size_t off = 0;
    int i;
    if (!base || length == 0) {
        problem(w, 0, 0, QEL_DAMAGE_EMPTY, 0, 0);
        return;
    }
    for (i = 0;; ++i) {
        const uint8_t* h = base + off;
        uint64_t size, used, rounded;
        uint32_t next;
        int head_ok, tail_ok, dir_len, name_len;
        if (length - off < QEL_HEADER_SIZE) {
            problem(w, i, off, QEL_DAMAGE_HEADER_CUT, 0, 0);
            return;
        }
        head_ok = qel__get32(h + QEL_OFF_HEAD_MAGIC) == QEL_HEAD_MAGIC;
        tail_ok = qel__get32(h + QEL_OFF_TAIL_MAGIC) == QEL_TAIL_MAGIC;
        if (!head_ok) problem(w, i, off, QEL_DAMAGE_HEAD_MAGIC, 0, 0);
        if (!tail_ok && (head_ok || !w->img)) problem(w, i, off, QEL_DAMAGE_TAIL_MAGIC, 0, 0);
        if (!head_ok || !tail_ok) return; /* not a header: its next cannot be trusted */
        w->headers = i + 1;
        if (!w->img) {
            uint32_t header_size = qel__get32(h + QEL_OFF_HEADER_SIZE);
            if (i == QEL_MAX_ENTRIES) problem(w, i, off, QEL_DAMAGE_TOO_MANY, 0, 0);
            if (header_size != QEL_HEADER_SIZE)
                problem(w, i, off, QEL_DAMAGE_HEADER_SIZE, header_size, 0);
            if (!all_zero(h + QEL_OFF_RESERVED, QEL_OFF_DIR_NAME - QEL_OFF_RESERVED))
                problem(w, i, off, QEL_DAMAGE_RESERVED, 0, 0);
        }
        /* A name without its NUL cannot be compared: indexing stops there. */
        dir_len = check_name(w, i, off, h + QEL_OFF_DIR_NAME, 1);
        if (dir_len < 0 && w->img) return;
        name_len = check_name(w, i, off, h + QEL_OFF_FILE_NAME, 0);
        if (name_len < 0 && w->img) return;
        if (dir_len >= 0 && name_len >= 0 && !w->img) {
            uint32_t stored = qel__get32(h + QEL_OFF_HASH), want = path_hash(h);
            if (stored != want) problem(w, i, off, QEL_DAMAGE_HASH, stored, want);
        }

        size = qel__get32(h + QEL_OFF_DATA_SIZE);
        if (size > length - off - QEL_HEADER_SIZE) {
            problem(w, i, off, QEL_DAMAGE_DATA_CUT, 0, 0);
            return;
        }
        used = QEL_HEADER_SIZE + size; /* header and data */
        next = qel__get32(h + QEL_OFF_NEXT);
        if (w->img) {
            w->img->entry[i] = h;
            qel__table_add(w->img, i, (size_t)dir_len, (size_t)name_len);
            w->img->count = i + 1;
            if (next == 0 || i + 1 == QEL_MAX_ENTRIES) return; /* the rest is not looked at */
        } else if (next == 0) {
            if (length - off > used)
                problem(w, i, off, QEL_DAMAGE_TRAILING, length - off - used, 0);
            return;
        }
        /* A next that does not pass this entry's own data could walk back and loop forever. */
        if (next < used) {
            problem(w, i, off, QEL_DAMAGE_NEXT_INSIDE, 0, 0);
            return;
        }
        rounded = (used + 15) / 16 * 16;
        if (!w->img && next != rounded)
            problem(w, i, off, QEL_DAMAGE_NEXT_UNROUNDED, next, rounded);
        if (next > length - off) {
            problem(w, i, off, QEL_DAMAGE_NEXT_OUTSIDE, 0, 0);
            return;
        }
        if (!w->img && !all_zero(h + used, next - used)) problem(w, i, off, QEL_DAMAGE_FILL, 0, 0);
        off += next;
    }
}

int qel_image_index(qel_image* img, const void* bytes, size_t length)
{
    struct walk w = {0, 0, 0, 0, 0};
    if (!img) return -1;
    img->bytes = (const uint8_t*)bytes;
    img->length = length;
    img->count = 0;
    memset(&img->damage, 0, sizeof img->damage);
    memset(img->slot, 0, sizeof img->slot);
    w.img = img;
    walk(&w, img->bytes, length);
    return w.problems ? -1 : img->count;
}

const qel_report* qel_image_damage(const qel_image* img)
{
    return img && img->damage.damage != QEL_DAMAGE_NONE ? &img->damage : 0;
}

int qel_image_check(
    const void* bytes, size_t length, qel_check_fn found, void* context, int* headers)
{
    struct walk w = {0, 0, 0, 0, 0};
    w.found = found;
    w.context = context;
    walk(&w, (const uint8_t*)bytes, length);
    if (headers) *headers = w.headers;
    return w.problems;
}
