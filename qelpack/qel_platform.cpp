// qelpack's calls into the operating system. Each function holds its Windows and its POSIX
// calls side by side; what does not depend on the system is written once around them.
#include "qel_platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

bool operator==(const plat_id& a, const plat_id& b)
{
    return a.dev == b.dev && a.ino == b.ino;
}

#if defined(_WIN32)
// The C library's number for a system error, as its own calls would set it.
static int errno_of(DWORD err)
{
    switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_NO_MORE_FILES:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CURRENT_DIRECTORY:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    default:
        return EINVAL;
    }
}

static int fail_with_last_error()
{
    errno = errno_of(GetLastError());
    return -1;
}

// A C library descriptor over a system handle, so that callers keep their int.
static int fd_of(HANDLE h, int flags)
{
    int fd = _open_osfhandle(intptr_t(h), flags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
    }
    return fd;
}

static HANDLE handle_of(int fd)
{
    return HANDLE(_get_osfhandle(fd));
}

// A handle for the status of anything, folders included, links followed.
static HANDLE open_for_status(const char* path)
{
    return CreateFileA(path, FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

static plat_id id_of(const BY_HANDLE_FILE_INFORMATION& info)
{
    return {info.dwVolumeSerialNumber, uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
}

static uint64_t size_of(DWORD high, DWORD low)
{
    return uint64_t(high) << 32 | low;
}

static plat_type type_of(DWORD attributes)
{
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return PLAT_LINK;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return PLAT_DIR;
    return PLAT_FILE;
}
#else
static plat_id id_of(const struct stat& st)
{
    return {uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

static plat_type type_of(mode_t mode)
{
    if (S_ISREG(mode)) return PLAT_FILE;
    if (S_ISDIR(mode)) return PLAT_DIR;
    if (S_ISLNK(mode)) return PLAT_LINK;
    return PLAT_SPECIAL;
}
#endif

// Paths

#if defined(_WIN32)
const char plat_sep = '\\';
const char plat_seps[] = "/\\";
#else
const char plat_sep = '/';
const char plat_seps[] = "/";
#endif

std::string plat_root_path(const char* path_arg)
{
    // An absolute path is scanned as given; "./" in front would make it unreachable.
#if defined(_WIN32)
    bool absolute =
        path_arg[0] == '/' || path_arg[0] == '\\' || (path_arg[0] && path_arg[1] == ':');
#else
    bool absolute = path_arg[0] == '/';
#endif
    return absolute ? path_arg : std::string(".") + plat_sep + path_arg;
}

bool plat_name_ok(const char* name)
{
#if defined(_WIN32)
    // Not what Windows reads as something else than a plain file name: a device, a stream, a
    // name its path parsing trims or splits.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
        if (*p < 0x20 || strchr("<>:\"/\\|?*", *p)) return false;
    size_t len = strlen(name);
    if (len == 0 || name[len - 1] == '.' || name[len - 1] == ' ') return false;
    // The device names count whatever follows a dot, and with spaces before it.
    size_t base = strcspn(name, ".");
    while (base > 0 && name[base - 1] == ' ')
        --base;
    static const char* const devices[] = {"CON", "PRN", "AUX", "NUL"};
    for (const char* device : devices)
        if (base == 3 && _strnicmp(name, device, 3) == 0) return false;
    if (base == 4 && (_strnicmp(name, "COM", 3) == 0 || _strnicmp(name, "LPT", 3) == 0) &&
        name[3] >= '1' && name[3] <= '9')
        return false;
    return true;
#else
    (void)name; // every byte but '/' and NUL is allowed, and those are refused already
    return true;
#endif
}

// Process start, and the removal of an unfinished output when the run is ended from outside

// The new output's path, for the handler that removes it; empty when there is none.
static char pending_temp[4096];

#if defined(_WIN32)
static BOOL WINAPI remove_pending(DWORD)
{
    if (pending_temp[0]) DeleteFileA(pending_temp); // gone once the process closes it
    return FALSE;                                   // the default handler ends the process
}
#else
// The signals that end a run by default: each removes the new output first. SIGPIPE too, so
// that a reader of standard output that quits early (qelpack DIR | head) leaves nothing behind.
static const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

static void remove_pending(int sig)
{
    if (pending_temp[0]) unlink(pending_temp);
    raise(sig); // the handler was reset on entry: the signal now ends the process as usual
}
#endif

// Holds the removal off while pending_temp and the file it names change together.
static void hold_removal(bool hold)
{
#if defined(_WIN32)
    // The console handler runs on a thread of its own and cannot be held off: the name is set
    // only once the file exists, and cleared once it is gone.
    (void)hold;
#else
    static sigset_t saved;
    if (!hold) {
        sigprocmask(SIG_SETMASK, &saved, nullptr);
        return;
    }
    sigset_t set;
    sigemptyset(&set);
    for (int sig : ending_signals)
        sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &saved);
#endif
}

void plat_start()
{
#if defined(_WIN32)
    // Every byte as written: no "\n" becomes "\r\n".
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // The C library here buffers a line-buffered stream whole; unbuffered, a log or a pipe sees
    // each line as it happens.
    setvbuf(stdout, nullptr, _IONBF, 0);
    SetConsoleCtrlHandler(remove_pending, TRUE);
#else
    setvbuf(stdout, nullptr, _IOLBF, 0); // a log or a pipe sees each line as it happens
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null = open("/dev/null", O_RDWR); // the lowest free descriptor: this one
        if (null > fd) {
            dup2(null, fd);
            close(null);
        }
    }
    signal(SIGXFSZ, SIG_IGN);
    for (int sig : ending_signals) {
        struct sigaction old;
        // A signal the caller ignores (a background job's SIGINT, SIGPIPE under some shells)
        // stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction act = {};
        act.sa_handler = remove_pending;
        sigemptyset(&act.sa_mask);
        act.sa_flags = SA_RESETHAND;
        sigaction(sig, &act, nullptr);
    }
#endif
}

bool plat_is_terminal(int fd)
{
#if defined(_WIN32)
    return _isatty(fd) != 0;
#else
    return isatty(fd) == 1;
#endif
}

// Folders and status

static int id_of_path(const char* path, plat_id* id)
{
#if defined(_WIN32)
    HANDLE h = open_for_status(path);
    if (h == INVALID_HANDLE_VALUE) return fail_with_last_error();
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (!ok) return fail_with_last_error();
    *id = id_of(info);
#else
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    *id = id_of(st);
#endif
    return 0;
}

int plat_list(const char* dir_path, std::vector<plat_item>& items, plat_id* id)
{
#if defined(_WIN32)
    WIN32_FIND_DATAA found;
    std::string pattern = std::string(dir_path) + "\\*";
    HANDLE find = FindFirstFileExA(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                   nullptr, 0);
    // An empty folder still lists "." and "..": none at all means it cannot be listed.
    if (find == INVALID_HANDLE_VALUE) return fail_with_last_error();
    if (id) id_of_path(dir_path, id);
    do {
        items.push_back({found.cFileName, type_of(found.dwFileAttributes)});
    } while (FindNextFileA(find, &found));
    DWORD err = GetLastError();
    FindClose(find);
    if (err != ERROR_NO_MORE_FILES) {
        errno = errno_of(err);
        return -1;
    }
#else
    DIR* dir = opendir(dir_path);
    if (!dir) return -1;
    struct stat st;
    if (id && fstat(dirfd(dir), &st) == 0) *id = id_of(st);
    while (const dirent* item = readdir(dir)) {
        plat_type type = PLAT_SPECIAL;
        switch (item->d_type) {
        case DT_REG:
            type = PLAT_FILE;
            break;
        case DT_DIR:
            type = PLAT_DIR;
            break;
        case DT_LNK:
            type = PLAT_LINK;
            break;
        case DT_UNKNOWN:
            type = PLAT_UNKNOWN;
            break;
        }
        items.push_back({item->d_name, type});
    }
    closedir(dir);
#endif
    return 0;
}

int plat_stat(const char* path, bool follow, plat_type* type, uint64_t* size)
{
    uint64_t bytes = 0;
#if defined(_WIN32)
    if (!follow) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data))
            return fail_with_last_error();
        *type = type_of(data.dwFileAttributes);
        bytes = size_of(data.nFileSizeHigh, data.nFileSizeLow);
    } else {
        HANDLE h = open_for_status(path);
        if (h == INVALID_HANDLE_VALUE) return fail_with_last_error();
        BY_HANDLE_FILE_INFORMATION info;
        bool ok = GetFileInformationByHandle(h, &info) != 0;
        DWORD kind = GetFileType(h);
        CloseHandle(h);
        if (!ok) return fail_with_last_error();
        *type = kind != FILE_TYPE_DISK                             ? PLAT_SPECIAL
                : info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? PLAT_DIR
                                                                   : PLAT_FILE;
        bytes = size_of(info.nFileSizeHigh, info.nFileSizeLow);
    }
#else
    struct stat st;
    if ((follow ? stat(path, &st) : lstat(path, &st)) != 0) return -1;
    *type = type_of(st.st_mode);
    bytes = uint64_t(st.st_size);
#endif
    if (size) *size = bytes;
    return 0;
}

