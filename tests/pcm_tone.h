// How strong one tone is in 16-bit output, for the tests that resample and for codec_bench.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

const double pi = 3.14159265358979323846;

// The amplitude of the hz component of y over its middle half, away from the edges; 0 when
// there is no middle.
inline double amplitude(const std::vector<int16_t>& y, double hz, double rate)
{
    double s = 0, c = 0;
    size_t from = y.size() / 4, to = y.size() * 3 / 4;
    for (size_t i = from; i < to; ++i) {
        s += y[i] * std::sin(2 * pi * hz * double(i) / rate);
        c += y[i] * std::cos(2 * pi * hz * double(i) / rate);
    }
    return to > from ? 2 * std::sqrt(s * s + c * c) / double(to - from) : 0;
}
