// qelpack's operating-system calls: one branch for Windows, one for POSIX systems.
#include "qel_platform.h"
#include "qel.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

// The reader's status query by open file handle is the system's own.
int qel_fstat(int handle, struct stat* status)
{
    return fstat(handle, status);
}

bool operator==(const plat_id& a, const plat_id& b)
{
    return a.dev == b.dev && a.ino == b.ino;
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
        if (!qel_all_zero(buf, want) && plat_write(out, buf, want, int64_t(off + from)) != 0)
            return PLAT_WRITE_FAILED;
        from += want;
    }
    return PLAT_COPIED;
}

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>

const char plat_sep = '\\';
const char plat_seps[] = "/\\";

std::string plat_root_path(const char* path_arg)
{
    // Absolute: a drive letter, or a slash or backslash first; used as given.
    bool absolute =
        path_arg[0] == '/' || path_arg[0] == '\\' || (path_arg[0] && path_arg[1] == ':');
    return absolute ? path_arg : std::string(".\\") + path_arg;
}

// What Windows would read as something else than a plain file name: a device, a stream, a
// name its path parsing trims or splits.
bool plat_name_ok(const char* name)
{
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
}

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

// The new output's path, for the console handler; empty when there is none.
static char pending_temp[4096];

static BOOL WINAPI remove_pending(DWORD)
{
    if (pending_temp[0]) DeleteFileA(pending_temp); // gone once the process closes it
    return FALSE;                                   // the default handler ends the process
}

void plat_start()
{
    // Every byte as written: no "\n" becomes "\r\n".
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // The C library here buffers a line-buffered stream whole; unbuffered, a log or a pipe sees
    // each line as it happens.
    setvbuf(stdout, nullptr, _IONBF, 0);
    SetConsoleCtrlHandler(remove_pending, TRUE);
}

bool plat_is_terminal(int fd)
{
    return _isatty(fd) != 0;
}

// A handle for the status of anything, folders included, links followed.
static HANDLE open_for_status(const char* path)
{
    return CreateFileA(path, FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

static int id_of_path(const char* path, plat_id* id)
{
    HANDLE h = open_for_status(path);
    if (h == INVALID_HANDLE_VALUE) return fail_with_last_error();
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (!ok) return fail_with_last_error();
    id->dev = info.dwVolumeSerialNumber;
    id->ino = uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    return 0;
}

static plat_type type_of(DWORD attributes)
{
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return PLAT_LINK;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return PLAT_DIR;
    return PLAT_FILE;
}

int plat_list(const char* dir_path, std::vector<plat_item>& items, plat_id* id)
{
    WIN32_FIND_DATAA found;
    std::string pattern = std::string(dir_path) + "\\*";
    HANDLE find = FindFirstFileExA(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                   nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        // An empty folder still lists "." and "..": none at all means it cannot be listed.
        return fail_with_last_error();
    }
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
    return 0;
}

int plat_stat(const char* path, bool follow, plat_type* type, uint64_t* size)
{
    if (!follow) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data))
            return fail_with_last_error();
        *type = type_of(data.dwFileAttributes);
        if (size) *size = uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
        return 0;
    }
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
    if (size) *size = uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    return 0;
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

int plat_open_file(const char* path, plat_file_info* info)
{
    *info = plat_file_info{}; // no holes: the buffered copy skips zeros whatever the file
    HANDLE h =
        CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail_with_last_error();
    BY_HANDLE_FILE_INFORMATION status;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &status)) {
        CloseHandle(h);
        errno = EINVAL;
        return -1;
    }
    info->size = uint64_t(status.nFileSizeHigh) << 32 | status.nFileSizeLow;
    info->id.dev = status.dwVolumeSerialNumber;
    info->id.ino = uint64_t(status.nFileIndexHigh) << 32 | status.nFileIndexLow;
    return fd_of(h, _O_RDONLY);
}

