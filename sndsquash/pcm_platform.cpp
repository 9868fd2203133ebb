// sndsquash's calls into the operating system: one branch for Windows, one for POSIX systems.
#include "pcm_platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>

const char pcm_path_seps[] = "/\\";

// The hidden file the console handler must remove; set and cleared under the lock, which the
// handler, on a thread of its own, takes too.
static std::string temp_name;
static CRITICAL_SECTION temp_lock;

static BOOL WINAPI remove_temp_and_end(DWORD)
{
    EnterCriticalSection(&temp_lock);
    if (!temp_name.empty()) DeleteFileA(temp_name.c_str()); // gone once the process closes it
    temp_name.clear();
    LeaveCriticalSection(&temp_lock);
    return FALSE; // the default handler ends the process
}

void pcm_platform_init()
{
    // Every byte as written: no "\n" becomes "\r\n".
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // The C library here buffers a line-buffered stream whole; unbuffered, a log or a pipe sees
    // each line as it happens.
    setvbuf(stdout, nullptr, _IONBF, 0);
    InitializeCriticalSection(&temp_lock);
    SetConsoleCtrlHandler(remove_temp_and_end, TRUE);
}

void pcm_hint_large(void* block, size_t bytes)
{
    (void)block; // large pages need a privilege ordinary users lack
    (void)bytes;
}

static HANDLE handle_of(int fd)
{
    return HANDLE(_get_osfhandle(fd));
}

static bool id_of(HANDLE h, pcm_file_id* id)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return false;
    id->dev = info.dwVolumeSerialNumber;
    id->ino = uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    return true;
}

int pcm_open_input(const char* name, int64_t* size, pcm_file_id* id)
{
    HANDLE h =
        CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    LARGE_INTEGER length;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &length) || !id_of(h, id)) {
        CloseHandle(h);
        return -1;
    }
    int fd = _open_osfhandle(intptr_t(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return -1;
    }
    *size = int64_t(length.QuadPart);
    return fd;
}

bool pcm_same_file(const char* name, const pcm_file_id& id)
{
    HANDLE h = CreateFileA(name, FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    pcm_file_id other;
    bool same = id_of(h, &other) && other.dev == id.dev && other.ino == id.ino;
    CloseHandle(h);
    return same;
}

int64_t pcm_read(int fd, uint8_t* buf, size_t size)
{
    HANDLE h = handle_of(fd);
    size_t done = 0;
    while (done < size) {
        DWORD want = size - done < 0x40000000 ? DWORD(size - done) : 0x40000000, got = 0;
        if (!ReadFile(h, buf + done, want, &got, nullptr)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            errno = EIO;
            return -1;
        }
        if (got == 0) break;
        done += got;
    }
    return int64_t(done);
}

bool pcm_rewind(int fd)
{
    return _lseeki64(fd, 0, SEEK_SET) == 0;
}

void pcm_close(int fd)
{
    if (fd >= 0) _close(fd);
}

bool pcm_output_allowed(const char* name)
{
    DWORD attributes = GetFileAttributesA(name);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD err = GetLastError();
        return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return true; // replaced, not written through
    // A read-only file could not be replaced by the rename.
    return !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
}

int pcm_temp_create(const std::string& name, std::string* temp)
{
    // ".NAME.XXXXXX" beside NAME, the name cut so that the whole stays within 255 bytes.
    size_t slash = name.find_last_of(pcm_path_seps);
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    std::string stem = "." + name.substr(base, 247) + ".";
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint32_t x = uint32_t(GetCurrentProcessId()) * 2654435761u ^ uint32_t(time(nullptr));
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = name.substr(0, base) + stem;
        for (int i = 0; i < 6; ++i) {
            x = x * 1664525u + 1013904223u;
            candidate += letters[(x >> 16) % 62];
        }
        // Hidden, as a dot hides it elsewhere; shared for deletion, so that the console
        // handler can remove it while it is open.
        EnterCriticalSection(&temp_lock);
        HANDLE h =
            CreateFileA(candidate.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
        DWORD err = GetLastError();
        if (h != INVALID_HANDLE_VALUE) temp_name = candidate;
        LeaveCriticalSection(&temp_lock);
        if (h != INVALID_HANDLE_VALUE) {
            int fd = _open_osfhandle(intptr_t(h), _O_WRONLY | _O_BINARY);
            if (fd < 0) {
                CloseHandle(h);
                pcm_temp_discard(-1, candidate);
                return -1;
            }
            *temp = candidate;
            return fd;
        }
        if (err != ERROR_FILE_EXISTS) return -1;
    }
    return -1;
}

bool pcm_write(int fd, const uint8_t* buf, size_t size)
{
    HANDLE h = handle_of(fd);
    size_t done = 0;
    while (done < size) {
        DWORD want = size - done < 0x40000000 ? DWORD(size - done) : 0x40000000, put = 0;
        if (!WriteFile(h, buf + done, want, &put, nullptr) || put == 0) {
            errno = GetLastError() == ERROR_DISK_FULL ? ENOSPC : EIO;
            return false;
        }
        done += put;
    }
    return true;
}

// Removes or renames the armed file under the lock, so that the handler never acts on a name
// that is gone or taken over. A file in use or read-only at the name fails the rename and
// stays as it was.
static bool settle_temp(const std::string& temp, const std::string* name)
{
    EnterCriticalSection(&temp_lock);
    // The rename keeps the attributes: the output must not stay hidden.
    if (name) SetFileAttributesA(temp.c_str(), FILE_ATTRIBUTE_NORMAL);
    bool ok = name && MoveFileExA(temp.c_str(), name->c_str(),
                                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    int err = errno;
    if (name && !ok) {
        DWORD why = GetLastError();
        err = why == ERROR_ACCESS_DENIED || why == ERROR_SHARING_VIOLATION ? EACCES : EIO;
    }
    if (!ok) DeleteFileA(temp.c_str());
    temp_name.clear();
    LeaveCriticalSection(&temp_lock);
    errno = err;
    return ok;
}

bool pcm_temp_commit(int fd, const std::string& temp, const std::string& name)
{
    bool closed = _close(fd) == 0;
    return settle_temp(temp, closed ? &name : nullptr);
}

void pcm_temp_discard(int fd, const std::string& temp)
{
    if (fd >= 0) _close(fd);
    settle_temp(temp, nullptr);
}

bool pcm_stderr_is_terminal()
{
    return _isatty(2) != 0;
}

double pcm_seconds()
{
    return double(GetTickCount64()) / 1000;
}

#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

const char pcm_path_seps[] = "/";

// The hidden file an interrupting signal must remove: set and cleared with the signals
// blocked, read by the handler alone.
static std::string temp_name;
static const char* volatile temp_armed = nullptr;

static void remove_temp_and_end(int sig)
{
    const char* path = temp_armed;
    if (path) unlink(path);
    // The handler was reset on entry: the signal, raised again, ends the process as it would
    // have without one.
    raise(sig);
}

// The signals that end a run by default: each removes the hidden file first. SIGPIPE too, so
// that a reader of standard output that quits early leaves nothing behind.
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

void pcm_platform_init()
{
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
        act.sa_handler = remove_temp_and_end;
        sigemptyset(&act.sa_mask);
        act.sa_flags = SA_RESETHAND;
        sigaction(sig, &act, nullptr);
    }
    signal(SIGXFSZ, SIG_IGN);
}

void pcm_hint_large(void* block, size_t bytes)
{
#if defined(MADV_HUGEPAGE)
    // Only whole 2 MiB stretches inside the block, so the advice never reaches another block;
    // given before the first write, each stretch then costs one fault instead of 512.
    const uintptr_t huge = uintptr_t(2) << 20;
    uintptr_t from = (uintptr_t(block) + huge - 1) / huge * huge;
    uintptr_t to = (uintptr_t(block) + bytes) / huge * huge;
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
    (void)block; // small pages, one fault each
    (void)bytes;
#endif
}

int pcm_open_input(const char* name, int64_t* size, pcm_file_id* id)
{
    // Non-blocking, so that a FIFO cannot stall the run before it is refused.
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    *size = int64_t(st.st_size);
    id->dev = uint64_t(st.st_dev);
    id->ino = uint64_t(st.st_ino);
    return fd;
}

bool pcm_same_file(const char* name, const pcm_file_id& id)
{
    struct stat st;
    return stat(name, &st) == 0 && uint64_t(st.st_dev) == id.dev && uint64_t(st.st_ino) == id.ino;
}

int64_t pcm_read(int fd, uint8_t* buf, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, buf + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += size_t(n);
    }
    return int64_t(done);
}