// Reading and writing open files

// Opens path for reading, without blocking should it be a FIFO or device: 1 with *fd and info
// set when it is a regular file, 0 when it is something else (nothing left open), -1 with
// errno set when it cannot be opened.
static int open_regular(const char* path, int* fd, plat_file_info* info)
{
    *info = plat_file_info{};
#if defined(_WIN32)
    HANDLE h =
        CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // A folder cannot be opened as a file at all: it is told by its attributes.
        DWORD err = GetLastError(), attributes = GetFileAttributesA(path);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return 0;
        errno = errno_of(err);
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION status;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &status)) {
        CloseHandle(h);
        return 0;
    }
    info->size = size_of(status.nFileSizeHigh, status.nFileSizeLow);
    info->id = id_of(status);
    // No holes are looked for: the buffered copy skips zeros whatever the file.
    *fd = fd_of(h, _O_RDONLY);
    return *fd < 0 ? -1 : 1;
#else
    int in = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (in < 0) return -1;
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return 0;
    }
    info->size = uint64_t(st.st_size);
    info->has_holes = uint64_t(st.st_blocks) * 512 < info->size; // fewer blocks than bytes
    info->id = id_of(st);
    *fd = in;
    return 1;
#endif
}

int plat_open_file(const char* path, plat_file_info* info)
{
    int fd = -1, kind = open_regular(path, &fd, info);
    if (kind == 0) errno = EINVAL;
    return kind == 1 ? fd : -1;
}

