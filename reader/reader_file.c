/* An image read from a file: mapped, never copied, so only the pages a caller touches are read. */
#include "reader_internal.h"

#include <errno.h>
#include <stdlib.h>

qel_image* qel_image_open(const char* path)
{
    const void* bytes;
    size_t length;
    qel_image* img;
    if (!path) {
        errno = EINVAL;
        return 0;
    }
    img = (qel_image*)malloc(sizeof *img);
    if (!img) {
        errno = ENOMEM;
        return 0;
    }
    if (qel__map_file(path, &bytes, &length) != 0) {
        int error = errno;
        free(img);
        errno = error;
        return 0;
    }
    if (qel_image_index(img, bytes, length) < 0) {
        qel__unmap(bytes, length);
        free(img);
        errno = EINVAL;
        return 0;
    }
    img->map = bytes;
    img->map_length = length;
    return img;
}

void qel_image_close(qel_image* img)
{
    if (!img) return;
    qel__unmap(img->map, img->map_length);
    free(img);
}
