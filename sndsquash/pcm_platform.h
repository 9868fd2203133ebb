// sndsquash's calls into the operating system. Everything else is plain C++ over these; a job
// qelpack's platform unit does too has the same name and contract there. Nothing is printed here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The format checks for printf-like functions: those of the printf linked, which MinGW
// replaces with its own C99 one.
#if defined(__MINGW32__)
#define PLAT_PRINTF_FORMAT gnu_printf
#else
#define PLAT_PRINTF_FORMAT printf
#endif

// Process start: standard output shows each line as it is printed; descriptors 0-2 that are
// closed are opened on the null device, so that no file the run opens can take their place;
// an interrupt (SIGINT, SIGTERM, SIGHUP, SIGPIPE; a console's Ctrl-C or close) removes a
// half-written output before it ends the process; a file size limit becomes a write error.
void plat_start();
bool plat_is_terminal(int fd);

// Identifies a file, whatever name it is reached by.
struct plat_id {
    uint64_t dev = 0, ino = 0;
};

bool operator==(const plat_id& a, const plat_id& b);

// Paths as the system writes them: the separator that joins a folder and an item, and every
// character that separates.
extern const char plat_sep;
extern const char plat_seps[];
// Whether names that differ only in the case of letters name one file.
extern const bool plat_names_fold_case;

struct plat_file_info {
    uint64_t size = 0;
    bool has_holes = false;
    plat_id id;
};

// Opens a regular file for reading (a FIFO is refused without waiting for a writer) and fills
// info. -1 with errno set; EINVAL when the path is something else than a regular file.
int plat_open_file(const char* path, plat_file_info* info);
// One retry-on-interrupt read and write each, at off, or at the current position when off is
// negative. plat_read fills buf unless the file ends or fails first and returns the count read,
// or -1; plat_write writes all of buf or returns -1 with errno set.
long long plat_read(int fd, void* buf, size_t len, int64_t off);
int plat_write(int fd, const void* buf, size_t len, int64_t off);
int plat_close(int fd);
// Back to the file's first byte: 0, or -1 with errno set.
int plat_rewind(int fd);
// Whether path, links followed, is the file id.
bool plat_same_file(const char* path, const plat_id& id);
// The identity of what path leads to, links followed: 0, or -1 with errno set.
int plat_path_id(const char* path, plat_id* id);
// Makes the folder path with every missing parent: 0 (also when it is there), or -1 with errno
// set.
int plat_make_dirs(const char* path);

// An output written safely: a new hidden file beside the name, renamed over it when complete.
// Until then the old file stays as it was; an interrupt removes the new one, and every other
// one in flight on other threads (up to 64 at once), while finished outputs stay.
struct plat_output {
    int fd = -1;
    std::string name, temp;
    int slot = -1; // the interrupt's record of temp
};

// Begins an output at name: -1 with errno set when what stands there may not be replaced (a
// folder, anything but a regular file or a link, a regular file the user may not write) or the
// hidden file cannot be made. A regular file at the name hands its permissions on to the new one.
int plat_output_begin(plat_output* o, const char* name);
int plat_output_commit(plat_output* o);   // closes and renames; -1 with errno, the new file removed
void plat_output_discard(plat_output* o); // closes and removes the new file

// Seconds on a clock that only moves forward.
double plat_seconds();
// A hint that a large block, not yet written, is worth backing with huge pages: a fresh page
// costs a fault on its first write, thousands of them for a long signal. Nothing where the
// system offers no such hint.
void plat_hint_large(void* block, size_t bytes);
