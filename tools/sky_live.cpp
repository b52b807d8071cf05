/*
 * Writes a night of SER recordings frame by frame at a set pace, so that a reader can follow files
 * that are still growing. runLive parses the options and builds a list of LiveRecording, either
 * rendered from planned skies or read from a finished night; one LiveWriter then writes them in
 * turn. A LiveRecording produces its frames on demand through a function, so the pixels of the
 * night are never all in memory. That function depends on its source: rendered recordings refer to
 * a Sky that must stay in place, replayed ones hold their input file open.
 */
#include "sky_live.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "recording_list.h"
#include "ser_format.h"
#include "ser_writer.h"
#include "sky_scene.h"

namespace skygen {

const char* const kLiveUsage =
    "       skygen live <dir> [--width W] [--height H] [--frames N] [--recordings R]\n"
    "                         [--seed S] [--meteors M] [--fps F|max] [--no-count]\n"
    "                         [--no-trailer] [--pause-in-frame MS] [--die-in-frame K]\n"
    "                         [--times] [--replay NIGHT]\n"
    "live:  the recordings of `night` (without dark frame and masks) written as a capture\n"
    "       program writes them: header with count 0, each frame at its time (F a second, or\n"
    "       as fast as it can), the trailer and then the count at the end, the next recording\n"
    "       every N frames; --no-count and --no-trailer never write them, --pause-in-frame\n"
    "       waits MS milliseconds inside every frame, --die-in-frame kills the writer inside\n"
    "       frame K of the night (from 0), --times prints when the last bytes of each\n"
    "       frame were handed over;\n"
    "       --replay writes the recordings of a finished NIGHT so instead of generated ones\n";

namespace {

struct LiveOptions {
    NightOptions night;
    double fps = 25;  // 0: as fast as it can
    bool count = true;
    bool trailer = true;
    int pauseMs = 0;
    // -1 matches no frame, as the writer counts from 0.
    long long dieInFrame = -1;
    bool times = false;
    std::string replay;  // a finished night written again instead of a generated one
};

bool wholeNumber(const std::string& text, long long lo, long long hi, long long* value) {
    // strtoll would accept leading spaces and a sign, so the first character has to be a digit: \"
    // 5\" and \"+5\" are refused. An empty text is refused too.
    if (text.empty() || (text[0] < '0' || text[0] > '9')) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // errno tells of a number too large for long long, *end of trailing characters as in \"12x\".
    // `value` is left alone on failure.
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *value = v;
    return true;
}

bool frameRate(const std::string& text, double* fps) {
    if (text == "max") {
        *fps = 0;
        return true;
    }
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // An empty text leaves *end at the terminator and needs its own test; strtod also reads
    // \"inf\" and \"nan\", which isfinite turns away. 0 is refused because it is the stored form
    // of 'max'.
    if (text.empty() || *end != '\0' || !std::isfinite(v) || v <= 0 || v > 1e6) return false;
    *fps = v;
    return true;
}

// One option with a value: true when `name` is it and its value is good.
bool takeValue(const std::string& name, const std::string& text, LiveOptions* o,
               std::string* error) {
    // One row of the option table: the name, the inclusive range and the variable that receives
    // the number.
    struct Whole {
        const char* name;
        long long lo, hi;
        long long* into;
    };
    // Copies in one common type, so that one table serves fields of different types. They start
    // with the current values because all of them are written back below, whichever option was
    // given.
    long long width = o->night.width, height = o->night.height, frames = o->night.frames,
              recordings = o->night.recordings, meteors = o->night.meteors,
              seed = static_cast<long long>(o->night.seed), pause = o->pauseMs, die = o->dieInFrame;
    const Whole wholes[] = {
        {"--width", 1, 32767, &width},          {"--height", 1, 32767, &height},
        {"--frames", 1, 1000000, &frames},      {"--recordings", 1, 999, &recordings},
        {"--meteors", 0, 100000, &meteors},     {"--seed", 0, INT64_MAX, &seed},
        {"--pause-in-frame", 0, 60000, &pause}, {"--die-in-frame", 0, INT64_MAX, &die}};
    // Kept apart so that an unknown name and a bad value get different messages.
    bool known = false, good = false;
    for (const Whole& w : wholes) {
        if (name != w.name) continue;
        known = true;
        good = wholeNumber(text, w.lo, w.hi, w.into);
        if (!good)
            *error = name + " needs a whole number from " + std::to_string(w.lo) + " to " +
                     std::to_string(w.hi) + ", not '" + text + "'";
    }
    if (name == "--fps") {
        known = true;
        good = frameRate(text, &o->fps);
        if (!good) *error = "--fps needs a frame rate above 0 or 'max', not '" + text + "'";
    }
    if (!known) *error = "unknown option '" + name + "'";
    if (!good) return false;
    // The ranges in the table make these casts lossless: the largest limit going into an int is
    // 1000000.
    o->night.width = static_cast<int>(width);
    o->night.height = static_cast<int>(height);
    o->night.frames = static_cast<int>(frames);
    o->night.recordings = static_cast<int>(recordings);
    o->night.meteors = static_cast<int>(meteors);
    o->night.seed = static_cast<uint64_t>(seed);
    o->pauseMs = static_cast<int>(pause);
    o->dieInFrame = die;
    return true;
}

bool parseLive(const std::vector<std::string>& args, LiveOptions* o, std::string* error) {
    o->night.masks = false;
    o->night.darkFits = false;
    // args[0] is the work directory. When an option is repeated, the last value wins.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& name = args[i];
        // These take no value, so they are handled before the test for a following argument.
        if (name == "--no-count" || name == "--no-trailer" || name == "--times") {
            if (name == "--no-count") o->count = false;
            if (name == "--no-trailer") o->trailer = false;
            if (name == "--times") o->times = true;
            continue;
        }
        if (i + 1 == args.size()) {
            *error = name + " needs a value";
            return false;
        }
        if (name == "--replay") {
            o->replay = args[++i];
            continue;
        }
        if (!takeValue(name, args[++i], o, error)) return false;
    }
    return true;
}

std::string recordingName(int r) {
    // `r` counts from 0 and the names from 1: r = 0 gives night-001.ser. With at most 999
    // recordings the three digits keep the names in order when sorted as text.
    char name[32];
    std::snprintf(name, sizeof name, "night-%03d.ser", r + 1);
    return name;
}

// One recording as the writer takes it: its header (the count is written last), its frames'
// bytes one by one, and its trailer's bytes (none when empty).
struct LiveRecording {
    std::string name;
    SerHeader header;
    int frames = 0;
    // Puts the bytes of frame `k` into `bytes`, resizing it; on false the reason is in `error`.
    std::function<bool(int k, std::vector<uint8_t>* bytes, std::string* error)> frame;
    std::vector<uint8_t> trailer;
};

LiveRecording rendered(const Sky& sky, const std::string& name) {
    LiveRecording r;
    r.name = name;
    r.header = recordingHeader(sky);
    r.frames = sky.frames;
    // Holds a reference to `sky`, not a copy: the Sky must outlive the recording and must not move
    // in memory.
    r.frame = [&sky](int k, std::vector<uint8_t>* bytes, std::string*) {
        const std::vector<uint16_t> samples = renderFrame(sky, k);
        // Two bytes a sample, low byte first, whatever the host's order: 0x1234 becomes 0x34,
        // 0x12.
        bytes->resize(2 * samples.size());
        for (size_t i = 0; i < samples.size(); ++i) {
            (*bytes)[2 * i] = static_cast<uint8_t>(samples[i]);
            (*bytes)[2 * i + 1] = static_cast<uint8_t>(samples[i] >> 8);
        }
        return true;
    };
    // The whole trailer is made now, while the frames are rendered only when the writer asks for
    // them.
    for (int k = 0; k < sky.frames; ++k) {
        unsigned char stamp[kSerTimestampSize];
        serFormatTimestamp(frameTicks(sky, k), stamp);
        r.trailer.insert(r.trailer.end(), stamp, stamp + kSerTimestampSize);
    }
    return r;
}

// A finished recording written again as it was first written; its file stays open for the
// frames until the writer is done.
bool replayed(const std::string& path, LiveRecording* r, std::string* error) {
    // A std::function must be copyable, so the file is shared by its copies and closed with the
    // last one. shared_ptr calls the deleter for a null pointer too, hence the test.
    std::shared_ptr<FILE> file(std::fopen(path.c_str(), "rb"), [](FILE* f) {
        if (f) std::fclose(f);
    });
    unsigned char bytes[kSerHeaderSize];
    if (!file || std::fread(bytes, 1, sizeof bytes, file.get()) != sizeof bytes) {
        *error = "cannot read the header of " + path;
        return false;
    }
    serParseHeader(bytes, &r->header);
    // The position at the end is the file size, from which serLayoutOf works out the frames and
    // the trailer.
    std::fseek(file.get(), 0, SEEK_END);
    const SerLayout layout = serLayoutOf(r->header, std::ftell(file.get()));
    r->name = std::filesystem::path(path).filename().string();
    r->frames = layout.frameCount;
    const int64_t frameBytes = layout.frameBytes;
    r->frame = [file, frameBytes, path](int k, std::vector<uint8_t>* out, std::string* error) {
        out->resize(static_cast<size_t>(frameBytes));
        // Every read seeks from the start of the file, so it does not matter where the trailer
        // read below or an earlier frame left the position.
        if (fseeko(file.get(), serFrameOffset(frameBytes, k), SEEK_SET) == 0 &&
            std::fread(out->data(), 1, out->size(), file.get()) == out->size())
            return true;
        *error = "cannot read frame " + std::to_string(k) + " of " + path;
        return false;
    };
    // Only a trailer the layout calls whole is taken over; otherwise it stays empty and the writer
    // writes none.
    if (layout.trailer == SerTrailer::whole && layout.frameCount > 0) {
        r->trailer.resize(static_cast<size_t>(layout.frameCount) * kSerTimestampSize);
        fseeko(file.get(), serFrameOffset(frameBytes, layout.frameCount), SEEK_SET);
        // A short read also leaves the trailer empty, so no partial time stamps are written.
        if (std::fread(r->trailer.data(), 1, r->trailer.size(), file.get()) != r->trailer.size())
            r->trailer.clear();
    }
    return true;
}

// Writes the night as the capture program would; `frame_` counts the frames of the whole night.
class LiveWriter {
  public:
    LiveWriter(const std::string& dir, const LiveOptions& o) : dir_(dir), o_(o) {}

