#include "recording_list.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>

namespace {

// Capture programs name their recordings .ser, .SER or .Ser: the letters are compared without
// case, as ASCII whatever the locale.
bool endsWithSer(const char* name) {
    const size_t n = strlen(name);
    if (n < 4 || name[n - 4] != '.') return false;
    const char* ext = name + n - 3;
    auto is = [](char c, char lower) { return c == lower || c == lower - ('a' - 'A'); };
    return is(ext[0], 's') && is(ext[1], 'e') && is(ext[2], 'r');
}

}  // namespace

bool isRecordingName(const char* name) { return name[0] != '.' && endsWithSer(name); }

std::vector<std::string> listRecordings(const char* dir) {
    std::vector<std::string> paths;
    DIR* d = opendir(dir);
    if (!d) return paths;
    while (const dirent* entry = readdir(d)) {
        if (!isRecordingName(entry->d_name)) continue;
        paths.push_back(std::string(dir) + "/" + entry->d_name);
    }
    closedir(d);
    std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
        return strcmp(a.c_str(), b.c_str()) < 0;
    });
    return paths;
}