#if defined(_WIN32)
// What one call moves at most: a DWORD's worth, in round numbers.
static DWORD chunk(size_t len)
{
    return len < 0x40000000 ? DWORD(len) : 0x40000000;
}

// Where a call reads or writes: at off, or (null) at the current position.
static OVERLAPPED* at_offset(OVERLAPPED* at, int64_t off)
{
    if (off < 0) return nullptr;
    at->Offset = DWORD(uint64_t(off));
    at->OffsetHigh = DWORD(uint64_t(off) >> 32);
    return at;
}
#endif

// One read or write of at most len bytes, at off or at the current position when off is
// negative: the count, 0 at the end of the file, or -1 with errno set.
static long long read_some(int fd, void* buf, size_t len, int64_t off)
{
#if defined(_WIN32)
    OVERLAPPED at = {};
    DWORD got = 0;
    if (ReadFile(handle_of(fd), buf, chunk(len), &got, at_offset(&at, off))) return got;
    if (GetLastError() == ERROR_HANDLE_EOF || GetLastError() == ERROR_BROKEN_PIPE) return 0;
    return fail_with_last_error();
#else
    ssize_t n;
    do
        n = off < 0 ? read(fd, buf, len) : pread(fd, buf, len, off_t(off));
    while (n < 0 && errno == EINTR);
    return n;
#endif
}

