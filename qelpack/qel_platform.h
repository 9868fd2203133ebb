// qelpack's calls into the operating system. Everything else in the program is plain C++ and
// reaches files and folders only through these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The format checks for printf-like functions: those of the printf linked, which MinGW
// replaces with its own C99 one.
#if defined(__MINGW32__)
#define PLAT_PRINTF_FORMAT gnu_printf
#else
#define PLAT_PRINTF_FORMAT printf
#endif

enum plat_type { PLAT_MISSING, PLAT_FILE, PLAT_DIR, PLAT_LINK, PLAT_SPECIAL, PLAT_UNKNOWN };

// Identifies a file or folder: the scan tells by it when it lists the image's own folder.
struct plat_id {
    uint64_t dev = 0, ino = 0;
};

bool operator==(const plat_id& a, const plat_id& b);

struct plat_item {
    std::string name;
    plat_type type; // as the listing tells it: PLAT_UNKNOWN (or PLAT_LINK) needs plat_stat

    bool operator<(const plat_item& other) const
    {
        return name < other.name;
    }
};

// Paths as the system writes them: the separator that joins a folder and an item, every
// character that separates, and the scan's root for the path argument (relative to the
// current folder, or an absolute path as given).
extern const char plat_sep;
extern const char plat_seps[];
std::string plat_root_path(const char* path_arg);
// Whether a name from an image can be made as a file of that very name here: not a device,
// a stream or a name the system would trim.
bool plat_name_ok(const char* name);

// Process start: standard output shows each line as it is printed; descriptors 0-2 that are
// closed are opened on the null device, so that no file the run opens can take their place;
// an interrupt (SIGINT, SIGTERM, SIGHUP, SIGPIPE; a console's Ctrl-C or close) removes a
// half-written output before it ends the process; a file size limit becomes a write error.
void plat_start();
bool plat_is_terminal(int fd);

// Every item of a folder, unsorted; -1 with errno set when it cannot be listed.
int plat_list(const char* dir_path, std::vector<plat_item>& items, plat_id* id);
// Type and size by path; links are followed unless follow is false. -1 with errno set when it
// cannot be read.
int plat_stat(const char* path, bool follow, plat_type* type, uint64_t* size);

// An open file as it was when opened.
struct plat_file_info {
    uint64_t size = 0;
    bool has_holes = false; // worth looking for holes to skip when it is copied
    plat_id id;             // which file it is
};

// Opens a regular file for reading (never a FIFO or device: they are refused by type first,
// and opened without blocking should one be swapped in) and fills info. -1 with errno set;
// EINVAL when the path is something else than a regular file.
int plat_open_file(const char* path, plat_file_info* info);
int plat_close(int fd);

// One retry-on-interrupt read and write each, at off, or at the current position when off is
// negative. plat_read fills buf unless the file ends or fails first and returns the count
// read, or -1 with errno set; plat_write writes all of buf or returns -1 with errno set.
long long plat_read(int fd, void* buf, size_t len, int64_t off);
int plat_write(int fd, const void* buf, size_t len, int64_t off);

// Copies size bytes of a file from its start to out at off, inside the kernel where it can
// (buffered when forced, for tests), leaving holes where the file has them. PLAT_READ_FAILED:
// the file could not be read to its size (it shrank, or a read failed); PLAT_WRITE_FAILED:
// out could not take it, errno says why.
enum plat_copy_result { PLAT_COPIED, PLAT_READ_FAILED, PLAT_WRITE_FAILED };

plat_copy_result
plat_copy(int in, uint64_t size, bool has_holes, int out, uint64_t off, bool buffered);
int plat_truncate(int fd, uint64_t size); // -1 with errno set

// An output written safely: a new hidden file beside the name, renamed over it when complete.
// Until then the old file stays as it was; an interrupt removes the new one.
struct plat_output {
    int fd = -1;
    std::string name, temp;
    plat_id dir;      // the folder the output goes to
    std::string base; // the output's name within that folder
};

// Begins an output at name: -1 with errno set when what stands there may not be replaced (a
// folder, anything but a regular file or a link, a regular file the user may not write) or the
// hidden file cannot be made. A regular file at the name hands its permissions on to the new one.
int plat_output_begin(plat_output* o, const char* name);
int plat_output_commit(plat_output* o);   // closes and renames; -1 with errno, the new file removed
void plat_output_discard(plat_output* o); // closes and removes the new file

// A whole image file, mapped for reading; it must stay unchanged while it is read. Each way
// it can fail is told apart, for the caller to say; errno is set when it cannot be opened or
// mapped.
struct plat_map {
    const uint8_t* bytes = nullptr; // null when the file is empty
    size_t length = 0;
};

enum plat_map_result { PLAT_MAPPED, PLAT_MAP_NOT_OPENED, PLAT_MAP_NOT_REGULAR, PLAT_MAP_FAILED };

plat_map_result plat_map_file(const char* name, plat_map* map);
void plat_unmap(plat_map* map);

// Unpacking: a folder handle, and new files made inside one without following links.
enum { PLAT_CWD = -100 };

int plat_make_dir(int at, const char* name); // 0 also when it exists; -1 with errno
// -1 with errno; ELOOP/ENOTDIR: a link (unless followed) or not a folder.
int plat_open_dir(int at, const char* name, bool follow = false);
int plat_create_new(int at, const char* name); // -1 with errno; EEXIST when it exists
void plat_remove(int at, const char* name);
