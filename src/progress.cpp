// The progress line on a terminal: the figures of the run so far, drawn over themselves with a
// carriage return and taken away before any other line reaches the console.
#include "progress.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace {

// Counted as done from the moment a recording is current, before its first frame.
constexpr int kSerHeaderBytes = 178;
constexpr double kRedrawSeconds = 0.25;
constexpr int kDefaultColumns = 80;

// The pattern must take exactly one double; text beyond 47 characters is cut by snprintf.
std::string formatted(const char* pattern, double value) {
    char text[48];
    snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string countOf(const char* what, long long done, long long of) {
    return std::string(what) + " " + std::to_string(done) + "/" + std::to_string(of);
}

// m:ss below an hour, h:mm:ss above.
std::string clockText(double seconds) {
    // Rounding comes before the split into fields, so 59.7 s gives 1:00 and not 0:60, and 3599.6 s
    // gives 1:00:00.
    const long long whole = std::llround(seconds);
    char text[48];
    if (whole < 3600)
        snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    else
        snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                 whole % 60);
    return text;
}

// Bytes still to do, divided by the mean reading rate since the start. With 6 GB in total, 2 GB
// done and 2 GB read in 10 s, 4 GB remain at 0.2 GB/s: "0:20 left". Without a rate yet the time
// stays dashes.
std::string timeLeft(const ProgressFigures& f) {
    if (f.seconds <= 0 || f.readBytes <= 0) return "--:-- left";
    const double left = std::max(0.0, f.totalBytes - f.doneBytes) * f.seconds / f.readBytes;
    return clockText(left) + " left";
}

// A part of the line, and how readily it goes when the terminal is too narrow for all of them
// (the lowest first).
struct Part {
    std::string text;
    // Each part has its own value from 0 to 6, so raising the limit by one drops exactly one part.
    int keep;
};

std::string joined(const std::vector<Part>& parts, int fewestKept) {
    std::string line;
    for (const Part& p : parts) {
        if (p.keep < fewestKept) continue;
        if (!line.empty()) line += ", ";
        line += p.text;
    }
    return line;
}

}  // namespace

std::string progressLine(const ProgressFigures& f, int columns) {
    // A total of 0 bytes would divide by zero and counts as finished.
    const double share =
        f.totalBytes > 0 ? std::min(100.0, 100.0 * f.doneBytes / f.totalBytes) : 100.0;
    const bool timed = f.seconds > 0 && f.readFrames > 0;
    const std::vector<Part> parts = {
        {countOf("recording", f.recording, f.recordings), 4},
        {countOf("frame", f.frame, f.frames), 2},
        {formatted("%.1f%% done", share), 6},
        {timed ? formatted("%.0f fps", static_cast<double>(f.readFrames) / f.seconds) : "- fps", 1},
        {timed ? formatted("%.2f GB/s", f.readBytes / f.seconds / 1e9) : "- GB/s", 0},
        {std::to_string(f.meteors) + (f.meteors == 1 ? " meteor" : " meteors"), 3},
        {timeLeft(f), 5},
    };
    // Clamped before the subtraction: a width of 0 or less would otherwise wrap to a huge size_t
    // and let any line through.
    const size_t room = static_cast<size_t>(std::max(1, columns) - 1);
    std::string line;
    for (int fewestKept = 0; fewestKept <= 6; ++fewestKept) {
        line = joined(parts, fewestKept);
        if (line.size() <= room) return line;
    }
    // Reached only when the percentage alone is too long: "100.0% done" has 11 characters and
    // needs 12 columns.
    line.resize(room);
    return line;
}