    bool write(const LiveRecording& r, std::string* error) {
        SerWriter out;
        SerHeader header = r.header;
        // The real count goes in after the trailer, and only if --no-count was not given.
        header.frameCount = 0;
        bool ok = out.create(dir_ + "/" + r.name, header, error) && out.flush();
        std::vector<uint8_t> bytes;
        for (int k = 0; ok && k < r.frames; ++k) {
            // The destructor of `out` closes the file here, so `error` keeps the reason the frame
            // could not be made.
            if (!r.frame(k, &bytes, error)) return false;
            // The frame is ready before the wait, so the time to render or read it delays the
            // write only when it exceeds the time left.
            awaitFrameTime();
            ok = writeFrame(out, bytes) && out.flush();
            if (ok && o_.times) {
                std::printf("frame %s %d whole at %.6f\n", r.name.c_str(), k, lastBytesAt_);
                // Lets a program reading this output through a pipe see the line at once.
                std::fflush(stdout);
            }
            ++frame_;
        }
        // Flushed before the count is written, so a reader that finds the count can find the
        // trailer as well.
        if (ok && o_.trailer && !r.trailer.empty())
            ok = out.writeBytes(r.trailer.data(), r.trailer.size()) && out.flush();
        if (ok && o_.count) ok = out.writeFrameCount(r.frames);
        // finish comes first so that it runs even when `ok` is false and can name a failed write.
        // If create could not open the file, finish returns early and the message from create
        // stays.
        return out.finish(error) && ok;
    }

