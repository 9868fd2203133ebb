/*
 * qel/reader.h: finds files by path in an image that qelpack wrote, from memory or from a
 * mapped file. No output, no exit, no global state in the qel_image_* calls; indexing and
 * finding allocate nothing.
 *
 * An image is read in place: a qel_image points into the caller's bytes, which must stay
 * in memory and unchanged for as long as the index is used. Once indexed, a qel_image is only
 * read, so any number of threads may call qel_image_find, qel_image_data and the like on it at
 * once; indexing it again must not overlap with them.
 */
#ifndef QEL_READER_H
#define QEL_READER_H

#include <stddef.h>
#include <stdint.h>

#define QEL_VERSION_MAJOR 1
#define QEL_VERSION_MINOR 0
#define QEL_VERSION_PATCH 0

/* A shared build exports these calls and nothing else. */
#if defined(_WIN32) && defined(QEL_BUILD_SHARED)
#define QEL_API __declspec(dllexport)
#elif defined(__GNUC__) && !defined(_WIN32)
#define QEL_API __attribute__((visibility("default")))
#else
#define QEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The entry header, for reading what qel_image_entry returns. Every integer in it is 32-bit
   little-endian; the data follows the header. */
enum {
    QEL_HEADER_SIZE = 104,
    QEL_OFF_HEAD_MAGIC = 0,
    QEL_OFF_HEADER_SIZE = 4,
    QEL_OFF_DATA_SIZE = 8,
    QEL_OFF_NEXT = 12, /* from this header to the next; 0 in the last */
    QEL_OFF_HASH = 16, /* qel_hash of "dir/name" */
    QEL_OFF_RESERVED = 20,
    QEL_OFF_DIR_NAME = 36,  /* NUL-terminated; empty at the top of the packed folder */
    QEL_OFF_FILE_NAME = 68, /* NUL-terminated */
    QEL_OFF_TAIL_MAGIC = 100,
    QEL_NAME_FIELD = 32,
    QEL_NAME_MAX = 29, /* longest directory or file name the packer writes */
    QEL_MAX_ENTRIES = 1023,
    QEL_HEAD_MAGIC = 0x684C6551, /* "QeLh" read as a little-endian word */
    QEL_TAIL_MAGIC = 0x664C6551  /* "QeLf" */
};

/* Why an image is not as qelpack writes it. Indexing stops at the ones up to
   QEL_DAMAGE_NEXT_OUTSIDE; the rest only qel_image_check reports. */
typedef enum qel_damage {
    QEL_DAMAGE_NONE = 0,
    QEL_DAMAGE_EMPTY,          /* image is empty */
    QEL_DAMAGE_HEADER_CUT,     /* header runs past the end of the image */
    QEL_DAMAGE_HEAD_MAGIC,     /* head magic is not QeLh */
    QEL_DAMAGE_TAIL_MAGIC,     /* tail magic is not QeLf */
    QEL_DAMAGE_DIR_NAME_NUL,   /* directory name has no NUL within 32 bytes */
    QEL_DAMAGE_FILE_NAME_NUL,  /* file name has no NUL within 32 bytes */
    QEL_DAMAGE_DATA_CUT,       /* data runs past the end of the image */
    QEL_DAMAGE_NEXT_INSIDE,    /* next falls inside the entry */
    QEL_DAMAGE_NEXT_OUTSIDE,   /* next leads past the end of the image */
    QEL_DAMAGE_TOO_MANY,       /* more than 1023 entries */
    QEL_DAMAGE_HEADER_SIZE,    /* header size is N, not 104 */
    QEL_DAMAGE_RESERVED,       /* reserved bytes are not zero */
    QEL_DAMAGE_DIR_NAME_LONG,  /* directory name is N characters, over 29 */
    QEL_DAMAGE_DIR_NAME_TAIL,  /* directory name is not zero after its NUL */
    QEL_DAMAGE_FILE_NAME_LONG, /* file name is N characters, over 29 */
    QEL_DAMAGE_FILE_NAME_TAIL, /* file name is not zero after its NUL */
    QEL_DAMAGE_HASH,           /* hash is X, the path gives Y */
    QEL_DAMAGE_TRAILING,       /* N bytes follow the last entry's data */
    QEL_DAMAGE_NEXT_UNROUNDED, /* next is N, not M */
    QEL_DAMAGE_FILL            /* fill is not zero */
} qel_damage;