static long long write_some(int fd, const void* buf, size_t len, int64_t off)
{
#if defined(_WIN32)
    OVERLAPPED at = {};
    DWORD put = 0;
    if (WriteFile(handle_of(fd), buf, chunk(len), &put, at_offset(&at, off))) return put;
    return fail_with_last_error();
#else
    ssize_t n;
    do
        n = off < 0 ? write(fd, buf, len) : pwrite(fd, buf, len, off_t(off));
    while (n < 0 && errno == EINTR);
    return n;
#endif
}

long long plat_read(int fd, void* buf, size_t len, int64_t off)
{
    size_t done = 0;
    while (done < len) {
        long long n = read_some(fd, static_cast<char*>(buf) + done, len - done,
                                off < 0 ? off : off + int64_t(done));
        if (n < 0) return -1;
        if (n == 0) break;
        done += size_t(n);
    }
    return (long long)done;
}

int plat_write(int fd, const void* buf, size_t len, int64_t off)
{
    size_t done = 0;
    while (done < len) {
        long long n = write_some(fd, static_cast<const char*>(buf) + done, len - done,
                                 off < 0 ? off : off + int64_t(done));
        if (n < 0) return -1;
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        done += size_t(n);
    }
    return 0;
}

int plat_truncate(int fd, uint64_t size)
{
#if defined(_WIN32)
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = LONGLONG(size);
    if (!SetFileInformationByHandle(handle_of(fd), FileEndOfFileInfo, &end, sizeof end))
        return fail_with_last_error();
    return 0;
#else
    return ftruncate(fd, off_t(size));
#endif
}

// Copying a file into the image

static bool all_zero(const uint8_t* p, size_t n)
{
    for (size_t k = 0; k < n; ++k)
        if (p[k]) return false;
    return true;
}

// Through user memory; blocks of zeros are skipped, leaving holes in the new file, which is
// empty past the point being written.
static plat_copy_result copy_buffered(int in, uint64_t from, uint64_t to, int out, uint64_t off)
{
    static uint8_t buf[1 << 18];
    while (from < to) {
        size_t want = to - from < sizeof buf ? size_t(to - from) : sizeof buf;
        long long n = plat_read(in, buf, want, int64_t(from));
        if (n < 0 || size_t(n) < want) return PLAT_READ_FAILED; // a read error, or it shrank
        if (!all_zero(buf, want) && plat_write(out, buf, want, int64_t(off + from)) != 0)
            return PLAT_WRITE_FAILED;
        from += want;
    }
    return PLAT_COPIED;
}

// Bytes [from, to) of in, inside the kernel where it can; what it cannot copy goes through a
// buffer.
static plat_copy_result copy_range(int in, uint64_t from, uint64_t to, int out, uint64_t off)
{
#if defined(__linux__)
    while (from < to) {
        loff_t src = loff_t(from), dst = loff_t(off + from);
        ssize_t n = copy_file_range(in, &src, out, &dst, size_t(to - from), 0);
        if (n > 0) {
            from += uint64_t(n);
            continue;
        }
        if (n == 0) return PLAT_READ_FAILED; // the file ended early: it shrank
        if (errno == EINTR) continue;
        if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG || errno == EPIPE)
            return PLAT_WRITE_FAILED;
        break; // not possible between these files, or unclear: the buffer tells which side
    }
#endif
    return copy_buffered(in, from, to, out, off);
}

