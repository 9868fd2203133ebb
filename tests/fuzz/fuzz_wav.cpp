// Fuzz target: an arbitrary file taken as a WAV, through the chunk walk or the tag scan, the
// size checks, the widening of other sample layouts and the whole conversion with every stage on;
// then again through --rate's mix and resampler in place of the downmix.
#include "sndsquash.h"

#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    pcm_init();
    // A copy of exactly `size` bytes, so any read past the end is caught.
    std::vector<uint8_t> file(data, data + size);
    pcm_convert_memory(file.data(), file.size());
    // The rate by the size, so that an input keeps its path from run to run; at 22050 Hz a file
    // at that rate is only mixed.
    static const char* const rates[] = {"8000", "1000000/132", "22050"};
    pcm_init();
    std::string why;
    pcm_rate_parse(rates[size % 3], &pcm.options.rate, &why);
    pcm_convert_memory(file.data(), file.size());
    pcm_init();
    return 0;
}
