// qelpack -l, -t and -e: list, test and unpack an image file.
#include "qel.h"

#include <cerrno>
#include <cstring>
#include <string>

// Names come from the image: control bytes are shown as \xNN so that they cannot drive the
// terminal. Bytes from 0x80 up stay as they are, being parts of multibyte names.
static std::string shown(const char* text)
{
    std::string s;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p < 0x20 || *p == 0x7F) {
            char esc[5];
            snprintf(esc, sizeof esc, "\\x%02X", *p);
            s += esc;
        } else {
            s += char(*p);
        }
    }
    return s;
}

static const char* dir_name(const uint8_t* h)
{
    return reinterpret_cast<const char*>(h + QEL_OFF_DIR_NAME);
}

static const char* file_name(const uint8_t* h)
{
    return reinterpret_cast<const char*>(h + QEL_OFF_FILE_NAME);
}

// A damage as the reader library reports it: "entry N at OFFSET: reason".
static void say_damage(const qel_report* r)
{
    if (r->damage == QEL_DAMAGE_EMPTY)
        qel_say("%s\n", r->reason);
    else
        qel_say("entry %d at %08zX: %s\n", r->entry, size_t(r->offset), r->reason);
}

int qel_index_image(const uint8_t* image, size_t length)
{
    qel.reader.image = image;
    int rc = qel_image_index(&qel.reader.index, image, length);
    if (rc < 0) say_damage(qel_image_damage(&qel.reader.index));
    return rc;
}

void qel_list()
{
    const qel_image* index = &qel.reader.index;
    int count = qel_image_count(index);
    qel_say("%5s  %8s  %10s  %8s  %s\n", "index", "offset", "size", "hash", "path");
    unsigned long long total = 0;
    for (int i = 0; i < count; ++i) {
        const uint8_t* h = qel_image_entry(index, i);
        uint32_t size = qel_get32(h + QEL_OFF_DATA_SIZE);
        total += size;
        std::string path = std::string(dir_name(h)) + "/" + file_name(h);
        qel_say("%5d  %08zX  %10u  %08X  %s\n", i, size_t(h - qel.reader.image), size,
                qel_get32(h + QEL_OFF_HASH), shown(path.c_str()).c_str());
    }
    qel_say("%d %s, %llu bytes of data\n", count, count == 1 ? "entry" : "entries", total);
}

// Test (-t): the library walks the whole chain, past the reader's 1023 entries, and names
// every way the bytes differ from what the writer makes.

static void say_problem(void*, const qel_report* problem)
{
    say_damage(problem);
}

int qel_test(const uint8_t* image, size_t length)
{
    int entries = 0;
    int count = qel_image_check(image, length, say_problem, nullptr, &entries);
    if (count == 0) {
        if (!qel.options.quiet)
            qel_say("sound: %d %s\n", entries, entries == 1 ? "entry" : "entries");
        return 0;
    }
    qel_say("damaged: %d %s\n", count, count == 1 ? "problem" : "problems");
    return -1;
}

// Unpack (-e)

// A name that could leave the directory it is written into, or name that directory itself.
static bool safe_name(const char* name)
{
    return name[0] && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && !strpbrk(name, "/\\") &&
           plat_name_ok(name);
}

// Made new, never through a link: an existing file, directory or link of that name is left
// alone.
static int
write_new(int at, const char* name, const uint8_t* data, uint32_t size, const char* where)
{
    int fd = plat_create_new(at, name);
    if (fd < 0) {
        if (errno == EEXIST)
            qel_say("'%s' refused: already exists\n", where);
        else
            qel_say("'%s' not written: %s\n", where, strerror(errno));
        return -1;
    }
    int err = plat_write(fd, data, size, -1) != 0 ? errno : 0;
    if (plat_close(fd) != 0 && err == 0) err = errno;
    if (err) {
        plat_remove(at, name); // ours: it was made new
        qel_say("'%s' not written: %s\n", where, strerror(err));
        return -1;
    }
    if (!qel.options.quiet) qel_say("'%s' written\n", where);
    return 0;
}