bool pcm_rewind(int fd)
{
    return lseek(fd, 0, SEEK_SET) == 0;
}

void pcm_close(int fd)
{
    if (fd >= 0) close(fd);
}

bool pcm_output_allowed(const char* name)
{
    struct stat st;
    if (lstat(name, &st) != 0) return errno == ENOENT;
    if (S_ISLNK(st.st_mode)) return true;
    return S_ISREG(st.st_mode) && access(name, W_OK) == 0;
}

int pcm_temp_create(const std::string& name, std::string* temp)
{
    // ".NAME.XXXXXX" beside NAME, the name cut so that the whole stays within 255 bytes.
    size_t slash = name.find_last_of(pcm_path_seps);
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    std::string stem = "." + name.substr(base, 247) + ".";
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint32_t x = uint32_t(getpid()) * 2654435761u ^ uint32_t(time(nullptr));
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = name.substr(0, base) + stem;
        for (int i = 0; i < 6; ++i) {
            x = x * 1664525u + 1013904223u;
            candidate += letters[(x >> 16) % 62];
        }
        sigset_t saved;
        block_signals(true, &saved);
        int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            temp_name = candidate;
            temp_armed = temp_name.c_str();
        }
        block_signals(false, &saved);
        if (fd >= 0) {
            struct stat st;
            if (lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                fchmod(fd, st.st_mode & 0777); // best effort: the bytes matter more
            *temp = candidate;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

bool pcm_write(int fd, const uint8_t* buf, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, buf + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO; // nothing written and no reason given
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Removes or renames the armed file with the signals held off, so that the handler never
// acts on a name that is gone or taken over.
static bool settle_temp(const std::string& temp, const std::string* name)
{
    sigset_t saved;
    block_signals(true, &saved);
    bool ok = name && rename(temp.c_str(), name->c_str()) == 0;
    int err = errno; // the caller tells why the rename, or what came before it, failed
    if (!ok) unlink(temp.c_str());
    temp_armed = nullptr;
    temp_name.clear();
    block_signals(false, &saved);
    errno = err;
    return ok;
}

bool pcm_temp_commit(int fd, const std::string& temp, const std::string& name)
{
    bool closed = close(fd) == 0; // a delayed write error shows here
    return settle_temp(temp, closed ? &name : nullptr);
}

void pcm_temp_discard(int fd, const std::string& temp)
{
    close(fd);
    settle_temp(temp, nullptr);
}

bool pcm_stderr_is_terminal()
{
    return isatty(STDERR_FILENO) == 1;
}

double pcm_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}
#endif
