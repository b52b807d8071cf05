// The night report's collection: what the run's stages tell it about the recordings and the
// meteors, kept for the page at the end, and the folder its pictures go into.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>

#include "main.h"
#include "report_hooks.h"
#include "report_private.h"
#include "report_queue.h"
#include "run_ending.h"
#include "run_outputs.h"
#include "thread_budget.h"

namespace {

std::unique_ptr<ReportNight> night;
// report/summary.png written before the videos' checks were waited for, its line held.
std::unique_ptr<ending::Piece> summaryWriting;
// Never destroyed: a run that exits while it works must not end in a thread's destructor.
report::MediaQueue& mediaQueue = *new report::MediaQueue;

// Columns of a meteors.csv row after the path: frames, times, positions, figures.
constexpr size_t kFieldsAfterPath = 16;

std::string unquoted(const std::string& field) {
    if (field.size() < 2 || field.front() != '"' || field.back() != '"') return field;
    std::string plain;
    for (size_t i = 1; i + 1 < field.size(); ++i) {
        plain += field[i];
        if (field[i] == '"' && field[i + 1] == '"') ++i;
    }
    return plain;
}

// The path may hold commas; no other column does, so the row is split from both ends.
std::vector<std::string> splitRow(std::string row) {
    while (!row.empty() && (row.back() == '\n' || row.back() == '\r')) row.pop_back();
    std::vector<std::string> tail;
    size_t end = row.size();
    while (tail.size() < kFieldsAfterPath) {
        const size_t comma = row.rfind(',', end == 0 ? 0 : end - 1);
        if (comma == std::string::npos) break;
        tail.insert(tail.begin(), row.substr(comma + 1, end - comma - 1));
        end = comma;
    }
    const size_t first = row.find(',');
    std::vector<std::string> fields{row.substr(0, first)};
    fields.push_back(first < end ? unquoted(row.substr(first + 1, end - first - 1)) : "");
    fields.insert(fields.end(), tail.begin(), tail.end());
    return fields;
}

bool isReportFile(const std::string& name) {
    if (name == "summary.png") return true;
    if (name.rfind("meteor-", 0) != 0) return false;
    for (const char* ext : {".png", ".mp4", ".webm"}) {
        const size_t n = strlen(ext);
        if (name.size() > n && name.compare(name.size() - n, n, ext) == 0) return true;
    }
    return false;
}

// Unlinks the report's own files in the folder that `keep` does not name.
void removeReportFiles(const std::string& folder, const std::set<std::string>& keep) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
    closedir(dir);
    for (const std::string& name : names)
        if (isReportFile(name) && !keep.count(name)) unlink((folder + "/" + name).c_str());
}

// The folder is named once when it cannot be had; the recordings after that make no pictures.
bool ensureFolder(ReportNight& n) {
    if (n.folderState != ReportNight::Folder::unknown)
        return n.folderState == ReportNight::Folder::made;
    const std::string folder = reportFolder(n.outputDir);
    n.folderState = ReportNight::Folder::failed;
    if (mkdir(folder.c_str(), 0777) == 0 || errno == EEXIST) {
        struct stat st;
        if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            n.folderState = ReportNight::Folder::made;
            return true;
        }
        errno = ENOTDIR;
    }
    fprintf(stderr, "%s: %s\n", folder.c_str(), strerror(errno));
    return false;
}

// The pictures are made beside the frame path wherever the run may start helpers, also where
// the frame path takes every core: there the thread takes turns with the frame path, but fills
// the frame path's waits and runs beside the end of the run (on two cores a night of four
// meteors took 0.89 to 0.95 of the time it took with the pictures made on the frame path, a
// night of one meteor the same time).
bool mediaBesideFramePath() { return threads::helpersAllowed(); }

// What the queue made goes into the night's meteors.
void takeMadeMedia(ReportNight& n) {
    for (report::MediaJob& done : mediaQueue.finish()) {
        ReportMeteor& m = n.meteors[done.index];
        m.still = done.meteor.still;
        m.clip = done.meteor.clip;
        m.stillWidth = done.meteor.stillWidth;
        m.stillHeight = done.meteor.stillHeight;
        m.clipFirst = done.meteor.clipFirst;
        m.clipLast = done.meteor.clipLast;
        m.clipFrames = done.meteor.clipFrames;
        m.clipWidth = done.meteor.clipWidth;
        m.clipHeight = done.meteor.clipHeight;
        m.clipRate = done.meteor.clipRate;
    }
}

ReportRecording* recordingNamed(const char* path) {
    if (!night || night->recordings.empty() || night->recordings.back().path != path)
        return nullptr;
    return &night->recordings.back();
}

