/* qelcat IMAGE PATH: writes one file of a qelpack image to standard output, found by its path
   ("dir/name", or "/name" for a file at the top). A small program against the reader library:
   build it with `cmake` (see CMakeLists.txt here) or with
       cc qelcat.c $(pkg-config --cflags --libs qel) -o qelcat */
#include <qel/reader.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

int main(int argc, char** argv)
{
    qel_image* img;
    const void* data;
    uint32_t size;
    int i, status = 0;
    if (argc != 3) {
        fprintf(stderr, "usage: qelcat IMAGE PATH\n");
        return 2;
    }
    img = qel_image_open(argv[1]);
    if (!img) {
        fprintf(stderr, "qelcat: '%s': %s\n", argv[1], strerror(errno));
        return 1;
    }
    i = qel_image_find(img, argv[2]);
    if (i < 0) {
        fprintf(stderr, "qelcat: '%s' is not in '%s'\n", argv[2], argv[1]);
        status = 1;
    } else {
#if defined(_WIN32)
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        data = qel_image_data(img, i, &size);
        if (fwrite(data, 1, size, stdout) != size || fflush(stdout) != 0) {
            fprintf(stderr, "qelcat: cannot write: %s\n", strerror(errno));
            status = 1;
        }
    }
    qel_image_close(img); /* data pointed into the mapping: not used past here */
    return status;
}
