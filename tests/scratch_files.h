// Scratch folders and whole-file reads and writes for the in-process tests.
#pragma once

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <string>
#include <vector>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif

// A fresh folder under the test framework's temporary directory.
inline std::string make_temp_dir()
{
    // Made new, so that no other run's folder is taken over.
    static unsigned seed = unsigned(std::rand()) ^ unsigned(std::random_device{}());
    for (int attempt = 0; attempt < 100; ++attempt) {
        seed = seed * 1103515245u + 12345u;
        std::string dir = testing::TempDir() + "qeltest" + std::to_string(seed >> 8);
        std::error_code err;
        if (std::filesystem::create_directory(dir, err)) return dir;
    }
    ADD_FAILURE() << "no new folder under " << testing::TempDir();
    return testing::TempDir();
}

inline void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

#if !defined(_WIN32)
// Runs fn with the file size limit at `bytes` and SIGXFSZ ignored, so that a write past the
// limit fails with EFBIG instead of ending the process; both are put back afterwards.
template <class F> void with_file_size_limit(rlim_t bytes, F fn)
{
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit limit = old_limit;
    limit.rlim_cur = bytes;
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    fn();
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
}
#endif