// The first stretch from pos on that holds data, [*from, *to) within size; false when only a
// hole is left, or nothing because the file shrank.
static bool next_data(int in, uint64_t pos, uint64_t size, uint64_t* from, uint64_t* to)
{
#if defined(_WIN32)
    (void)in; // holes are not looked for: all is data
    *from = pos;
    *to = size;
    return pos < size;
#else
    off_t data = lseek(in, off_t(pos), SEEK_DATA);
    if (data < 0 && errno != ENXIO) data = off_t(pos); // no hole support: all is data
    if (data < 0 || uint64_t(data) >= size) return false;
    off_t hole = lseek(in, data, SEEK_HOLE);
    *from = uint64_t(data);
    *to = hole < 0 || uint64_t(hole) > size ? size : uint64_t(hole);
    return true;
#endif
}

// Whether an open file is still at least size bytes long.
static bool still_holds(int fd, uint64_t size)
{
#if defined(_WIN32)
    LARGE_INTEGER length;
    return GetFileSizeEx(handle_of(fd), &length) && uint64_t(length.QuadPart) >= size;
#else
    struct stat st;
    return fstat(fd, &st) == 0 && uint64_t(st.st_size) >= size;
#endif
}

plat_copy_result
plat_copy(int in, uint64_t size, bool has_holes, int out, uint64_t off, bool buffered)
{
    uint64_t pos = 0;
    while (pos < size) {
        // Only the stretches that hold data are copied; a hole stays a hole.
        uint64_t from = pos, to = size;
        if (has_holes && !next_data(in, pos, size, &from, &to)) break;
        plat_copy_result rc =
            buffered ? copy_buffered(in, from, to, out, off) : copy_range(in, from, to, out, off);
        if (rc != PLAT_COPIED) return rc;
        pos = to;
    }
    // Every byte read shows the file kept its size; a hole skipped at the end shows nothing.
    if (has_holes && !still_holds(in, size)) return PLAT_READ_FAILED;
    return PLAT_COPIED;
}

// The output written safely

// What may stand at the output's name: nothing, a link (replaced, never written through), or
// a file that may be replaced, whose permissions go to *keep_mode. -1 with errno set for a
// folder, a file the user may not replace, and anything that is no place for a new file.
static int check_target(const char* name, unsigned* keep_mode)
{
    *keep_mode = 0;
#if defined(_WIN32)
    // A file marked read-only is refused: the rename could not replace it.
    DWORD attributes = GetFileAttributesA(name);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return 0;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        errno = EISDIR;
        return -1;
    }
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        errno = EACCES;
        return -1;
    }
#else
    struct stat st;
    if (lstat(name, &st) != 0 || S_ISLNK(st.st_mode)) return 0;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) { // a FIFO or device
        errno = EEXIST;
        return -1;
    }
    if (access(name, W_OK) != 0) return -1;
    *keep_mode = st.st_mode & 07777;
#endif
    return 0;
}

// A new file at path, for reading and writing, never through a link: the descriptor, or -1
// with errno set (EEXIST when something is there).
static int create_temp(const char* path, unsigned keep_mode)
{
#if defined(_WIN32)
    (void)keep_mode;
    // Hidden, as a dot hides it elsewhere; shared for deletion, so that the console handler
    // can remove it while it is open.
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail_with_last_error();
    int fd = fd_of(h, _O_RDWR);
    if (fd < 0) DeleteFileA(path);
    return fd;
#else
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 && keep_mode) fchmod(fd, keep_mode);
    return fd;
#endif
}

static unsigned process_id()
{
#if defined(_WIN32)
    return unsigned(GetCurrentProcessId());
#else
    return unsigned(getpid());
#endif
}