/* One damaged header. For QEL_DAMAGE_EMPTY there is none: entry and offset are 0. */
typedef struct qel_report {
    qel_damage damage;
    int entry;       /* the header's number in image order, from 0 */
    uint64_t offset; /* where the header starts in the image */
    char reason[64]; /* the damage in words, as in the comments above, with the numbers */
} qel_report;

enum { QEL_IMAGE_SLOTS = 2048 }; /* the lookup table: a power of two, over twice the entries */

/* The index of one image. Declare it anywhere (static, on the heap, in a struct); all zero it
   is an empty index. Its fields are private: use the calls below. */
typedef struct qel_image {
    const uint8_t* bytes;
    size_t length;
    int count;
    qel_report damage;
    const uint8_t* entry[QEL_MAX_ENTRIES];

    struct {
        uint32_t hash;    /* the entry's stored name hash */
        uint16_t entry;   /* entry number + 1; 0: a free slot */
        uint8_t dir_len;  /* the lengths of its names, so that a path of */
        uint8_t name_len; /* another length is passed over unread */
    } slot[QEL_IMAGE_SLOTS];

    const void* map; /* what qel_image_open mapped */
    size_t map_length;
} qel_image;

/* Indexes the image in [bytes, bytes + length) into img, replacing what img held; nothing
   outside those bytes is ever read. Returns the entry count (at most 1023: any further entries
   are not looked at), or -1 for a damaged image, of which the entries before the first bad
   header stay indexed and qel_image_damage tells what is wrong. */
QEL_API int qel_image_index(qel_image* img, const void* bytes, size_t length);
QEL_API int qel_image_count(const qel_image* img);
/* The entry whose path ("dir/name", or "/name" at the top) is path, the letters a-z and A-Z
   taken as equal; the first in image order when several are. -1 when none is, or path is
   null. */
QEL_API int qel_image_find(const qel_image* img, const char* path);
/* Entry i's data and its size, or null (and a size of 0) when i is out of range. size may be
   null. */
QEL_API const void* qel_image_data(const qel_image* img, int i, uint32_t* size);
/* Entry i's header (layout above) and its names, or null when i is out of range. */
QEL_API const uint8_t* qel_image_entry(const qel_image* img, int i);
QEL_API const char* qel_image_dir(const qel_image* img, int i);
QEL_API const char* qel_image_name(const qel_image* img, int i);
/* The first bad header the last qel_image_index met, or null when it met none. */
QEL_API const qel_report* qel_image_damage(const qel_image* img);

/* Maps the file read-only and indexes it. Null with errno set when the file cannot be opened
   or mapped, and with EINVAL when it is not a whole image (qel_image_index gives the details).
   The image stays mapped until qel_image_close. */
QEL_API qel_image* qel_image_open(const char* path);
/* Unmaps and frees an image from qel_image_open; null is ignored. */
QEL_API void qel_image_close(qel_image* img);

/* Checks every header of the image against what qelpack writes, past 1023 entries, and calls
   found (when not null) for each problem in image order, several per header if need be. A
   problem that loses the chain ends the walk. Returns the number of problems (0: the image
   is sound); *headers (when not null) gets the number of headers met. */
typedef void (*qel_check_fn)(void* context, const qel_report* problem);
QEL_API int
qel_image_check(const void* bytes, size_t length, qel_check_fn found, void* context, int* headers);

/* The name hash: rotate left by 4, then xor in the byte with bit 5 cleared. */
QEL_API uint32_t qel_hash(const char* text);

/* The same reader over one process-wide image, for programs that read one image at a time.
   qel_entry gives the header, as qel_image_entry does. */
QEL_API int qel_index(const void* image, size_t length);
QEL_API int qel_count(void);
QEL_API int qel_find(const char* path);
QEL_API const uint8_t* qel_entry(int i);
/* The system's status query for an open file handle, passed straight through. */
struct stat;
QEL_API int qel_fstat(int handle, struct stat* status);

#ifdef __cplusplus
}
#endif

#endif
