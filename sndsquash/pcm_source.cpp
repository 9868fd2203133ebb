// sndsquash's byte source: the input read a piece at a time, from a file or from memory.
#include "pcm_source.h"
#include "pcm_alloc.h"
#include "pcm_platform.h"

#include <cstring>

static void tell(pcm_input* in, pcm_read_event event)
{
    if (in->told) in->told(in->user, event, *in);
}

int pcm_input_open(pcm_input* in, int fd, const uint8_t* mem, int64_t size)
{
    in->fd = fd;
    in->mem = mem;
    in->size = size;
    in->room = size < int64_t(PCM_PIECE) ? size_t(size) : PCM_PIECE;
    in->piece = static_cast<uint8_t*>(pcm_calloc(in->room, 1));
    return in->piece ? 0 : -1;
}

// Moves the unread bytes to the front of the piece and brings in more behind them, up to
// `want` in all: from the file, where bytes it no longer delivers read as zeros, or from memory.
static void refill(pcm_input* in, size_t want)
{
    size_t held = in->len - in->at;
    memmove(in->piece, in->piece + in->at, held);
    in->at = 0;
    in->len = held;
    size_t fill = (want < in->room ? want : in->room) - held;
    if (int64_t(fill) > in->size - in->taken) fill = size_t(in->size - in->taken);
    uint8_t* dst = in->piece + held;
    int64_t got = int64_t(fill);
    if (in->fd >= 0) {
        got = plat_read(in->fd, dst, fill, -1);
        if (got < 0) {
            tell(in, PCM_READ_FAILED);
            got = 0;
        }
    } else {
        memcpy(dst, in->mem + in->taken, fill);
    }
    memset(dst + got, 0, fill - size_t(got));
    // Progress is told only between the downmix's pieces, when nothing else is printed: not for
    // the first piece, after which the tag scan and the stages print.
    bool first = in->taken == 0;
    in->taken += int64_t(fill);
    in->len += fill;
    if (in->taken == in->size)
        tell(in, PCM_READ_ALL);
    else if (!first)
        tell(in, PCM_READ_ON);
}

size_t pcm_input_view(pcm_input* in, const uint8_t** at, size_t want)
{
    size_t held = in->len - in->at;
    int64_t left = int64_t(held) + (in->size - in->taken);
    size_t need = want < in->room ? want : in->room;
    if (int64_t(need) > left) need = size_t(left);
    if (held < need) refill(in, want);
    *at = in->piece + in->at;
    held = in->len - in->at;
    return held < want ? held : want;
}

void pcm_input_skip(pcm_input* in, size_t bytes)
{
    in->at += bytes;
}

int64_t pcm_input_position(const pcm_input& in)
{
    return in.taken - int64_t(in.len - in.at);
}

size_t pcm_input_held(const pcm_input& in)
{
    return in.len - in.at;
}

int pcm_input_rewind(pcm_input* in)
{
    if (in->fd >= 0 && plat_rewind(in->fd) != 0) return -1;
    in->taken = 0;
    in->at = in->len = 0;
    return 0;
}

void pcm_input_release(pcm_input* in)
{
    pcm_free(in->piece);
    if (in->fd >= 0) plat_close(in->fd);
    *in = pcm_input{};
}
