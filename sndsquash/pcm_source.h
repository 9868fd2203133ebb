// sndsquash's byte source: the input, an open file or bytes in memory, read a piece at a time.
// The WAV reader and the pipeline see its bytes only through a view of the unread ones, so that a
// conversion from memory runs the code a run from a file does. Nothing printed.
#pragma once

#include <cstddef>
#include <cstdint>

// As much as the source holds at once: memory stays below the input's size.
enum : size_t { PCM_PIECE = size_t(1) << 20 };

// What the source tells its owner as it reads, so that a progress line can stand between pieces
// and be gone before anything else is printed.
enum pcm_read_event {
    PCM_READ_ON,     // a piece after the first is in and more are to come
    PCM_READ_ALL,    // the last piece is in
    PCM_READ_FAILED, // a read failed, errno says why; what it would have given reads as zeros
};

struct pcm_input {
    int fd = -1;                  // the open file, or -1 for bytes in memory; owned
    const uint8_t* mem = nullptr; // the bytes in memory; not owned
    int64_t size = 0;             // bytes in the file when it was opened, or in memory
    int64_t taken = 0;            // bytes brought into the piece so far
    uint8_t* piece = nullptr;     // the bytes in hand; owned
    size_t room = 0;              // the piece's size: the input's, but no more than PCM_PIECE
    size_t at = 0, len = 0;       // the unread bytes in hand are piece[at .. len)
    void (*told)(void* user, pcm_read_event event, const pcm_input& in) = nullptr;
    void* user = nullptr;
};

// Starts reading the file fd, taken over, or the bytes at mem when fd is -1: size bytes. The
// first piece is allocated, for the input's size up to PCM_PIECE; 0, or -1 when there is no
// memory for it (an empty input asks for none, which counts as none to be had).
int pcm_input_open(pcm_input* in, int fd, const uint8_t* mem, int64_t size);
// The unread bytes from the read position on: min(want, bytes left, PCM_PIECE) of them, or fewer
// only when the file ends early; a byte the file no longer delivers reads as zero.
size_t pcm_input_view(pcm_input* in, const uint8_t** at, size_t want);
void pcm_input_skip(pcm_input* in, size_t bytes); // no more than the last view showed
// Where the next unread byte lies in the input.
int64_t pcm_input_position(const pcm_input& in);
// The unread bytes in hand: a view of no more than these reads nothing.
size_t pcm_input_held(const pcm_input& in);
// Reads again from the first byte: 0, or -1 with errno set when the file cannot go back there.
int pcm_input_rewind(pcm_input* in);
// Frees the piece and closes the file; *in is then as new.
void pcm_input_release(pcm_input* in);
