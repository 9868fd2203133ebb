/* The reader over one process-wide image, for programs that read one image at a time: the
   library's only state outside a caller's qel_image. */
#include "reader_internal.h"

static qel_image one;

int qel_index(const void* image, size_t length)
{
    return qel_image_index(&one, image, length);
}

int qel_count(void)
{
    return one.count;
}

int qel_find(const char* path)
{
    return qel_image_find(&one, path);
}

const uint8_t* qel_entry(int i)
{
    return qel_image_entry(&one, i);
}
