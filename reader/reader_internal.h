/* What the reader's sources share and nothing outside the library sees. */
#ifndef QEL_READER_INTERNAL_H
#define QEL_READER_INTERNAL_H

#include "qel/reader.h"

#if defined(__GNUC__) && !defined(_WIN32)
#define QEL_HIDDEN __attribute__((visibility("hidden")))
#else
#define QEL_HIDDEN
#endif

/* Fields are read byte by byte: the image may lie at any address, in either byte order. */
static inline uint32_t qel__get32(const uint8_t* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Adds entry i, whose names are as long as given, to the lookup table (reader_find.c). */
QEL_HIDDEN void qel__table_add(qel_image* img, int i, size_t dir_len, size_t name_len);
/* The name hash of text, and its length. */
QEL_HIDDEN uint32_t qel__hash(const char* text, size_t* length);

/* The whole file, mapped read-only (reader_platform.c): 0, or -1 with errno set. An empty
   file gives no bytes and a length of 0. */
QEL_HIDDEN int qel__map_file(const char* path, const void** bytes, size_t* length);
QEL_HIDDEN void qel__unmap(const void* bytes, size_t length);

#endif
