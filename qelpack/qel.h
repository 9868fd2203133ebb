// qelpack: packs a directory into one flat image, and reads such images in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qel_platform.h"

// The entry header's layout, the name hash and the reader over an image in memory come from
// the reader library.
#include <qel/reader.h>

enum { QEL_TABLE_SIZE = 1024 }; // the writer takes one entry fewer: QEL_MAX_ENTRIES

// Largest data size whose rounded next offset still fits 32 bits.
constexpr uint64_t QEL_MAX_DATA_SIZE = 0xFFFFFFF0ull - QEL_HEADER_SIZE;

uint32_t qel_get32(const uint8_t* p);
void qel_put32(uint8_t* p, uint32_t v);

// Image writer (qel_write.cpp): the image being written, from qel_open to qel_finish. Each
// file is copied in as it is added, so nothing is held open or in memory between adds.
struct qel_writer {
    plat_output out;            // the new image beside its name; qel_finish renames it over
    int file_count = 0;         // entries in the image, at most QEL_MAX_ENTRIES
    uint64_t end = 0;           // where the last entry's data ends
    uint64_t last_head = 0;     // the last entry's header, whose next qel_finish clears
    int error = 0;              // errno of the first failed write: nothing is added after it
    bool buffered_copy = false; // tests: copy through a buffer even where the kernel can
    void (*measured)(const char* path) = nullptr; // tests: runs between sizing and copying
};

// The image a tool reads (qel_tools.cpp): the mapped file and the library's index over it,
// which points into the mapping.
struct qel_reader {
    const uint8_t* image = nullptr;
    qel_image index{};
};

// Command line (qelpack.cpp): what parse_options read.
struct qel_options {
    const char* path_arg = nullptr;  // the directory to pack, or the image for a tool: the last
    std::vector<const char*> paths;  // every path named, for --list, --test and --extract
    int tool = 0;                    // 'l', 't' or 'e'; 0 packs
    bool every_image = false;        // the tool was named long: it takes every path
    bool quiet = false;              // -q: no progress lines
    bool strict = false;             // --strict: anything left out fails the run
    const char* output = nullptr;    // --output: the image instead of root.bin
    const char* directory = nullptr; // -C: where -e unpacks
};

// The run (qelpack.cpp): what was left out, and the progress meter on standard error.
struct qel_run {
    int left_out = 0;    // files and folders met but not packed (qel_left_out)
    bool meter = false;  // standard error is a terminal: the meter may be drawn
    bool shared = false; // standard output is a terminal too: its lines erase the meter first
    const char* label = nullptr; // -q with several images: named before the image's first line
    double started = 0;          // when the first progress came, in seconds
    double drawn_at = 0;         // when the meter was last drawn
    int drawn = 0;               // the length of the line on screen, 0 when none
};

struct qel_state {
    qel_writer writer;
    qel_reader reader;
    qel_options options;
    qel_run run;
};

extern qel_state qel;
void qel_init(); // discards an image still being written, then qel = qel_state{}

// Writer: qel_open makes the new image beside file_name; qel_add copies one file in (a null
// full_path adds an entry of 0 bytes: the image itself, which holds nothing yet); qel_finish
// puts the image in place of file_name. Each returns 0 or -1.
int qel_open(const char* file_name);
int qel_add(const char* full_path,
            const char* file_name,
            const char* dir_label,
            bool is_file = false); // is_file: the caller knows it is a regular file
int qel_finish();
void qel_discard(); // the image is not put in place: the old file stays as it was

// Packs the folder's files, and at depth 0 those of its subfolders; 0 or -1.
int scan_directory(const char* dir_path, const char* dir_label, int depth = 0);

// A file or folder met but not packed: counted, and named on standard error under --strict,
// or always when the user would not expect it to be left out.
void qel_left_out(const char* path, const char* why, bool always = false);

// Progress of a long run: files and bytes done, of total bytes (0: not known).
void qel_progress(uint64_t files, uint64_t bytes, uint64_t total);
void qel_progress_end(); // erases the meter if it was drawn
// A line on standard output while the meter may stand: printf, after erasing the meter from a
// terminal the line shares, so that neither runs into the other, and after the pending label.
__attribute__((format(PLAT_PRINTF_FORMAT, 1, 2))) void qel_say(const char* fmt, ...);
std::string qel_progress_line(uint64_t files, uint64_t bytes, uint64_t total, double seconds);

// List, test and unpack an image file; results are 0 or -1.
// qel_list and qel_unpack read qel.reader, which qel_index_image fills (printing the damage
// that stopped it).
int qel_index_image(const uint8_t* image, size_t length);
void qel_list();                                   // the current index, one line per entry
int qel_test(const uint8_t* image, size_t length); // every writer guarantee, over the bytes
int qel_unpack(int dir_fd); // the indexed entries, into a folder from plat_open_dir or PLAT_CWD
int qel_tool(int tool, const char* image_name); // maps the file and runs one of the above

// Command line; parse_options returns -1 to go on, or the status to end with.
void show_usage();
int parse_options(int argc, char** argv);
int qelpack_main(int argc, char** argv);
