// Image writer: each file is copied into a new image as it is added, and the image takes the
// place of the old one only when it is complete.
//
// A file is opened, measured, copied (inside the kernel where it can) and closed before the
// next is looked at, so one descriptor and no file contents are held at any time, and the
// bytes packed are the bytes the file had when its size was taken.
#include "qel.h"

#include <cerrno>
#include <cstring>
#include <string>

int qel_open(const char* file_name)
{
    qel_writer& w = qel.writer;
    plat_output_discard(&w.out);
    bool buffered = w.buffered_copy;
    w = qel_writer{};
    w.buffered_copy = buffered;
    if (plat_output_begin(&w.out, file_name) != 0) {
        printf(" fopen err:%s\n", file_name);
        return -1;
    }
    return 0;
}

static uint64_t round16(uint64_t n)
{
    return (n + 15) / 16 * 16;
}

// Writes the header of the next entry, and the fill that the entry before it needs; its data
// follows at the returned offset, or -1 after a failed write.
static int64_t put_header(const uint8_t* h)
{
    qel_writer& w = qel.writer;
    uint64_t head = w.file_count ? round16(w.end) : 0;
    uint8_t block[16 + QEL_HEADER_SIZE] = {};
    size_t fill = size_t(head - w.end);
    memcpy(block + fill, h, QEL_HEADER_SIZE);
    if (plat_write(w.out.fd, block, fill + QEL_HEADER_SIZE, int64_t(w.end)) != 0) return -1;
    return int64_t(head + QEL_HEADER_SIZE);
}

int qel_add(const char* full_path, const char* file_name, const char* dir_label, bool is_file)
{
    qel_writer& w = qel.writer;
    if (w.out.fd < 0 || w.error) return -1;
    if (w.file_count + 1 >= QEL_TABLE_SIZE) {
        qel_left_out(full_path ? full_path : file_name, "more than 1023 files");
        return -1;
    }
    size_t file_len = strlen(file_name), dir_len = strlen(dir_label);
    if (file_len > QEL_NAME_MAX || dir_len > QEL_NAME_MAX) return -1;

    // Only regular files are opened: a FIFO or device is known by its type and left alone.
    plat_file_info file; // an entry of 0 bytes without a path
    int in = -1;
    if (full_path) {
        plat_type type = PLAT_FILE;
        if (!is_file && (plat_stat(full_path, true, &type, nullptr) != 0 || type != PLAT_FILE))
            return -1;
        in = plat_open_file(full_path, &file);
        if (in < 0) {
            qel_left_out(full_path, strerror(errno));
            return -1;
        }
        if (file.size > QEL_MAX_DATA_SIZE) {
            qel_left_out(full_path, "too large for an image entry", true);
            plat_close(in);
            return -1;
        }
        if (w.measured) w.measured(full_path);
    }

    uint8_t h[QEL_HEADER_SIZE] = {};
    qel_put32(h + QEL_OFF_HEAD_MAGIC, QEL_HEAD_MAGIC);
    qel_put32(h + QEL_OFF_HEADER_SIZE, QEL_HEADER_SIZE);
    qel_put32(h + QEL_OFF_DATA_SIZE, uint32_t(file.size));
    // Right unless this turns out to be the last entry, whose next qel_finish clears.
    qel_put32(h + QEL_OFF_NEXT, uint32_t(round16(QEL_HEADER_SIZE + file.size)));
    memcpy(h + QEL_OFF_DIR_NAME, dir_label, dir_len);
    memcpy(h + QEL_OFF_FILE_NAME, file_name, file_len);
    qel_put32(h + QEL_OFF_TAIL_MAGIC, QEL_TAIL_MAGIC);
    std::string path = std::string(dir_label) + "/" + file_name;
    uint32_t hash = qel_hash(path.c_str());
    qel_put32(h + QEL_OFF_HASH, hash);

    int64_t data = put_header(h);
    plat_copy_result rc = data < 0 ? PLAT_WRITE_FAILED : PLAT_COPIED;
    if (in >= 0) {
        if (rc == PLAT_COPIED)
            rc =
                plat_copy(in, file.size, file.has_holes, w.out.fd, uint64_t(data), w.buffered_copy);
        int err = errno;
        plat_close(in);
        errno = err;
    }
    if (rc == PLAT_WRITE_FAILED) {
        w.error = errno ? errno : EIO;
        return -1;
    }
    if (rc == PLAT_READ_FAILED) {
        // It shrank or could not be read: the partial entry comes back out, as if never added.
        if (plat_truncate(w.out.fd, w.end) != 0) w.error = errno;
        qel_left_out(full_path, "could not be read to its size (changed or failed meanwhile)");
        return -1;
    }
    if (!qel.options.quiet) qel_say("hash:%08X\n", hash);
    w.last_head = uint64_t(data) - QEL_HEADER_SIZE;
    w.end = uint64_t(data) + file.size;
    ++w.file_count;
    qel_progress(uint64_t(w.file_count), w.end, 0);
    return 0;
}

int qel_finish()
{
    qel_writer& w = qel.writer;
    if (w.out.fd < 0) return -1;
    int rc = 0;
    if (w.file_count == 0 && !w.error) {
        printf("error:file 0\n");
        rc = -1; // the empty image still replaces the old one
    }
    int err = w.error;
    if (!err && w.file_count > 0) {
        static const uint8_t zero[4] = {};
        // The size also gives a file that ends in a hole its length.
        if (plat_write(w.out.fd, zero, 4, int64_t(w.last_head + QEL_OFF_NEXT)) != 0 ||
            plat_truncate(w.out.fd, w.end) != 0)
            err = errno;
    }
    if (!err && plat_output_commit(&w.out) != 0) err = errno;
    if (err) {
        w.error = err;
        plat_output_discard(&w.out);
        fprintf(stderr, "qelpack: '%s' could not be written: %s\n", w.out.name.c_str(),
                strerror(err));
        return -1;
    }
    return rc;
}

void qel_discard()
{
    plat_output_discard(&qel.writer.out);
}
