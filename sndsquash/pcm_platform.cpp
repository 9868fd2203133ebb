// sndsquash's calls into the operating system. Each function holds the #if around its system
// calls alone; what is not about the system is written once, outside it.
#include "pcm_platform.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#if defined(_WIN32)
const char plat_sep = '\\';
const char plat_seps[] = "/\\";
const bool plat_names_fold_case = true;
#else
const char plat_sep = '/';
const char plat_seps[] = "/";
const bool plat_names_fold_case = false;
#endif

#if defined(_WIN32)
static HANDLE handle_of(int fd)
{
    return HANDLE(_get_osfhandle(fd));
}

// errno for the call that just failed; -1.
static int fail_with_last_error()
{
    DWORD e = GetLastError();
    errno = e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS        ? EEXIST
            : e == ERROR_DISK_FULL || e == ERROR_HANDLE_DISK_FULL      ? ENOSPC
            : e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION ? EACCES
            : e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND   ? ENOENT
                                                                       : EIO;
    return -1;
}

// A descriptor for the handle, which it then owns; -1 (the handle closed) when none is free.
static int fd_of(HANDLE h, int flags)
{
    int fd = _open_osfhandle(intptr_t(h), flags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
    }
    return fd;
}

static int id_of(HANDLE h, plat_id* id)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return fail_with_last_error();
    id->dev = info.dwVolumeSerialNumber;
    id->ino = uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    return 0;
}

#else
// The signals that end a run by default: each removes the armed files first. SIGPIPE too, so
// that a reader of standard output that quits early leaves nothing behind.
static const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
#endif

// The hidden files an interrupt must remove, one slot for each output being written at once (a
// batch writes one per conversion). A slot is taken, changed and read under its own spin lock,
// by plain atomics, which a signal handler may use; a thread holds a slot's lock only with the
// interrupts held off on that thread, so the handler, on whichever thread it runs, never waits
// for its own thread. The handler keeps every lock it takes: the process ends with it.
enum { SLOTS = 64 };

struct armed_slot {
    std::atomic<int> locked{0};
    char* path = nullptr; // owned; null when the slot is free
};

static armed_slot slots[SLOTS];

static bool try_lock_slot(armed_slot* slot)
{
    return slot->locked.exchange(1, std::memory_order_acquire) == 0;
}

// A thread that holds a slot may be descheduled in the middle of a system call: outside the
// handler, the waiter gives way rather than spin through its time slice.
static void lock_slot(armed_slot* slot, bool in_handler = false)
{
    for (int tries = 1; !try_lock_slot(slot); ++tries)
        if (!in_handler && tries % 64 == 0) std::this_thread::yield();
}

static void unlock_slot(armed_slot* slot)
{
    slot->locked.store(0, std::memory_order_release);
}

// The ending signals held off on this thread, or let through again as they were.
struct held {
#if !defined(_WIN32)
    sigset_t before;
#endif
};

static void hold_interrupts(held* h)
{
#if defined(_WIN32)
    (void)h; // the console handler runs on a thread of its own, never on this one
#else
    sigset_t set;
    sigemptyset(&set);
    for (int sig : ending_signals)
        sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &h->before);
#endif
}

static void let_interrupts_through(const held* h)
{
#if defined(_WIN32)
    (void)h;
#else
    pthread_sigmask(SIG_SETMASK, &h->before, nullptr);
#endif
}

static void remove_file(const char* path)
{
#if defined(_WIN32)
    DeleteFileA(path); // gone once the last handle to it is closed
#else
    unlink(path);
#endif
}

// With interrupts held off: a free slot, locked, or -1 when every slot is taken. A slot locked
// by another thread is in use, and passed by without waiting.
static int take_slot()
{
    for (int k = 0; k < SLOTS; ++k) {
        if (!try_lock_slot(&slots[k])) continue;
        if (!slots[k].path) return k;
        unlock_slot(&slots[k]);
    }
    return -1;
}

// Removes every armed file; the locks stay taken, so that no slot changes until the end.
static void remove_armed()
{
    for (armed_slot& slot : slots) {
        lock_slot(&slot, true);
        if (slot.path) remove_file(slot.path);
    }
}

