// Tree scan: the given directory and its immediate subdirectories, in byte order of names.
#include "qel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

// Whether a folder below the scan's reach holds a file that would otherwise be packed.
static bool holds_files(const std::string& dir_path)
{
    std::vector<plat_item> items;
    if (plat_list(dir_path.c_str(), items, nullptr) != 0) return false;
    for (const plat_item& item : items) {
        plat_type type = item.type;
        if (item.name[0] == '.') continue;
        if (type == PLAT_LINK || type == PLAT_UNKNOWN)
            plat_stat((dir_path + plat_sep + item.name).c_str(), true, &type, nullptr);
        if (type == PLAT_FILE) return true;
    }
    return false;
}

int scan_directory(const char* dir_path, const char* dir_label, int depth)
{
    if (strlen(dir_label) >= QEL_NAME_MAX + 1) {
        qel_say("'%s' dir name over 30char\n", dir_label);
        qel_left_out(dir_path, "folder name of 30 characters or more");
        return -1;
    }
    std::vector<plat_item> items;
    plat_id id;
    if (plat_list(dir_path, items, &id) != 0) {
        int err = errno;
        qel_say("'%s' dir open errno=%d \n", dir_path, err);
        qel_left_out(dir_path, (std::string("folder cannot be listed: ") + strerror(err)).c_str());
        return -1;
    }
    // The image being written belongs to the folder it goes to, as a file that holds nothing
    // yet: whether an old one is there or not, and never with the old one's bytes.
    const plat_output& out = qel.writer.out;
    bool holds_image = out.fd >= 0 && id == out.dir;
    if (holds_image) {
        auto old = std::find_if(items.begin(), items.end(),
                                [&](const plat_item& item) { return item.name == out.base; });
        if (old == items.end()) items.push_back({out.base, PLAT_FILE});
    }
    // Sorted, so that the same tree always gives the same image.
    std::sort(items.begin(), items.end());

    for (const plat_item& item : items) {
        const std::string& name = item.name;
        if (name[0] == '.') continue; // ".", ".." and every hidden item
        std::string fullpath = std::string(dir_path) + plat_sep + name;
        bool is_image = holds_image && name == out.base;
        // Files and folders are known from the listing; links and anything unclear are
        // followed by a status query.
        plat_type type = is_image ? PLAT_FILE : item.type;
        if ((type == PLAT_LINK || type == PLAT_UNKNOWN) &&
            plat_stat(fullpath.c_str(), true, &type, nullptr) != 0) {
            int err = errno;
            qel_say(" stat(fullpath,sta) != 0\n");
            qel_left_out(fullpath.c_str(), strerror(err));
            continue;
        }
        if (type == PLAT_DIR) {
            if (depth == 0)
                scan_directory(fullpath.c_str(), name.c_str(), 1);
            else if (qel.options.strict && holds_files(fullpath))
                qel_left_out(fullpath.c_str(), "folder two levels down holds files");
        } else if (name.size() >= QEL_NAME_MAX + 1) {
            qel_say("'%s' file name over 30char\n", name.c_str());
            if (type == PLAT_FILE) qel_left_out(fullpath.c_str(), "name of 30 characters or more");
        } else if (type == PLAT_FILE) {
            qel_add(is_image ? nullptr : fullpath.c_str(), name.c_str(), dir_label, true);
        }
    }
    return 0;
}