  private:
    using Clock = std::chrono::steady_clock;

    // Wall-clock time, which another process can compare with its own; the pacing uses the steady
    // clock, which clock adjustments do not move.
    static double unixSeconds() {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    // Frame n of the night is written n / fps seconds after the first.
    void awaitFrameTime() {
        // Set once a night: the later recordings continue the same schedule.
        if (frame_ == 0) start_ = Clock::now();
        if (o_.fps <= 0) return;
        // Waits for a moment counted from the start, so delays do not add up: at 25 frames a
        // second frame 50 is due 2 s after frame 0. If that has passed, the call returns at once.
        std::this_thread::sleep_until(
            start_ + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(static_cast<double>(frame_) / o_.fps)));
    }

    // The frame in two halves, so that a reader can find it half written.
    bool writeFrame(SerWriter& out, const std::vector<uint8_t>& bytes) {
        // Rounded down, with the rest in the second write: 5 bytes go out as 2 and 3.
        const size_t half = bytes.size() / 2;
        if (!out.writeBytes(bytes.data(), half)) return false;
        if (o_.dieInFrame == frame_) {
            // SIGKILL ends the process without emptying stdio's buffers or running destructors, so
            // the half frame has to be handed over first.
            out.flush();
            raise(SIGKILL);
        }
        if (o_.pauseMs > 0) {
            // Without this the first half could sit in the buffer during the pause, unseen by a
            // reader.
            if (!out.flush()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(o_.pauseMs));
        }
        // The moment the frame's last bytes are handed over: no reader can find the frame
        // whole before it, however long this process then waits for a processor.
        lastBytesAt_ = unixSeconds();
        return out.writeBytes(bytes.data() + half, bytes.size() - half);
    }