#if defined(_WIN32)
static BOOL WINAPI remove_armed_and_end(DWORD)
{
    remove_armed();
    return FALSE; // the default handler ends the process
}
#else
static void remove_armed_and_end(int sig)
{
    remove_armed();
    // The handler was reset on entry: the signal, raised again, ends the process as it would
    // have without one.
    raise(sig);
}
#endif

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
    SetConsoleCtrlHandler(remove_armed_and_end, TRUE);
#else
    setvbuf(stdout, nullptr, _IOLBF, 0); // a log or a pipe sees each line as it happens
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
    for (int sig : ending_signals) {
        struct sigaction old;
        // A signal the caller ignores (a background job's SIGINT) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction act = {};
        act.sa_handler = remove_armed_and_end;
        sigemptyset(&act.sa_mask);
        act.sa_flags = SA_RESETHAND;
        sigaction(sig, &act, nullptr);
    }
    signal(SIGXFSZ, SIG_IGN);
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

bool operator==(const plat_id& a, const plat_id& b)
{
    return a.dev == b.dev && a.ino == b.ino;
}

int plat_open_file(const char* path, plat_file_info* info)
{
    *info = plat_file_info{};
#if defined(_WIN32)
    HANDLE h =
        CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail_with_last_error();
    LARGE_INTEGER length;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &length) ||
        id_of(h, &info->id) != 0) {
        CloseHandle(h);
        errno = EINVAL;
        return -1;
    }
    info->size = uint64_t(length.QuadPart);
    return fd_of(h, _O_RDONLY);
#else
    // Non-blocking, so that a FIFO cannot stall the run before it is refused.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    int got = fstat(fd, &st);
    if (got != 0 || !S_ISREG(st.st_mode)) {
        bool folder = got == 0 && S_ISDIR(st.st_mode);
        close(fd);
        errno = folder ? EISDIR : EINVAL; // a batch's summary tells why
        return -1;
    }
    info->size = uint64_t(st.st_size);
    info->has_holes = uint64_t(st.st_blocks) * 512 < info->size;
    info->id.dev = uint64_t(st.st_dev);
    info->id.ino = uint64_t(st.st_ino);
    return fd;
#endif
}

#if defined(_WIN32)
// What places a transfer at off, or null for the current position (off < 0).
static OVERLAPPED* place(OVERLAPPED* at, int64_t off)
{
    *at = OVERLAPPED{};
    at->Offset = DWORD(uint64_t(off));
    at->OffsetHigh = DWORD(uint64_t(off) >> 32);
    return off >= 0 ? at : nullptr;
}

// As many bytes as one call takes.
static DWORD one_call(size_t len)
{
    return len < 0x40000000 ? DWORD(len) : 0x40000000;
}
#endif

// One read or write of up to len bytes at off (negative: at the current position): the count
// done, 0 only at the end of the file, or -1 with errno set. Interrupted calls are made again.
static long long read_some(int fd, void* buf, size_t len, int64_t off)
{
#if defined(_WIN32)
    OVERLAPPED at;
    DWORD got = 0;
    if (ReadFile(handle_of(fd), buf, one_call(len), &got, place(&at, off))) return got;
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : fail_with_last_error();
#else
    for (;;) {
        ssize_t n = off < 0 ? read(fd, buf, len) : pread(fd, buf, len, off_t(off));
        if (n >= 0 || errno != EINTR) return n;
    }
#endif
}

static long long write_some(int fd, const void* buf, size_t len, int64_t off)
{
#if defined(_WIN32)
    OVERLAPPED at;
    DWORD put = 0;
    if (WriteFile(handle_of(fd), buf, one_call(len), &put, place(&at, off))) return put;
    return fail_with_last_error();
#else
    for (;;) {
        ssize_t n = off < 0 ? write(fd, buf, len) : pwrite(fd, buf, len, off_t(off));
        if (n >= 0 || errno != EINTR) return n;
    }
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
        if (n == 0) errno = EIO; // nothing written and no reason given
        if (n <= 0) return -1;
        done += size_t(n);
    }
    return 0;
}

int plat_close(int fd)
{
#if defined(_WIN32)
    return _close(fd);
#else
    return close(fd);
#endif
}