// The piece that writes report/summary.png from what the night holds now, on the calling
// thread (beside the videos' checks, which take longer), its line held until it is joined.
std::unique_ptr<ending::Piece> summaryOf(const ReportNight& n) {
    const std::string path = reportFolder(n.outputDir) + "/summary.png";
    cv::Mat stacked;
    if (StkImage) stacked = cv::Mat(frameHeight, frameWidth, CV_16UC1, StkImage);
    std::vector<MeteorTrack> tracks;
    for (const ReportMeteor& m : n.meteors) tracks.push_back(m.track);
    return std::make_unique<ending::Piece>(
        path,
        [stacked, tracks, path](std::string& failure) {
            return writeNumberedSummary(stacked, tracks, path, failure);
        },
        false);
}

}  // namespace

std::string reportFolder(const std::string& outputDir) { return outputDir + "/report"; }
std::string reportPage(const std::string& outputDir) { return outputDir + "/report.html"; }

void reportBegin(const std::string& nightDir, const std::string& outputDir, float threshold) {
    reportAbandon();
    night = std::make_unique<ReportNight>();
    char* full = realpath(nightDir.c_str(), nullptr);
    night->nightDir = full ? full : nightDir;
    free(full);
    night->outputDir = outputDir;
    night->threshold = threshold;
    night->started = std::chrono::steady_clock::now();
    night->startedUnix = static_cast<std::int64_t>(time(nullptr));
}

void reportRecordingOpened(const char* path) {
    if (!night) return;
    ReportRecording r;
    r.path = path;
    night->recordings.push_back(r);
}

void reportRecordingSkipped(const char* reason) {
    if (!night || night->recordings.empty()) return;
    std::string text = reason;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    night->recordings.back().skipped = text;
}

void reportMeteorEnded(const MeteorTrack& track, const std::string& row) {
    if (!night) return;
    ReportMeteor m;
    m.track = track;
    m.fields = splitRow(row);
    night->meteors.push_back(m);
}

void reportRecordingRead(const Recording& rec, int examined,
                         const std::function<bool(int)>& frameAt) {
    ReportRecording* r = recordingNamed(rec.path);
    if (!r) return;
    r->width = rec.width;
    r->height = rec.height;
    r->depth = rec.depth;
    r->colorId = rec.colorId;
    r->frames = rec.frameCount;
    r->examined = examined;
    if (examined > 0 && rec.timestamps) {
        r->firstTicks = rec.timestamps[0];
        r->lastTicks = rec.timestamps[examined - 1];
    }
    const std::string folder = reportFolder(night->outputDir);
    for (std::size_t i = 0; i < night->meteors.size(); ++i) {
        ReportMeteor& m = night->meteors[i];
        if (m.track.path != r->path || m.mediaBegun) continue;
        if (!ensureFolder(*night)) return;
        m.mediaBegun = true;
        report::MediaJob job{i, m, gatherMeteorFrames(rec, examined, m.track, frameAt), folder};
        mediaQueue.post(std::move(job), mediaBesideFramePath());
    }
}

void reportWriteSummary(int meteors) {
    // Where the folder is not known to be there, reportFinish makes it and names its failure,
    // after the lines of the outputs before it.
    if (!night || meteors == 0 || summaryWriting || night->folderState != ReportNight::Folder::made)
        return;
    summaryWriting = summaryOf(*night);
}

void reportAbandon() {
    summaryWriting.reset();
    mediaQueue.finish();
    night.reset();
}

bool reportFinish(int meteors) {
    if (!night) return true;
    std::unique_ptr<ReportNight> done = std::move(night);
    takeMadeMedia(*done);
    if (meteors == 0) {
        removeReport(done->outputDir);
        return true;
    }
    const std::string folder = reportFolder(done->outputDir);
    if (!ensureFolder(*done)) return false;
    std::unique_ptr<ending::Piece> summary = std::move(summaryWriting);
    if (!summary) summary = summaryOf(*done);
    bool complete = summary->join();
    std::set<std::string> made{"summary.png"};
    for (const ReportMeteor& m : done->meteors) {
        if (!m.still.empty()) made.insert(m.still);
        if (!m.clip.empty()) made.insert(m.clip);
    }
    removeReportFiles(folder, made);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - done->started).count();
    return writeReportPage(*done, seconds, reportPage(done->outputDir)) && complete;
}

void reportListOutputs(const std::string& outputDir) {
    const std::string folder = reportFolder(outputDir);
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
    closedir(dir);
    const std::string hidden = ".", previous = ".previous";
    for (std::string name : names) {
        // ".meteor-0001.png.previous", set aside by a run killed outright, is meteor-0001.png's.
        const bool setAside =
            name.size() > hidden.size() + previous.size() && name[0] == '.' &&
            name.compare(name.size() - previous.size(), previous.size(), previous) == 0;
        if (setAside) name = name.substr(1, name.size() - 1 - previous.size());
        if (isReportFile(name)) outputs::add({"report/" + name});
    }
}

void removeReport(const std::string& outputDir) {
    unlink(reportPage(outputDir).c_str());
    const std::string folder = reportFolder(outputDir);
    removeReportFiles(folder, {});
    rmdir(folder.c_str());
}
