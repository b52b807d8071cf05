#include "recording_list.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>

namespace {

bool endsWithSer(const char* name) {
    const size_t n = strlen(name);
    return n >= 4 && strcmp(name + n - 4, ".ser") == 0;
}

}  // namespace

std::vector<std::string> listRecordings(const char* dir) {
    std::vector<std::string> paths;
    DIR* d = opendir(dir);
    if (!d) return paths;
    while (const dirent* entry = readdir(d)) {
        if (entry->d_name[0] == '.' || !endsWithSer(entry->d_name)) continue;
        paths.push_back(std::string(dir) + "/" + entry->d_name);
    }
    closedir(d);
    std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
        return strcmp(a.c_str(), b.c_str()) < 0;
    });
    return paths;
}