namespace {

using Clock = std::chrono::steady_clock;

// State of the one run, shared by all the calls below without a lock, so they must not overlap
// between threads.
struct Progress {
    bool terminal = false;
    bool shown = false;
    std::vector<long long> fileBytes;
    size_t recording = 0;      // index of the current recording
    double bytesBefore = 0;    // of the recordings already done
    long long frameBytes = 0;  // of the current recording
    ProgressFigures figures;
    Clock::time_point start, lastDrawn;
};

Progress progress;

// A file that cannot be examined counts as 0 bytes and adds nothing to the total.
long long sizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// Asked again at every drawing, so a resized window is followed.
int terminalColumns() {
    struct winsize size {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return kDefaultColumns;
    return size.ws_col;
}

// One write, so that the line never reaches the terminal in pieces.
void writeAll(const std::string& text) {
    size_t done = 0;
    // A partial write continues where it stopped and an interrupted one is repeated; on any other
    // failure the rest is dropped silently.
    while (done < text.size()) {
        const ssize_t n = write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Estimated from the frames done and capped at the file's size; 0 once the last recording is done,
// when the index is past the end.
double bytesOfCurrentFile() {
    if (progress.recording >= progress.fileBytes.size()) return 0;
    const double size = static_cast<double>(progress.fileBytes[progress.recording]);
    const double read =
        kSerHeaderBytes + static_cast<double>(progress.figures.frame) * progress.frameBytes;
    return std::min(size, read);
}

void draw(Clock::time_point now) {
    ProgressFigures& f = progress.figures;
    // The cap keeps the number at the count after the last recording, instead of one above it.
    f.recording = static_cast<int>(std::min(progress.recording + 1, progress.fileBytes.size()));
    f.doneBytes = progress.bytesBefore + bytesOfCurrentFile();
    f.seconds = std::chrono::duration<double>(now - progress.start).count();
    // Console lines still in the buffer go out first, so the line is drawn after them.
    fflush(stdout);
    // The erase after the text removes what is left of a longer earlier line.
    writeAll("\r" + progressLine(f, terminalColumns()) + "\033[K");
    progress.shown = true;
    progress.lastDrawn = now;
}

}  // namespace

void progressStart(const std::vector<std::string>& recordings) {
    progress = Progress();
    progress.terminal = isatty(STDERR_FILENO) == 1;
    if (!progress.terminal) return;
    for (const std::string& path : recordings) {
        progress.fileBytes.push_back(sizeOf(path));
        progress.figures.totalBytes += static_cast<double>(progress.fileBytes.back());
    }
    progress.figures.recordings = static_cast<int>(recordings.size());
    progress.start = Clock::now();
}

void progressRecording(int frameCount, long long frameBytes) {
    if (!progress.terminal) return;
    progress.figures.frame = 0;
    progress.figures.frames = frameCount;
    progress.frameBytes = frameBytes;
    // Drawn whatever the time since the last drawing, so a new recording shows at once.
    draw(Clock::now());
}

void progressFrame(int meteors) {
    if (!progress.terminal) return;
    ProgressFigures& f = progress.figures;
    ++f.frame;
    ++f.readFrames;
    // Relies on progressRecording having set the frame size; until then it is 0.
    f.readBytes += static_cast<double>(progress.frameBytes);
    f.meteors = meteors;
    const Clock::time_point now = Clock::now();
    if (std::chrono::duration<double>(now - progress.lastDrawn).count() >= kRedrawSeconds)
        draw(now);
}

void progressRecordingDone() {
    if (!progress.terminal) return;
    // Adds the full size in place of the estimate, before the index moves on. Frames left unread
    // thus raise the share done but not the reading rate.
    if (progress.recording < progress.fileBytes.size())
        progress.bytesBefore += static_cast<double>(progress.fileBytes[progress.recording]);
    ++progress.recording;
    progress.figures.frame = progress.figures.frames = 0;
    progress.frameBytes = 0;
}

void progressClear() {
    // Tests for a drawn line, so repeated calls write nothing.
    if (!progress.shown) return;
    writeAll("\r\033[K");
    progress.shown = false;
}

void progressEnd() {
    progressClear();
    // Makes the later calls return at once until progressStart runs again.
    progress.terminal = false;
}
