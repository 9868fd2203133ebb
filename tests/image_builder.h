// Images built byte by byte for the reader's tests, apart from the writer, so that a fault the
// two shared could not hide.
#pragma once

#include <qel/reader.h>

#include <cstdint>
#include <string>
#include <vector>

inline void put32(std::string& s, size_t at, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        s[at + k] = char(v >> (8 * k));
}

inline uint32_t round16(size_t n)
{
    return uint32_t((n + 15) / 16 * 16);
}

// One entry as the writer lays it out: header, data, zero fill up to next (0: no fill).
inline std::string
entry(const std::string& dir, const std::string& name, const std::string& data, uint32_t next)
{
    std::string e(QEL_HEADER_SIZE, '\0');
    e.replace(0, 4, "QeLh");
    put32(e, 4, QEL_HEADER_SIZE);
    put32(e, 8, uint32_t(data.size()));
    put32(e, 12, next);
    put32(e, 16, qel_hash((dir + "/" + name).c_str()));
    e.replace(36, dir.size(), dir); // a 32-byte name fills its field and has no NUL
    e.replace(68, name.size(), name);
    e.replace(100, 4, "QeLf");
    e += data;
    if (next) e.resize(next, '\0');
    return e;
}

struct file {
    std::string dir, name, data;
};

inline std::string image(const std::vector<file>& files)
{
    std::string img;
    for (size_t i = 0; i < files.size(); ++i) {
        const file& f = files[i];
        bool last = i + 1 == files.size();
        img += entry(f.dir, f.name, f.data, last ? 0 : round16(104 + f.data.size()));
    }
    return img;
}

// "/a" with 10 bytes (next 128), then "/b" with 20: 252 bytes in all, for cutting short.
inline std::string two_files()
{
    return image({{"", "a", std::string(10, 'a')}, {"", "b", std::string(20, 'b')}});
}

struct truncation {
    size_t length;      // of two_files() that is indexed
    int count;          // entries indexed before the damage
    const char* damage; // the line the damage prints
};

// Each edge where a cut of two_files() moves the damage on.
inline std::vector<truncation> truncations()
{
    const char* header0 = "entry 0 at 00000000: header runs past the end of the image\n";
    const char* data0 = "entry 0 at 00000000: data runs past the end of the image\n";
    const char* next0 = "entry 0 at 00000000: next leads past the end of the image\n";
    const char* header1 = "entry 1 at 00000080: header runs past the end of the image\n";
    const char* data1 = "entry 1 at 00000080: data runs past the end of the image\n";
    return {
        {0, 0, "image is empty\n"},
        {1, 0, header0},
        {103, 0, header0},
        {104, 0, data0},
        {113, 0, data0},
        {114, 1, next0},
        {127, 1, next0},
        {128, 1, header1},
        {231, 1, header1},
        {232, 1, data1},
        {251, 1, data1},
    };
}

// n empty files at the top, named f0, f1, ...
inline std::string many(int n)
{
    std::vector<file> files;
    for (int i = 0; i < n; ++i)
        files.push_back({"", "f" + std::to_string(i), ""});
    return image(files);
}

inline std::string with32(std::string img, size_t at, uint32_t v)
{
    put32(img, at, v);
    return img;
}

inline std::string with(std::string img, size_t at, const std::string& bytes)
{
    img.replace(at, bytes.size(), bytes);
    return img;
}