int plat_rewind(int fd)
{
#if defined(_WIN32)
    return _lseeki64(fd, 0, SEEK_SET) == 0 ? 0 : -1;
#else
    return lseek(fd, 0, SEEK_SET) == 0 ? 0 : -1;
#endif
}

// The identity of what path leads to, links followed: 0, or -1 with errno set.
static int id_of_path(const char* path, plat_id* id)
{
#if defined(_WIN32)
    HANDLE h = CreateFileA(path, FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail_with_last_error();
    int rc = id_of(h, id);
    CloseHandle(h);
    return rc;
#else
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    id->dev = uint64_t(st.st_dev);
    id->ino = uint64_t(st.st_ino);
    return 0;
#endif
}

bool plat_same_file(const char* path, const plat_id& id)
{
    plat_id other;
    return id_of_path(path, &other) == 0 && other == id;
}

int plat_path_id(const char* path, plat_id* id)
{
    return id_of_path(path, id);
}

// One folder, its parent already there: 0, also when something stands at the name (the caller
// finds out what when it writes there), or -1 with errno set.
static int make_dir(const char* path)
{
#if defined(_WIN32)
    if (CreateDirectoryA(path, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return 0;
    return fail_with_last_error();
#else
    return mkdir(path, 0777) == 0 || errno == EEXIST ? 0 : -1;
#endif
}

int plat_make_dirs(const char* path)
{
    std::string p = path;
    // A parent that cannot be made shows as the folder that cannot, with the parent's reason
    // (not the "no such folder" that follows from it).
    int parent_err = 0;
    for (size_t at = p.find_first_of(plat_seps, 1); at != std::string::npos;
         at = p.find_first_of(plat_seps, at + 1))
        if (make_dir(p.substr(0, at).c_str()) != 0 && parent_err == 0) parent_err = errno;
    if (make_dir(path) != 0) {
        if (parent_err != 0 && errno == ENOENT) errno = parent_err;
        return -1;
    }
#if defined(_WIN32)
    DWORD attributes = GetFileAttributesA(path);
    bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
#else
    struct stat st;
    bool folder = stat(path, &st) == 0 && S_ISDIR(st.st_mode);
#endif
    if (!folder) errno = ENOTDIR;
    return folder ? 0 : -1;
}

// What may stand at the output's name: nothing, a link (replaced, not written through), or a
// regular file the user may write. 0, or -1 with errno set.
static int check_target(const char* name)
{
#if defined(_WIN32)
    DWORD attributes = GetFileAttributesA(name);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD err = GetLastError();
        return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? 0
                                                                          : fail_with_last_error();
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return 0;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        errno = EISDIR;
        return -1;
    }
    if (attributes & FILE_ATTRIBUTE_READONLY) { // the rename could not replace it
        errno = EACCES;
        return -1;
    }
    return 0;
#else
    struct stat st;
    if (lstat(name, &st) != 0) return errno == ENOENT ? 0 : -1;
    if (S_ISLNK(st.st_mode)) return 0;
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EEXIST; // a folder, a FIFO or a device
        return -1;
    }
    return access(name, W_OK);
#endif
}

static uint32_t process_id()
{
#if defined(_WIN32)
    return uint32_t(GetCurrentProcessId());
#else
    return uint32_t(getpid());
#endif
}

// Creates path, which must not exist yet, hidden: its descriptor, or -1 with errno set (EEXIST
// when something is there).
static int create_new(const char* path)
{
#if defined(_WIN32)
    // Hidden, as a dot hides it elsewhere; shared for deletion, so that the console handler can
    // remove it while it is open.
    HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail_with_last_error();
    int fd = fd_of(h, _O_WRONLY);
    if (fd < 0) DeleteFileA(path);
    return fd;
#else
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
}

// A regular file at name hands its permissions on to the new file at fd; best effort, since
// the bytes matter more.
static void hand_on_mode(int fd, const char* name)
{
#if defined(_WIN32)
    (void)fd; // the rename keeps the new file's own attributes
    (void)name;
#else
    struct stat st;
    if (lstat(name, &st) == 0 && S_ISREG(st.st_mode)) fchmod(fd, st.st_mode & 0777);
#endif
}

// Puts from over to, replacing what is there: 0, or -1 with errno set. A file in use or
// read-only at the name fails it and stays as it was.
static int rename_over(const char* from, const char* to)
{
#if defined(_WIN32)
    // The rename keeps the attributes: the output must not stay hidden.
    SetFileAttributesA(from, FILE_ATTRIBUTE_NORMAL);
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    return fail_with_last_error();
#else
    return rename(from, to);
#endif
}

// Renames the armed file over name, or removes it when name is null or the rename fails, under
// its slot's lock, so that the handler never acts on a name that is gone or taken over. 0, or
// -1 with errno set (left as it was when name is null).
static int settle(int slot, const std::string& temp, const std::string* name)
{
    held h;
    hold_interrupts(&h);
    lock_slot(&slots[slot]);
    int rc = name ? rename_over(temp.c_str(), name->c_str()) : -1;
    int err = errno;
    if (rc != 0) remove_file(temp.c_str());
    char* path = slots[slot].path;
    slots[slot].path = nullptr;
    unlock_slot(&slots[slot]);
    let_interrupts_through(&h);
    free(path);
    errno = err;
    return rc;
}

// Creates the hidden file temp and arms a slot with it, under the slot's lock, so that an
// interrupt either finds the file armed or comes before it exists. Its descriptor, or -1 with
// errno set (EMFILE when every slot is taken).
static int create_armed(const std::string& temp, int* slot)
{
    char* copy = static_cast<char*>(malloc(temp.size() + 1));
    if (!copy) {
        errno = ENOMEM;
        return -1;
    }
    memcpy(copy, temp.c_str(), temp.size() + 1);
    held h;
    hold_interrupts(&h);
    int fd = -1, err = EMFILE;
    *slot = take_slot();
    if (*slot >= 0) {
        slots[*slot].path = copy;
        fd = create_new(temp.c_str());
        err = errno;
        if (fd < 0) slots[*slot].path = nullptr;
        unlock_slot(&slots[*slot]);
    }
    let_interrupts_through(&h);
    if (fd < 0) free(copy);
    errno = err;
    return fd;
}

int plat_output_begin(plat_output* o, const char* name)
{
    *o = plat_output{};
    o->name = name;
    if (check_target(name) != 0) return -1;
    // ".NAME.XXXXXX" beside NAME, the name cut so that the whole stays within 255 bytes.
    size_t slash = o->name.find_last_of(plat_seps);
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    std::string prefix = o->name.substr(0, base) + "." + o->name.substr(base, 247) + ".";
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint32_t x = process_id() * 2654435761u ^ uint32_t(time(nullptr));
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = prefix;
        for (int i = 0; i < 6; ++i) {
            x = x * 1664525u + 1013904223u;
            temp += letters[(x >> 16) % 62];
        }
        int slot;
        int fd = create_armed(temp, &slot);
        int err = errno;
        if (fd >= 0) {
            o->fd = fd;
            o->slot = slot;
            o->temp = temp;
            hand_on_mode(fd, name);
            return 0;
        }
        errno = err;
        if (err != EEXIST) return -1;
    }
    return -1;
}

