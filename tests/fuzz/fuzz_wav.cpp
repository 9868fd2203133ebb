// Fuzz target: an arbitrary file taken as a WAV, through the chunk walk or the tag scan, the
// size checks, the widening of other sample layouts and the whole conversion with every stage on.
#include "sndsquash.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    pcm_init();
    // A copy of exactly `size` bytes, so any read past the end is caught.
    std::vector<uint8_t> file(data, data + size);
    pcm_convert_memory(file.data(), file.size());
    pcm_init();
    return 0;
}
