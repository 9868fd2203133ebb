// qelpack's operating-system calls, for POSIX systems.
#include "qel_platform.h"
#include "qel.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// The reader's status query by open file handle is the system's own.
int qel_fstat(int handle, struct stat* status)
{
    return fstat(handle, status);
}

bool operator==(const plat_id& a, const plat_id& b)
{
    return a.dev == b.dev && a.ino == b.ino;
}

// The new output's path, for the interrupt handler; empty when there is none. It changes only
// while the signals are blocked.
static char pending_temp[4096];

static void remove_pending(int sig)
{
    if (pending_temp[0]) unlink(pending_temp);
    raise(sig); // the handler was reset on entry: the signal now ends the process as usual
}

static void block_signals(bool block, sigset_t* saved)
{
    if (!block) {
        sigprocmask(SIG_SETMASK, saved, nullptr);
        return;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, saved);
}

void plat_start()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null = open("/dev/null", O_RDWR); // the lowest free descriptor: this one
        if (null > fd) {
            dup2(null, fd);
            close(null);
        }
    }
    signal(SIGXFSZ, SIG_IGN);
    for (int sig : {SIGINT, SIGTERM}) {
        struct sigaction old;
        // A signal the caller ignores (a background job's SIGINT) stays ignored.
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

int plat_open_file(const char* path, uint64_t* size, bool* has_holes)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    *size = uint64_t(st.st_size);
    *has_holes = uint64_t(st.st_blocks) * 512 < *size; // fewer blocks than bytes: look for holes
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

int plat_map_file(const char* name, plat_map* map)
{
    *map = plat_map{};
    // Non-blocking, so that a FIFO is refused instead of waited for.
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        printf("'%s' cannot be opened: %s\n", name, strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        printf("'%s' is not a regular file\n", name);
        close(fd);
        return -1;
    }
    if (st.st_size > 0) {
        void* p = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            printf("'%s' cannot be read: %s\n", name, strerror(errno));
            close(fd);
            return -1;
        }
        map->bytes = static_cast<const uint8_t*>(p);
        map->length = size_t(st.st_size);
    }
    close(fd);
    return 0;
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