// Puts the complete file at temp in place of name.
static int replace_file(const char* temp, const char* name)
{
#if defined(_WIN32)
    // The rename keeps the attributes: the image must not stay hidden. A file in use at the
    // name makes the rename fail; the old file stays whole.
    SetFileAttributesA(temp, FILE_ATTRIBUTE_NORMAL);
    if (!MoveFileExA(temp, name, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail_with_last_error();
    return 0;
#else
    return rename(temp, name);
#endif
}

static void remove_file(const char* path)
{
#if defined(_WIN32)
    DeleteFileA(path);
#else
    unlink(path);
#endif
}

int plat_output_begin(plat_output* o, const char* name)
{
    *o = plat_output{};
    o->name = name;
    size_t slash = o->name.find_last_of(plat_seps);
    o->base = slash == std::string::npos ? o->name : o->name.substr(slash + 1);
    std::string dir = slash == std::string::npos ? "."
                      : slash == 0               ? o->name.substr(0, 1)
                                                 : o->name.substr(0, slash);
    unsigned keep_mode;
    if (check_target(name, &keep_mode) != 0 || id_of_path(dir.c_str(), &o->dir) != 0) return -1;

    // A hidden name beside the output's, not taken yet: ".NAME.XXXXXX", the name cut so that the
    // whole stays within 255 bytes.
    std::string prefix = (slash == std::string::npos ? "" : o->name.substr(0, slash + 1)) + "." +
                         o->base.substr(0, 247) + ".";
    unsigned seed = process_id() * 2654435761u ^ unsigned(time(nullptr));
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        seed = seed * 1103515245u + 12345u;
        snprintf(suffix, sizeof suffix, "%06X", (seed >> 8) & 0xFFFFFF);
        std::string temp = prefix + suffix;
        if (temp.size() >= sizeof pending_temp) {
            errno = ENAMETOOLONG;
            return -1;
        }
        hold_removal(true);
        int fd = create_temp(temp.c_str(), keep_mode);
        int err = errno;
        if (fd >= 0) memcpy(pending_temp, temp.c_str(), temp.size() + 1);
        hold_removal(false);
        if (fd >= 0) {
            o->fd = fd;
            o->temp = temp;
            return 0;
        }
        if (err != EEXIST) {
            errno = err;
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

int plat_output_commit(plat_output* o)
{
    hold_removal(true);
    int rc = plat_close(o->fd);
    o->fd = -1;
    if (rc == 0) rc = replace_file(o->temp.c_str(), o->name.c_str());
    int err = errno;
    if (rc != 0) remove_file(o->temp.c_str());
    pending_temp[0] = 0;
    hold_removal(false);
    o->temp.clear();
    errno = err;
    return rc;
}

void plat_output_discard(plat_output* o)
{
    hold_removal(true);
    if (o->fd >= 0) plat_close(o->fd);
    o->fd = -1;
    if (!o->temp.empty()) remove_file(o->temp.c_str());
    pending_temp[0] = 0;
    hold_removal(false);
    o->temp.clear();
}

// Mapping an image

plat_map_result plat_map_file(const char* name, plat_map* map)
{
    *map = plat_map{};
    plat_file_info info;
    int fd = -1, kind = open_regular(name, &fd, &info);
    if (kind <= 0) return kind < 0 ? PLAT_MAP_NOT_OPENED : PLAT_MAP_NOT_REGULAR;
    void* p = nullptr;
    if (info.size > 0) {
#if defined(_WIN32)
        HANDLE mapping = CreateFileMappingA(handle_of(fd), nullptr, PAGE_READONLY, 0, 0, nullptr);
        p = mapping ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
        if (!p) fail_with_last_error();
        if (mapping) CloseHandle(mapping); // the view keeps it
#else
        p = mmap(nullptr, size_t(info.size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) p = nullptr;
#endif
    }
    int err = errno;
    plat_close(fd);
    errno = err;
    if (info.size > 0 && !p) return PLAT_MAP_FAILED;
    map->bytes = static_cast<const uint8_t*>(p);
    map->length = size_t(info.size);
    return PLAT_MAPPED;
}

void plat_unmap(plat_map* map)
{
    if (map->bytes) {
#if defined(_WIN32)
        UnmapViewOfFile(map->bytes);
#else
        munmap(const_cast<uint8_t*>(map->bytes), map->length);
#endif
    }
    *map = plat_map{};
}

// Unpacking

#if defined(_WIN32)
// Windows has no calls relative to an open folder, so a folder handle is an index into the
// paths of the folders opened, checked when they were opened.
enum { FIRST_DIR_HANDLE = 1 << 20 };

static std::vector<std::string> open_dirs;

static bool is_dir_handle(int at)
{
    return at >= FIRST_DIR_HANDLE && size_t(at - FIRST_DIR_HANDLE) < open_dirs.size();
}

static std::string path_at(int at, const char* name)
{
    if (at == PLAT_CWD || !is_dir_handle(at)) return name;
    return open_dirs[size_t(at - FIRST_DIR_HANDLE)] + "\\" + name;
}

// The entry at path as its folder lists it, links not followed; false when there is none.
static bool find_entry(const std::string& path, DWORD* attributes)
{
    WIN32_FIND_DATAA found;
    HANDLE find =
        FindFirstFileExA(path.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return false;
    FindClose(find);
    *attributes = found.dwFileAttributes;
    return true;
}
#else
static int at_of(int at)
{
    return at == PLAT_CWD ? AT_FDCWD : at;
}
#endif

int plat_close(int fd)
{
#if defined(_WIN32)
    if (is_dir_handle(fd)) {
        open_dirs[size_t(fd - FIRST_DIR_HANDLE)].clear();
        while (!open_dirs.empty() && open_dirs.back().empty())
            open_dirs.pop_back();
        return 0;
    }
    return _close(fd);
#else
    return close(fd);
#endif
}

int plat_make_dir(int at, const char* name)
{
#if defined(_WIN32)
    std::string path = path_at(at, name);
    if (CreateDirectoryA(path.c_str(), nullptr)) return 0;
    DWORD err = GetLastError(), attributes;
    // Something there already, a link leading nowhere included: opening it tells what it is.
    if (err == ERROR_ALREADY_EXISTS || find_entry(path, &attributes)) return 0;
    errno = errno_of(err);
    return -1;
#else
    return mkdirat(at_of(at), name, 0777) == 0 || errno == EEXIST ? 0 : -1;
#endif
}

int plat_open_dir(int at, const char* name, bool follow)
{
#if defined(_WIN32)
    std::string path = path_at(at, name);
    DWORD attributes = GetFileAttributesA(path.c_str());
    // The entry itself, as its folder lists it: a link that leads nowhere is still a link.
    if (!follow && !find_entry(path, &attributes)) return fail_with_last_error();
    if (attributes == INVALID_FILE_ATTRIBUTES) return fail_with_last_error();
    // A reparse point (a link or a junction) is not followed unless asked for.
    if (!follow && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        errno = ELOOP;
        return -1;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = ENOTDIR;
        return -1;
    }
    size_t slot = 0;
    while (slot < open_dirs.size() && !open_dirs[slot].empty())
        ++slot;
    if (slot == open_dirs.size()) open_dirs.emplace_back();
    open_dirs[slot] = path;
    return FIRST_DIR_HANDLE + int(slot);
#else
    return openat(at_of(at), name, O_RDONLY | O_DIRECTORY | (follow ? 0 : O_NOFOLLOW) | O_CLOEXEC);
#endif
}

int plat_create_new(int at, const char* name)
{
#if defined(_WIN32)
    // CREATE_NEW fails on anything at the name, a link included: nothing is written through.
    HANDLE h = CreateFileA(path_at(at, name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail_with_last_error();
    return fd_of(h, _O_WRONLY);
#else
    return openat(at_of(at), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
#endif
}

void plat_remove(int at, const char* name)
{
#if defined(_WIN32)
    DeleteFileA(path_at(at, name).c_str());
#else
    unlinkat(at_of(at), name, 0);
#endif
}
