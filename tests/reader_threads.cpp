// Many threads finding paths in one indexed image, and each indexing an image of its own, at
// once. Built with ThreadSanitizer: any write a lookup made to the shared index (a cache, a
// counter) would be reported as a race and fail the test.
#include "image_builder.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

int main()
{
    std::vector<file> files;
    for (int i = 0; i < QEL_MAX_ENTRIES; ++i)
        files.push_back({i % 3 ? "gfx" : "", "f" + std::to_string(i), std::to_string(i)});
    const std::string bytes = image(files);
    std::unique_ptr<qel_image> shared(new qel_image());
    if (qel_image_index(shared.get(), bytes.data(), bytes.size()) != QEL_MAX_ENTRIES) return 1;
    if (qel_index(bytes.data(), bytes.size()) != QEL_MAX_ENTRIES) return 1;

    const int thread_count = 8;
    std::vector<int> failures(thread_count);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            // An image of this thread's own, indexed while the others read theirs.
            std::string mine = image({{"", "t" + std::to_string(t), ""}});
            std::unique_ptr<qel_image> own(new qel_image());
            if (qel_image_index(own.get(), mine.data(), mine.size()) != 1) ++failures[t];
            for (int round = 0; round < 20; ++round) {
                for (int k = 0; k < QEL_MAX_ENTRIES; ++k) {
                    int i = (k * 7 + t * 131) % QEL_MAX_ENTRIES; // each thread in its own order
                    std::string path = files[i].dir + "/" + files[i].name;
                    uint32_t size = 0;
                    const char* data = static_cast<const char*>(qel_image_data(
                        shared.get(), qel_image_find(shared.get(), path.c_str()), &size));
                    if (!data || std::string(data, size) != files[i].data) ++failures[t];
                    if (qel_find(path.c_str()) != i) ++failures[t];
                    if (qel_image_find(shared.get(), (path + "~").c_str()) != -1) ++failures[t];
                }
                if (qel_image_find(own.get(), ("/T" + std::to_string(t)).c_str()) != 0)
                    ++failures[t];
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    int total = 0;
    for (int f : failures)
        total += f;
    if (total) fprintf(stderr, "reader_threads: %d lookups went wrong\n", total);
    return total ? 1 : 0;
}
