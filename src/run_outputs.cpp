// The outputs of a run and their replacement: set aside, kept, put back or recovered.
#include "run_outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace outputs {

namespace {

std::vector<Output>& list() {
    // report/ is no output of its own: it may hold the user's files beside the report's.
    static std::vector<Output> outputs = {{"detect.csv"},  {"meteors.csv"}, {"detect.mp4"},
                                          {"detect2.mp4"}, {"detect.png"},  {"report.html"}};
    return outputs;
}

// The outputs set aside by this run, by name.
std::vector<std::string> setAsideNow;

const char kMarker[] = ".meteordetect-run";

std::string in(const std::string& dir, const std::string& name) { return dir + "/" + name; }
// "<dir>/.<name>.previous"; for a name in a folder of the directory, "report/summary.png",
// the hidden name stays in that folder: "<dir>/report/.summary.png.previous".
std::string previousOf(const std::string& dir, const std::string& name) {
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos) return in(dir, "." + name + ".previous");
    return in(dir, name.substr(0, slash + 1) + "." + name.substr(slash + 1) + ".previous");
}

// A folder that only held set-aside outputs goes with them; one holding anything else stays.
void removeEmptyFolderOf(const std::string& dir, const std::string& name) {
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) rmdir(in(dir, name.substr(0, slash)).c_str());
}

enum class Kind { none, file, directory, other };

Kind kindAt(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return errno == ENOENT ? Kind::none : Kind::other;
    if (S_ISREG(st.st_mode)) return Kind::file;
    return S_ISDIR(st.st_mode) ? Kind::directory : Kind::other;
}

// Whether `path` holds what an output of this kind is, without following a link at the end.
bool holdsOutput(const std::string& path, const Output& o) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    return o.directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

void removePath(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// Moves `from` onto `to`, whatever `to` holds.
bool moveOnto(const std::string& from, const std::string& to) {
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    removePath(to);
    return rename(from.c_str(), to.c_str()) == 0;
}

std::vector<std::string> markerNames(const std::string& dir) {
    std::vector<std::string> names;
    std::ifstream marker(in(dir, kMarker));
    for (std::string line; std::getline(marker, line);)
        if (!line.empty()) names.push_back(line);
    return names;
}

// The marker is written whole under a temporary name and then renamed, so that a marker is
// always a complete list.
bool writeMarker(const std::string& dir, const std::vector<std::string>& names) {
    const std::string temporary = in(dir, std::string(kMarker) + ".new");
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::string text;
    for (const std::string& name : names) text += name + "\n";
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool synced = fsync(fd) == 0;
    if (close(fd) != 0 || !written || !synced ||
        rename(temporary.c_str(), in(dir, kMarker).c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool listed(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

const std::vector<Output>& names() { return list(); }

void add(const Output& output) {
    for (const Output& o : list())
        if (o.name == output.name) return;
    list().push_back(output);
}

bool checkNames(const std::string& dir) {
    for (const Output& o : list()) {
        const std::string path = in(dir, o.name);
        const Kind kind = kindAt(path);
        if (kind == Kind::none || kind == (o.directory ? Kind::directory : Kind::file)) continue;
        const char* what = kind == Kind::directory ? "a directory"
                           : kind == Kind::file    ? "a file"
                                                   : "neither a file nor a directory";
        fprintf(stderr, "meteordetect: %s: %s: not the run's to replace\n", path.c_str(), what);
        return false;
    }
    return true;
}

void recoverKilledRun(const std::string& dir) {
    const bool killed = access(in(dir, kMarker).c_str(), F_OK) == 0;
    const std::vector<std::string> earlier = markerNames(dir);
    for (const Output& o : list()) {
        const std::string previous = previousOf(dir, o.name);
        const bool kept = holdsOutput(previous, o);
        if (killed && kept) {
            moveOnto(previous, in(dir, o.name));
        } else if (killed && !listed(earlier, o.name)) {
            // Neither set aside nor one of the earlier outputs: the killed run's own.
            if (holdsOutput(in(dir, o.name), o)) removePath(in(dir, o.name));
        } else if (kept) {
            removePath(previous);  // left by a run that had finished
            removeEmptyFolderOf(dir, o.name);
        }
    }
    if (!killed) return;
    unlink(in(dir, kMarker).c_str());
    printf(
        "%s: an earlier run was killed: its partial outputs dropped, the last complete ones "
        "kept\n",
        dir.c_str());
}

bool setAside(const std::string& dir) {
    setAsideNow.clear();
    std::vector<std::string> present;
    for (const Output& o : list())
        if (holdsOutput(in(dir, o.name), o)) present.push_back(o.name);
    // A first run has nothing to lose: it needs no marker.
    if (present.empty()) return true;
    if (!writeMarker(dir, present)) {
        fprintf(stderr, "meteordetect: %s: %s: %s\n", dir.c_str(), kMarker, strerror(errno));
        return false;
    }
    for (const std::string& name : present) {
        if (rename(in(dir, name).c_str(), previousOf(dir, name).c_str()) != 0) {
            fprintf(stderr, "meteordetect: %s: cannot be set aside: %s\n", in(dir, name).c_str(),
                    strerror(errno));
            restore(dir);
            return false;
        }
        setAsideNow.push_back(name);
    }
    return true;
}

void keepNew(const std::string& dir) {
    // The marker goes first: from then on the new outputs are the complete ones.
    unlink(in(dir, kMarker).c_str());
    for (const std::string& name : setAsideNow) {
        removePath(previousOf(dir, name));
        removeEmptyFolderOf(dir, name);
    }
    setAsideNow.clear();
}

void restore(const std::string& dir) {
    const std::vector<std::string> earlier = markerNames(dir);
    if (!earlier.empty()) {
        for (const Output& o : list()) {
            const std::string path = in(dir, o.name);
            if (listed(setAsideNow, o.name))
                moveOnto(previousOf(dir, o.name), path);
            else if (!listed(earlier, o.name) && holdsOutput(path, o))
                removePath(path);
        }
    }
    unlink(in(dir, kMarker).c_str());
    setAsideNow.clear();
}

}  // namespace outputs