int plat_output_commit(plat_output* o)
{
    bool closed = plat_close(o->fd) == 0; // a delayed write error shows here
    o->fd = -1;
    int rc = settle(o->slot, o->temp, closed ? &o->name : nullptr);
    o->temp.clear();
    o->slot = -1;
    return rc;
}

void plat_output_discard(plat_output* o)
{
    if (o->fd >= 0) plat_close(o->fd);
    o->fd = -1;
    if (!o->temp.empty()) settle(o->slot, o->temp, nullptr);
    o->temp.clear();
    o->slot = -1;
}

double plat_seconds()
{
#if defined(_WIN32)
    return double(GetTickCount64()) / 1000;
#else
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
#endif
}

void plat_hint_large(void* block, size_t bytes)
{
#if defined(MADV_HUGEPAGE)
    // Only whole 2 MiB stretches inside the block, so the advice never reaches another block;
    // given before the first write, each stretch then costs one fault instead of 512.
    const uintptr_t huge = uintptr_t(2) << 20;
    uintptr_t from = (uintptr_t(block) + huge - 1) / huge * huge;
    uintptr_t to = (uintptr_t(block) + bytes) / huge * huge;
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
    (void)block; // small pages, one fault each; large pages on Windows need a privilege
    (void)bytes;
#endif
}
