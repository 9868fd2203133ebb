/* The reader's calls into the operating system: mapping an image file, and fstat. The rest of
   the library is plain C over memory. */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L
#endif
#include "reader_internal.h"

#include <errno.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

/* A thin pass-through to fstat: 0, or -1 with errno set by the system. */
int qel_fstat(int handle, struct stat* status)
{
    return fstat(handle, status);
}

#if defined(_WIN32)
/* Turns a Windows error code into the errno a POSIX build would give for the same failure; any
   code not listed becomes EIO. */
static int errno_of(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    default:
        return EIO;
    }
}
#endif

/* Both outputs are cleared first, so every failure and an empty file leave no bytes and a length
   of 0. */
int qel__map_file(const char* path, const void** bytes, size_t* length)
{
    *bytes = 0;
    *length = 0;
#if defined(_WIN32)
    {
        LARGE_INTEGER size;
        HANDLE mapping;
        const void* view;
        /* A directory is told apart before opening, so it fails with EISDIR as on POSIX; when the
           attributes cannot be read, CreateFileA reports the error instead. */
        DWORD attributes = GetFileAttributesA(path);
        HANDLE h;
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            errno = EISDIR;
            return -1;
        }
        /* Others may still read, rename or delete the file while it is mapped, but not open it for
           writing. */
        h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, 0, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, 0);
        if (h == INVALID_HANDLE_VALUE) {
            errno = errno_of(GetLastError());
            return -1;
        }
        /* Pipes, consoles and devices are refused with EINVAL, as files that are not regular are
           on POSIX. */
        if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size)) {
            CloseHandle(h);
            errno = EINVAL;
            return -1;
        }
        /* A file longer than SIZE_MAX, such as 5 GiB on a 32-bit build, cannot fit the address
           space. */
        if ((uint64_t)size.QuadPart > SIZE_MAX) {
            CloseHandle(h);
            errno = EFBIG;
            return -1;
        }
        if (size.QuadPart == 0) { /* an empty file cannot be mapped */
            CloseHandle(h);
            return 0;
        }
        mapping = CreateFileMappingA(h, 0, PAGE_READONLY, 0, 0, 0);
        /* Sizes and offset of 0 map the whole file from its start. */
        view = mapping ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : 0;
        if (!view) errno = errno_of(GetLastError());
        if (mapping) CloseHandle(mapping); /* the view keeps it */
        CloseHandle(h);
        if (!view) return -1;
        *bytes = view;
        *length = (size_t)size.QuadPart;
        return 0;
    }
#else
    {
        struct stat st;
        void* view;
        /* Non-blocking, so that a FIFO is refused instead of waited for. */
        int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return -1;
        if (fstat(fd, &st) != 0) {
            /* errno is saved because close may overwrite it. */
            int error = errno;
            close(fd);
            errno = error;
            return -1;
        }
        /* Only regular files are mapped: a directory gives EISDIR, a FIFO or device EINVAL. */
        if (!S_ISREG(st.st_mode)) {
            close(fd);
            errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
            return -1;
        }
        if ((uint64_t)st.st_size > SIZE_MAX) {
            close(fd);
            errno = EFBIG;
            return -1;
        }
        if (st.st_size == 0) { /* an empty file cannot be mapped */
            close(fd);
            return 0;
        }
        view = mmap(0, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (view == MAP_FAILED) {
            int error = errno;
            close(fd);
            errno = error;
            return -1;
        }
        close(fd); /* the mapping keeps the file */
        *bytes = view;
        *length = (size_t)st.st_size;
        return 0;
    }
#endif
}

/* A null bytes is what an empty file maps to, so closing one unmaps nothing. */
void qel__unmap(const void* bytes, size_t length)
{
    if (!bytes) return;
#if defined(_WIN32)
    (void)length;
    UnmapViewOfFile(bytes);
#else
    munmap((void*)bytes, length);
#endif
}
