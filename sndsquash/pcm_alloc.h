// sndsquash's one allocation helper: every buffer of every unit comes from here.
#pragma once

#include <cstddef>
#include <cstdlib>

// Tests: the n-th allocation from now on this thread fails (0: never); pcm_init puts it back
// to 0. Per thread, as the conversions of a batch are.
inline thread_local int pcm_alloc_fail_next = 0;

// calloc, except under the tests' fail-next switch; a request for 0 bytes fails as well.
inline void* pcm_calloc(size_t count, size_t size)
{
    if (pcm_alloc_fail_next > 0 && --pcm_alloc_fail_next == 0) return nullptr;
    if (count == 0 || size == 0) return nullptr;
    return calloc(count, size);
}

inline void pcm_free(void* block)
{
    free(block);
}