    std::string dir_;
    LiveOptions o_;
    long long frame_ = 0;
    Clock::time_point start_;
    double lastBytesAt_ = 0;
};

}  // namespace

int runLive(const std::vector<std::string>& args) {
    const auto fail = [](const std::string& message) {
        std::fprintf(stderr, "skygen: %s\n", message.c_str());
        return 1;
    };
    // rfind with position 0 tests for a prefix: an option standing where the directory belongs is
    // refused.
    if (args.empty() || args[0].rfind("--", 0) == 0) return fail("live needs a work directory");
    LiveOptions o;
    std::string error;
    if (!parseLive(args, &o, &error)) return fail(error);
    const std::string& dir = args[0];
    std::error_code made;
    // A directory that exists already is no error.
    std::filesystem::create_directories(dir, made);
    if (made) return fail("cannot create " + dir + ": " + made.message());
    std::vector<Sky> skies;
    std::vector<LiveRecording> recordings;
    // A replay takes nothing from the night options such as size or seed; the pace, count,
    // trailer, pause and kill options still apply.
    if (!o.replay.empty()) {
        for (const std::string& path : listRecordings(o.replay.c_str())) {
            recordings.emplace_back();
            if (!replayed(path, &recordings.back(), &error)) return fail(error);
        }
        std::printf("replaying %zu recordings of %s\n", recordings.size(), o.replay.c_str());
    } else {
        // The plan of the whole night first, so that its meteors are printed before any is
        // written.
        skies.resize(static_cast<size_t>(o.night.recordings));
        Scene scene;
        for (int r = 0; r < o.night.recordings; ++r) {
            const std::string name = recordingName(r);
            if (!nightRecording(o.night, r, &skies[r], &scene.distractors, &error, name))
                return fail(error);
            // Has to come before rendered, which makes the header and the time stamps from the
            // sky. With 'max' the sky keeps the rate it was planned with.
            if (o.fps > 0) skies[r].fps = o.fps;
            scene.files.push_back(name);
            // In the order the detector meets them: by first frame within the recording.
            std::vector<Meteor> meteors = skies[r].meteors;
            // Sorts a copy, so the sky keeps its own order; meteors that start in the same frame
            // stay as they were planned.
            std::stable_sort(meteors.begin(), meteors.end(), [](const Meteor& a, const Meteor& b) {
                return a.firstFrame < b.firstFrame;
            });
            for (const Meteor& m : meteors) scene.meteors.push_back({name, m});
        }
        // A loop of its own, after all skies are filled: the recordings refer to the elements of
        // `skies`, which must not be resized from here on.
        for (int r = 0; r < o.night.recordings; ++r)
            recordings.push_back(rendered(skies[r], scene.files[r]));
        std::printf("%s", describe(scene).c_str());
    }
    // Without this, --die-in-frame would lose whatever is still in the buffer.
    std::fflush(stdout);
    // One writer for all recordings, because its frame number and start time run through the whole
    // night.
    LiveWriter writer(dir, o);
    for (const LiveRecording& r : recordings)
        if (!writer.write(r, &error)) return fail(error);
    return 0;
}

}  // namespace skygen
