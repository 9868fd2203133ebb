/* Finding entries in an indexed image: the name hash, and a table of hashes that takes a path
   to its entry in a probe or two instead of a pass over every entry. */
#include "reader_internal.h"

#include <string.h>

uint32_t qel_hash(const char* text)
{
    size_t length;
    return qel__hash(text, &length);
}

/* Rotate left by 4, then xor in the byte with bit 5 cleared (which folds ASCII case). Four
   bytes at a time, the same as one at a time: rotating by 16 and xoring in the four bytes each
   shifted by what its later ones would rotate it, so that the chain the processor waits on is
   a quarter as long. A byte shifted by at most 12 never reaches the top, so no rotate is lost. */
uint32_t qel__hash(const char* text, size_t* length)
{
    const unsigned char* p = (const unsigned char*)text;
    uint32_t h = 0;
    for (;; p += 4) {
        uint32_t a = p[0] & 0xDFu, b, c, d;
        if (!p[0]) break;
        if (!p[1]) {
            h = (h << 4 | h >> 28) ^ a;
            p += 1;
            break;
        }
        b = p[1] & 0xDFu;
        if (!p[2]) {
            h = (h << 8 | h >> 24) ^ a << 4 ^ b;
            p += 2;
            break;
        }
        c = p[2] & 0xDFu;
        if (!p[3]) {
            h = (h << 12 | h >> 20) ^ a << 8 ^ b << 4 ^ c;
            p += 3;
            break;
        }
        d = p[3] & 0xDFu;
        h = (h << 16 | h >> 16) ^ a << 12 ^ b << 8 ^ c << 4 ^ d;
    }
    *length = (size_t)(p - (const unsigned char*)text);
    return h;
}

/* The name hash keeps the last characters in its low bits; a multiply spreads them all over
   the slot number, so that names alike but for their middle do not crowd one slot. */
static unsigned home_slot(uint32_t h)
{
    return (unsigned)((h * 0x9E3779B1u) >> 21) & (QEL_IMAGE_SLOTS - 1);
}

/* Open addressing with linear probing. Entries go in in image order and are never removed, so
   among entries of one hash the earlier always lies earlier on the probe path: the first
   found is the first in the image. */
void qel__table_add(qel_image* img, int i, size_t dir_len, size_t name_len)
{
    uint32_t hash = qel__get32(img->entry[i] + QEL_OFF_HASH);
    unsigned s = home_slot(hash);
    while (img->slot[s].entry)
        s = (s + 1) & (QEL_IMAGE_SLOTS - 1);
    img->slot[s].hash = hash;
    img->slot[s].entry = (uint16_t)(i + 1);
    img->slot[s].dir_len = (uint8_t)dir_len;
    img->slot[s].name_len = (uint8_t)name_len;
}

/* Eight bytes with a-z made A-Z. A byte's low seven bits plus 0x1F carry into its top bit when
   they are 'a' or more, plus 0x05 when they are over 'z'; neither sum reaches the next byte. */
static uint64_t upper8(const uint8_t* p)
{
    const uint64_t high = UINT64_C(0x8080808080808080), low7 = ~high;
    uint64_t x = qel__get32(p) | (uint64_t)qel__get32(p + 4) << 32;
    uint64_t from_a = (x & low7) + UINT64_C(0x1F1F1F1F1F1F1F1F);
    uint64_t past_z = (x & low7) + UINT64_C(0x0505050505050505);
    return x ^ ((from_a & ~past_z & ~x & high) >> 2);
}

/* Only ASCII letters fold; bytes from 0x80 up may be halves of multibyte characters. Eight
   bytes at a time while eight are left. */
static int same_folded(const uint8_t* a, const unsigned char* b, size_t n)
{
    size_t k;
    for (k = 0; k + 8 <= n; k += 8)
        if (upper8(a + k) != upper8(b + k)) return 0;
    for (; k < n; ++k) {
        unsigned x = a[k], y = b[k];
        if (x - 'a' < 26u) x -= 'a' - 'A';
        if (y - 'a' < 26u) y -= 'a' - 'A';
        if (x != y) return 0;
    }
    return 1;
}

/* Whether "dir/name" of header h, whose names are as long as given, is path, which is as long
   as the two with the slash. Paths are mostly given in the case they were packed in, so the
   bytes are compared as they are first, and folded only when that fails. */
static int has_path(const uint8_t* h, size_t dir_len, size_t name_len, const unsigned char* path)
{
    const uint8_t* dir = h + QEL_OFF_DIR_NAME;
    const uint8_t* name = h + QEL_OFF_FILE_NAME;
    const unsigned char* rest = path + dir_len + 1;
    if (path[dir_len] != '/') return 0;
    if (memcmp(dir, path, dir_len) == 0 && memcmp(name, rest, name_len) == 0) return 1;
    return same_folded(dir, path, dir_len) && same_folded(name, rest, name_len);
}

/* The stored hash must equal the path's, as a pass over the entries would require: an entry
   whose stored hash is stale is not found by its path. */
int qel_image_find(const qel_image* img, const char* path)
{
    uint32_t h;
    size_t length;
    unsigned s;
    if (!img || !path || img->count <= 0) return -1;
    h = qel__hash(path, &length);
    for (s = home_slot(h);; s = (s + 1) & (QEL_IMAGE_SLOTS - 1)) {
        unsigned e = img->slot[s].entry;
        size_t dir_len = img->slot[s].dir_len, name_len = img->slot[s].name_len;
        if (!e) return -1;
        if (img->slot[s].hash == h && dir_len + 1 + name_len == length &&
            has_path(img->entry[e - 1], dir_len, name_len, (const unsigned char*)path))
            return (int)e - 1;
    }
}

int qel_image_count(const qel_image* img)
{
    return img ? img->count : 0;
}

const uint8_t* qel_image_entry(const qel_image* img, int i)
{
    if (!img || i < 0 || i >= img->count) return 0;
    return img->entry[i];
}

const void* qel_image_data(const qel_image* img, int i, uint32_t* size)
{
    const uint8_t* h = qel_image_entry(img, i);
    if (size) *size = h ? qel__get32(h + QEL_OFF_DATA_SIZE) : 0;
    return h ? h + QEL_HEADER_SIZE : 0;
}

const char* qel_image_dir(const qel_image* img, int i)
{
    const uint8_t* h = qel_image_entry(img, i);
    return h ? (const char*)h + QEL_OFF_DIR_NAME : 0;
}

const char* qel_image_name(const qel_image* img, int i)
{
    const uint8_t* h = qel_image_entry(img, i);
    return h ? (const char*)h + QEL_OFF_FILE_NAME : 0;
}