static int unpack_entry(int dir_fd, const uint8_t* h)
{
    const char* dir = dir_name(h);
    const char* name = file_name(h);
    std::string where = shown(dir[0] ? (std::string(dir) + "/" + name).c_str() : name);
    if (!safe_name(name)) {
        qel_say("'%s' refused: unsafe file name\n", where.c_str());
        return -1;
    }
    if (dir[0] && !safe_name(dir)) {
        qel_say("'%s' refused: unsafe directory name\n", where.c_str());
        return -1;
    }
    const uint8_t* data = h + QEL_HEADER_SIZE;
    uint32_t size = qel_get32(h + QEL_OFF_DATA_SIZE);
    if (!dir[0]) return write_new(dir_fd, name, data, size, where.c_str());

    if (plat_make_dir(dir_fd, dir) != 0) {
        qel_say("'%s' not written: %s\n", where.c_str(), strerror(errno));
        return -1;
    }
    // A link named like the label must not carry the file elsewhere.
    int sub = plat_open_dir(dir_fd, dir);
    if (sub < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            qel_say("'%s' refused: '%s' is a link or not a directory\n", where.c_str(),
                    shown(dir).c_str());
        else
            qel_say("'%s' not written: %s\n", where.c_str(), strerror(errno));
        return -1;
    }
    int rc = write_new(sub, name, data, size, where.c_str());
    plat_close(sub);
    return rc;
}

int qel_unpack(int dir_fd)
{
    const qel_image* index = &qel.reader.index;
    int count = qel_image_count(index), written = 0;
    uint64_t bytes = 0, total = 0;
    for (int i = 0; i < count; ++i)
        total += qel_get32(qel_image_entry(index, i) + QEL_OFF_DATA_SIZE);
    for (int i = 0; i < count; ++i) {
        const uint8_t* h = qel_image_entry(index, i);
        if (unpack_entry(dir_fd, h) == 0) ++written;
        bytes += qel_get32(h + QEL_OFF_DATA_SIZE);
        qel_progress(uint64_t(i) + 1, bytes, total);
    }
    qel_progress_end();
    if (!qel.options.quiet)
        qel_say("%d of %d %s written\n", written, count, count == 1 ? "entry" : "entries");
    return written == count ? 0 : -1;
}

// Where -e unpacks: the current folder, or the one -C names, made with its parents when
// missing. A link named by the user is followed. -1 after the message.
static int open_target()
{
    const char* dir = qel.options.directory;
    if (!dir) return PLAT_CWD;
    std::string path = dir;
    for (size_t at = path.find_first_of(plat_seps, 1); at != std::string::npos;
         at = path.find_first_of(plat_seps, at + 1))
        plat_make_dir(PLAT_CWD, path.substr(0, at).c_str());
    int fd = -1;
    if (plat_make_dir(PLAT_CWD, dir) != 0 || (fd = plat_open_dir(PLAT_CWD, dir, true)) < 0) {
        fprintf(stderr, "qelpack: '%s': cannot unpack there: %s\n", dir, strerror(errno));
        return -1;
    }
    return fd;
}

int qel_tool(int tool, const char* image_name)
{
    // Mapped, not read: only the pages a tool touches are read, whatever the image's size.
    plat_map map;
    switch (plat_map_file(image_name, &map)) {
    case PLAT_MAPPED:
        break;
    case PLAT_MAP_NOT_OPENED:
        printf("'%s' cannot be opened: %s\n", image_name, strerror(errno));
        return -1;
    case PLAT_MAP_NOT_REGULAR:
        printf("'%s' is not a regular file\n", image_name);
        return -1;
    case PLAT_MAP_FAILED:
        printf("'%s' cannot be read: %s\n", image_name, strerror(errno));
        return -1;
    }
    const uint8_t* image = map.bytes;
    size_t length = map.length;
    int rc = 0;
    if (tool == 't') {
        rc = qel_test(image, length);
    } else {
        if (qel_index_image(image, length) < 0) rc = -1;
        int count = qel_image_count(&qel.reader.index);
        const uint8_t* last = qel_image_entry(&qel.reader.index, count - 1);
        if (count == QEL_MAX_ENTRIES && qel_get32(last + QEL_OFF_NEXT) != 0) {
            qel_say("entries after the 1023rd are not read\n");
            rc = -1;
        }
        if (tool == 'l') {
            qel_list();
        } else {
            int dir = open_target();
            if (dir == -1 || qel_unpack(dir) != 0) rc = -1;
            if (dir >= 0) plat_close(dir);
        }
    }
    // The index points into the mapping undone here.
    qel.reader = qel_reader{};
    plat_unmap(&map);
    return rc;
}
