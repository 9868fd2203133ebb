// sndsquash's calls into the operating system. Everything else is plain C++ over these.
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

// Every character that separates folders in a path: the output is named after the input's
// last component.
extern const char pcm_path_seps[];

// Called first by main: standard output shows each line as it is printed; closed standard
// descriptors are opened on the null device so that no file of the run can take their place;
// SIGINT, SIGTERM, SIGHUP and SIGPIPE remove a half-written output before they end the
// process; SIGXFSZ is ignored, so that a file size limit is a failed write.
void pcm_platform_init();

// A hint that a large block, not yet written, is worth backing with huge pages: a fresh page
// costs a fault on its first write, thousands of them for a long signal. Nothing where the
// system offers no such hint.
void pcm_hint_large(void* block, size_t bytes);

// A file's identity, whatever name it is reached by.
struct pcm_file_id {
    uint64_t dev = 0, ino = 0;
};

// Opens a regular file for reading: its descriptor, or -1 when it cannot be opened or is no
// regular file. A FIFO is refused without waiting for a writer.
int pcm_open_input(const char* name, int64_t* size, pcm_file_id* id);
// Whether name, links followed, is the file id.
bool pcm_same_file(const char* name, const pcm_file_id& id);
// Reads up to size bytes, again whenever interrupted: the count, which falls short only at the
// end of the file, or -1 on a read error.
int64_t pcm_read(int fd, uint8_t* buf, size_t size);
// Back to the file's first byte; false when it cannot go there.
bool pcm_rewind(int fd);
void pcm_close(int fd);

// The output replaces its name safely: it is written to a new hidden file beside the name and
// renamed over it only when complete.
//
// Whether the name may be replaced: not when it is a folder or anything but a regular file or
// a link, nor when it is a regular file the user may not write.
bool pcm_output_allowed(const char* name);
// Creates the hidden file for name: its descriptor, or -1. Until it is renamed or removed, an
// interrupting signal removes it. A regular file at name hands its permissions on.
int pcm_temp_create(const std::string& name, std::string* temp);
// Writes all size bytes, again after an interruption or a short write; false on failure.
bool pcm_write(int fd, const uint8_t* buf, size_t size);
// Closes fd and renames temp over name; false, with temp removed, when either fails.
bool pcm_temp_commit(int fd, const std::string& temp, const std::string& name);
// Closes fd and removes temp.
void pcm_temp_discard(int fd, const std::string& temp);

// Whether standard error is a terminal, where a progress meter may be drawn.
bool pcm_stderr_is_terminal();
// Seconds on a clock that only moves forward.
double pcm_seconds();