long long plat_read(int fd, void* buf, size_t len, int64_t off)
{
    HANDLE h = handle_of(fd);
    size_t done = 0;
    while (done < len) {
        DWORD want = len - done < 0x40000000 ? DWORD(len - done) : 0x40000000, got = 0;
        OVERLAPPED at = {};
        if (off >= 0) {
            at.Offset = DWORD(uint64_t(off + done));
            at.OffsetHigh = DWORD(uint64_t(off + done) >> 32);
        }
        if (!ReadFile(h, static_cast<char*>(buf) + done, want, &got, off >= 0 ? &at : nullptr)) {
            if (GetLastError() == ERROR_HANDLE_EOF || GetLastError() == ERROR_BROKEN_PIPE) break;
            return fail_with_last_error();
        }
        if (got == 0) break;
        done += got;
    }
    return (long long)done;
}

int plat_write(int fd, const void* buf, size_t len, int64_t off)
{
    HANDLE h = handle_of(fd);
    size_t done = 0;
    while (done < len) {
        DWORD want = len - done < 0x40000000 ? DWORD(len - done) : 0x40000000, put = 0;
        OVERLAPPED at = {};
        if (off >= 0) {
            at.Offset = DWORD(uint64_t(off + done));
            at.OffsetHigh = DWORD(uint64_t(off + done) >> 32);
        }
        if (!WriteFile(h, static_cast<const char*>(buf) + done, want, &put,
                       off >= 0 ? &at : nullptr))
            return fail_with_last_error();
        if (put == 0) {
            errno = EIO;
            return -1;
        }
        done += put;
    }
    return 0;
}

int plat_truncate(int fd, uint64_t size)
{
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = LONGLONG(size);
    if (!SetFileInformationByHandle(handle_of(fd), FileEndOfFileInfo, &end, sizeof end))
        return fail_with_last_error();
    return 0;
}

// Through a buffer always; the new file's size is set at the end, so skipped zeros read back.
plat_copy_result plat_copy(int in, uint64_t size, bool, int out, uint64_t off, bool)
{
    plat_copy_result rc = copy_buffered(in, 0, size, out, off);
    if (rc != PLAT_COPIED) return rc;
    LARGE_INTEGER length;
    if (!GetFileSizeEx(handle_of(in), &length) || uint64_t(length.QuadPart) < size)
        return PLAT_READ_FAILED;
    return PLAT_COPIED;
}

static size_t last_sep(const std::string& name)
{
    return name.find_last_of(plat_seps);
}

int plat_output_begin(plat_output* o, const char* name)
{
    *o = plat_output{};
    o->name = name;
    size_t slash = last_sep(o->name);
    o->base = slash == std::string::npos ? o->name : o->name.substr(slash + 1);
    std::string dir = slash == std::string::npos ? "."
                      : slash == 0               ? o->name.substr(0, 1)
                                                 : o->name.substr(0, slash);

    // A link at the name is replaced, never written through. Refused: a folder, and a file
    // marked read-only, which the rename could not replace.
    DWORD attributes = GetFileAttributesA(name);
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            errno = EISDIR;
            return -1;
        }
        if (attributes & FILE_ATTRIBUTE_READONLY) {
            errno = EACCES;
            return -1;
        }
    }
    if (id_of_path(dir.c_str(), &o->dir) != 0) return -1;

    std::string prefix =
        (slash == std::string::npos ? "" : o->name.substr(0, slash + 1)) + "." + o->base + ".";
    unsigned seed = unsigned(GetCurrentProcessId()) * 2654435761u ^ unsigned(time(nullptr));
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        seed = seed * 1103515245u + 12345u;
        snprintf(suffix, sizeof suffix, "%06X", (seed >> 8) & 0xFFFFFF);
        std::string temp = prefix + suffix;
        if (temp.size() >= sizeof pending_temp) {
            errno = ENAMETOOLONG;
            return -1;
        }
        // Hidden, as a dot hides it elsewhere; shared for deletion, so that the console
        // handler can remove it while it is open.
        HANDLE h = CreateFileA(temp.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            o->fd = fd_of(h, _O_RDWR);
            if (o->fd < 0) return -1;
            o->temp = temp;
            memcpy(pending_temp, temp.c_str(), temp.size() + 1); // ours now: the handler may go
            return 0;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) return fail_with_last_error();
    }
    errno = EEXIST;
    return -1;
}

int plat_output_commit(plat_output* o)
{
    int rc = _close(o->fd);
    o->fd = -1;
    // The rename keeps the attributes: the image must not stay hidden. A file in use at the
    // name makes the rename fail; the old file stays whole.
    if (rc == 0) SetFileAttributesA(o->temp.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (rc == 0 && !MoveFileExA(o->temp.c_str(), o->name.c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        rc = fail_with_last_error();
    if (rc != 0) {
        int err = errno;
        DeleteFileA(o->temp.c_str());
        errno = err;
    }
    pending_temp[0] = 0;
    o->temp.clear();
    return rc;
}

void plat_output_discard(plat_output* o)
{
    if (o->fd >= 0) _close(o->fd);
    o->fd = -1;
    if (!o->temp.empty()) DeleteFileA(o->temp.c_str());
    pending_temp[0] = 0;
    o->temp.clear();
}

plat_map_result plat_map_file(const char* name, plat_map* map)
{
    *map = plat_map{};
    DWORD attributes = GetFileAttributesA(name);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return PLAT_MAP_NOT_REGULAR;
    HANDLE h =
        CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        fail_with_last_error();
        return PLAT_MAP_NOT_OPENED;
    }
    LARGE_INTEGER length;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &length)) {
        CloseHandle(h);
        return PLAT_MAP_NOT_REGULAR;
    }
    if (length.QuadPart > 0) {
        HANDLE mapping = CreateFileMappingA(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
        void* p = mapping ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
        if (!p) {
            fail_with_last_error();
            int err = errno;
            if (mapping) CloseHandle(mapping);
            CloseHandle(h);
            errno = err;
            return PLAT_MAP_FAILED;
        }
        CloseHandle(mapping); // the view keeps it
        map->bytes = static_cast<const uint8_t*>(p);
        map->length = size_t(length.QuadPart);
    }
    CloseHandle(h);
    return PLAT_MAPPED;
}

void plat_unmap(plat_map* map)
{
    if (map->bytes) UnmapViewOfFile(map->bytes);
    *map = plat_map{};
}

// Folder handles for unpacking: Windows has no calls relative to an open folder, so a handle
// is an index into the paths of the folders opened, checked when they were opened.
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

int plat_close(int fd)
{
    if (is_dir_handle(fd)) {
        open_dirs[size_t(fd - FIRST_DIR_HANDLE)].clear();
        while (!open_dirs.empty() && open_dirs.back().empty())
            open_dirs.pop_back();
        return 0;
    }
    return _close(fd);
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

int plat_make_dir(int at, const char* name)
{
    std::string path = path_at(at, name);
    if (CreateDirectoryA(path.c_str(), nullptr)) return 0;
    DWORD err = GetLastError(), attributes;
    // Something there already, a link leading nowhere included: opening it tells what it is.
    if (err == ERROR_ALREADY_EXISTS || find_entry(path, &attributes)) return 0;
    errno = errno_of(err);
    return -1;
}

int plat_open_dir(int at, const char* name, bool follow)
{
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
}

int plat_create_new(int at, const char* name)
{
    // CREATE_NEW fails on anything at the name, a link included: nothing is written through.
    HANDLE h = CreateFileA(path_at(at, name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail_with_last_error();
    return fd_of(h, _O_WRONLY);
}

void plat_remove(int at, const char* name)
{
    DeleteFileA(path_at(at, name).c_str());
}
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

const char plat_sep = '/';
const char plat_seps[] = "/";

std::string plat_root_path(const char* path_arg)
{
    // An absolute path is scanned as given; "./" in front would make it unreachable.
    return path_arg[0] == '/' ? path_arg : std::string("./") + path_arg;
}

bool plat_name_ok(const char*)
{
    return true; // every byte but '/' and NUL is allowed, and those are refused already
}

// The new output's path, for the interrupt handler; empty when there is none. It changes only
// while the signals are blocked.
static char pending_temp[4096];

static void remove_pending(int sig)
{
    if (pending_temp[0]) unlink(pending_temp);
    raise(sig); // the handler was reset on entry: the signal now ends the process as usual
}

// The signals that end a run by default: each removes the new output first. SIGPIPE too, so
// that a reader of standard output that quits early (qelpack DIR | head) leaves nothing behind.
static const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

static void block_signals(bool block, sigset_t* saved)
{
    if (!block) {
        sigprocmask(SIG_SETMASK, saved, nullptr);
        return;
    }
    sigset_t set;
    sigemptyset(&set);
    for (int sig : ending_signals)
        sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, saved);
}

void plat_start()
{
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
}

bool plat_is_terminal(int fd)
{
    return isatty(fd) == 1;
}

static plat_type type_of(mode_t mode)
{
    if (S_ISREG(mode)) return PLAT_FILE;
    if (S_ISDIR(mode)) return PLAT_DIR;
    if (S_ISLNK(mode)) return PLAT_LINK;
    return PLAT_SPECIAL;
}

static plat_id id_of(const struct stat& st)
{
    return {uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

int plat_list(const char* dir_path, std::vector<plat_item>& items, plat_id* id)
{
    DIR* dir = opendir(dir_path);
    if (!dir) return -1;
    struct stat st;
    if (id && fstat(dirfd(dir), &st) == 0) *id = id_of(st);
    while (const dirent* item = readdir(dir)) {
        plat_type type = PLAT_UNKNOWN;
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
            break;
        default:
            type = PLAT_SPECIAL;
            break;
        }
        items.push_back({item->d_name, type});
    }
    closedir(dir);
    return 0;
}

int plat_stat(const char* path, bool follow, plat_type* type, uint64_t* size)
{
    struct stat st;
    if ((follow ? stat(path, &st) : lstat(path, &st)) != 0) return -1;
    *type = type_of(st.st_mode);
    if (size) *size = uint64_t(st.st_size);
    return 0;
}

int plat_open_file(const char* path, plat_file_info* info)
{
    *info = plat_file_info{};
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    info->size = uint64_t(st.st_size);
    info->has_holes = uint64_t(st.st_blocks) * 512 < info->size; // fewer blocks than bytes
    info->id = id_of(st);
    return fd;
}

int plat_close(int fd)
{
    return close(fd);
}

long long plat_read(int fd, void* buf, size_t len, int64_t off)
{
    size_t done = 0;
    while (done < len) {
        char* p = static_cast<char*>(buf) + done;
        ssize_t n = off < 0 ? read(fd, p, len - done) : pread(fd, p, len - done, off + done);
        if (n < 0 && errno == EINTR) continue;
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
        const char* p = static_cast<const char*>(buf) + done;
        ssize_t n = off < 0 ? write(fd, p, len - done) : pwrite(fd, p, len - done, off + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return -1;
        }
        done += size_t(n);
    }
    return 0;
}

int plat_truncate(int fd, uint64_t size)
{
    return ftruncate(fd, off_t(size));
}

static bool is_write_error(int err)
{
    return err == ENOSPC || err == EDQUOT || err == EFBIG || err == EPIPE;
}

// Bytes [from, to) of in, through the kernel; anything it cannot copy goes through a buffer.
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
        if (is_write_error(errno)) return PLAT_WRITE_FAILED;
        break; // not possible between these files, or unclear: the buffer tells which side
    }
#endif
    return copy_buffered(in, from, to, out, off);
}

plat_copy_result
plat_copy(int in, uint64_t size, bool has_holes, int out, uint64_t off, bool buffered)
{
    if (!has_holes)
        return buffered ? copy_buffered(in, 0, size, out, off) : copy_range(in, 0, size, out, off);
    uint64_t pos = 0;
    while (pos < size) {
        // Only the stretches that hold data are copied; a hole stays a hole.
        off_t data = lseek(in, off_t(pos), SEEK_DATA);
        if (data < 0 && errno != ENXIO) data = off_t(pos); // no hole support: all is data
        if (data < 0 || uint64_t(data) >= size) break;     // a hole to the end, or it shrank
        off_t hole = lseek(in, data, SEEK_HOLE);
        uint64_t end = hole < 0 || uint64_t(hole) > size ? size : uint64_t(hole);
        plat_copy_result rc = buffered ? copy_buffered(in, uint64_t(data), end, out, off)
                                       : copy_range(in, uint64_t(data), end, out, off);
        if (rc != PLAT_COPIED) return rc;
        pos = end;
    }
    struct stat st;
    if (fstat(in, &st) != 0 || uint64_t(st.st_size) < size) return PLAT_READ_FAILED;
    return PLAT_COPIED;
}

static std::string dir_part(const std::string& name)
{
    size_t slash = name.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : name.substr(0, slash);
}

int plat_output_begin(plat_output* o, const char* name)
{
    *o = plat_output{};
    o->name = name;
    size_t slash = o->name.rfind('/');
    o->base = slash == std::string::npos ? o->name : o->name.substr(slash + 1);
    std::string dir = dir_part(o->name);

    // A link at the name is replaced, never written through. What is refused: a folder, a
    // file the user may not write, and a FIFO or device, which is no place for a new file.
    struct stat st;
    mode_t keep_mode = 0; // a file replaced hands its permissions on
    if (lstat(name, &st) == 0 && !S_ISLNK(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        if (!S_ISREG(st.st_mode)) {
            errno = EEXIST;
            return -1;
        }
        if (access(name, W_OK) != 0) return -1;
        keep_mode = st.st_mode & 07777;
    }
    if (stat(dir.c_str(), &st) != 0) return -1;
    o->dir = id_of(st);

    std::string prefix =
        (slash == std::string::npos ? "" : o->name.substr(0, slash + 1)) + "." + o->base + ".";
    unsigned seed = unsigned(getpid()) * 2654435761u ^ unsigned(time(nullptr));
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        seed = seed * 1103515245u + 12345u;
        snprintf(suffix, sizeof suffix, "%06X", (seed >> 8) & 0xFFFFFF);
        std::string temp = prefix + suffix;
        if (temp.size() >= sizeof pending_temp) {
            errno = ENAMETOOLONG;
            return -1;
        }
        sigset_t saved;
        block_signals(true, &saved);
        o->fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        int err = errno;
        if (o->fd >= 0) memcpy(pending_temp, temp.c_str(), temp.size() + 1);
        block_signals(false, &saved);
        if (o->fd >= 0) {
            if (keep_mode) fchmod(o->fd, keep_mode);
            o->temp = temp;
            return 0;
        }
        if (err != EEXIST) {
            errno = err;
            return -1;
        }
    }
    return -1;
}

int plat_output_commit(plat_output* o)
{
    sigset_t saved;
    block_signals(true, &saved);
    int rc = close(o->fd);
    o->fd = -1;
    if (rc == 0) rc = rename(o->temp.c_str(), o->name.c_str());
    int err = errno;
    if (rc != 0) unlink(o->temp.c_str());
    pending_temp[0] = 0;
    block_signals(false, &saved);
    o->temp.clear();
    errno = err;
    return rc;
}

void plat_output_discard(plat_output* o)
{
    sigset_t saved;
    block_signals(true, &saved);
    if (o->fd >= 0) close(o->fd);
    o->fd = -1;
    if (!o->temp.empty()) unlink(o->temp.c_str());
    pending_temp[0] = 0;
    block_signals(false, &saved);
    o->temp.clear();
}

plat_map_result plat_map_file(const char* name, plat_map* map)
{
    *map = plat_map{};
    // Non-blocking, so that a FIFO is refused instead of waited for.
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return PLAT_MAP_NOT_OPENED;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return PLAT_MAP_NOT_REGULAR;
    }
    if (st.st_size > 0) {
        void* p = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            int err = errno;
            close(fd);
            errno = err;
            return PLAT_MAP_FAILED;
        }
        map->bytes = static_cast<const uint8_t*>(p);
        map->length = size_t(st.st_size);
    }
    close(fd);
    return PLAT_MAPPED;
}

void plat_unmap(plat_map* map)
{
    if (map->bytes) munmap(const_cast<uint8_t*>(map->bytes), map->length);
    *map = plat_map{};
}

static int at_of(int at)
{
    return at == PLAT_CWD ? AT_FDCWD : at;
}

int plat_make_dir(int at, const char* name)
{
    return mkdirat(at_of(at), name, 0777) == 0 || errno == EEXIST ? 0 : -1;
}

int plat_open_dir(int at, const char* name, bool follow)
{
    return openat(at_of(at), name, O_RDONLY | O_DIRECTORY | (follow ? 0 : O_NOFOLLOW) | O_CLOEXEC);
}

int plat_create_new(int at, const char* name)
{
    return openat(at_of(at), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

void plat_remove(int at, const char* name)
{
    unlinkat(at_of(at), name, 0);
}
#endif
