// The night report's pictures: each meteor's still (its frames stacked by their maximum,
// cropped around the track, stretched so that the stars show) and clip (the same crop over its
// frames and a few before and after), and the summary picture with the meteors' numbers.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "main.h"
#include "report_clip.h"
#include "report_private.h"
#include "run_private.h"

namespace {

// Frames of the recording shown before the meteor's first and after its last detected frame.
constexpr int kClipContext = 4;
// The clip plays slowly enough to follow a meteor of a few frames.
constexpr double kClipRate = 5.0;
// Around the track: at least this margin, and at least this side, in samples.
constexpr int kCropMargin = 40;
constexpr int kCropLeastSide = 160;
// Pictures smaller than this on their shorter side are enlarged (at most 4 times).
constexpr int kShownLeastSide = 320;
// A clip is made no larger than this on its longer side: the encoding's cost grows with its
// samples, and the still shows the detail.
constexpr int kClipLongestSide = 480;
// The sky's level in a still is its median; a clip's, whose frames are not stacked, lies a
// little higher, which takes most of the sensor noise out of the picture and out of the
// encoding's work (a noisy sky costs the encoder many times a dark one).
constexpr double kStillBlack = 0.5, kClipBlack = 0.8;

int evenBelow(int v) { return v & ~1; }

// An interval of at least `least` samples around [lo, hi] within [0, size), starting on an even
// sample and of even length so that the crop keeps the phase of the colour mosaic.
std::pair<int, int> cropSpan(double lo, double hi, int size, int least) {
    const double margin = std::max<double>(kCropMargin, 0.3 * (hi - lo));
    double a = lo - margin, b = hi + margin;
    if (b - a < least) {
        const double centre = 0.5 * (a + b);
        a = centre - 0.5 * least;
        b = centre + 0.5 * least;
    }
    const int length = std::min(evenBelow(size), std::max(2, evenBelow(static_cast<int>(b - a))));
    const int start =
        std::clamp(evenBelow(static_cast<int>(std::floor(a))), 0, evenBelow(size - length));
    return {start, length};
}

cv::Rect cropOf(const MeteorTrack& t, int width, int height) {
    const auto [x, w] = cropSpan(std::min(t.firstAx, t.lastAx), std::max(t.firstAx, t.lastAx),
                                 width, kCropLeastSide);
    const auto [y, h] = cropSpan(std::min(t.firstAy, t.lastAy), std::max(t.firstAy, t.lastAy),
                                 height, kCropLeastSide);
    return cv::Rect(x, y, w, h);
}

int enlargement(cv::Size size) {
    const int side = std::max(1, std::min(size.width, size.height));
    return std::clamp((kShownLeastSide + side - 1) / side, 1, 4);
}

// The black and white points of a stretch, per colour: the sky's median and a level that only
// the brightest few samples pass, so that the background is dark and neutral (the balanced
// mosaic leaves it blue) and the stars stand out.
struct Levels {
    cv::Scalar black{0, 0, 0}, white{65535, 65535, 65535};
};

constexpr int kValues = 65536;

// The sample value of each colour below which `share` of the colour's samples lie, as the
// order statistic of a histogram: the same value a sort would find.
std::array<double, 3> sharesOf(const cv::Mat& colour16, double share) {
    std::vector<std::uint32_t> counts(3 * kValues, 0);
    for (int y = 0; y < colour16.rows; ++y) {
        const unsigned short* p = colour16.ptr<unsigned short>(y);
        for (int x = 0; x < 3 * colour16.cols; x += 3) {
            ++counts[p[x]];
            ++counts[kValues + p[x + 1]];
            ++counts[2 * kValues + p[x + 2]];
        }
    }
    const std::size_t rank =
        static_cast<std::size_t>(share * static_cast<double>(colour16.total() - 1));
    std::array<double, 3> values{};
    for (int c = 0; c < 3; ++c) {
        const std::uint32_t* count = &counts[static_cast<std::size_t>(c) * kValues];
        std::size_t below = 0;
        int v = 0;
        while (below + count[v] <= rank) below += count[v++];
        values[c] = v;
    }
    return values;
}

Levels levelsOf(const cv::Mat& colour16, double blackShare) {
    const std::array<double, 3> black = sharesOf(colour16, blackShare);
    const std::array<double, 3> white = sharesOf(colour16, 0.998);
    Levels l;
    for (int c = 0; c < 3; ++c) {
        l.black[c] = black[c];
        l.white[c] = std::max(white[c], black[c] + 256.0);
    }
    return l;
}

// A picture made smaller by the whole factor that keeps it at least as large as `shown` (each
// sample the mean of a block, the fast case of an area resize), then made smaller or larger by
// interpolation: as smooth as an area resize all the way down, at a fraction of its cost.
cv::Mat resized(const cv::Mat& picture, cv::Size shown) {
    if (picture.size() == shown) return picture;
    const int whole =
        std::max(1, std::min(picture.cols / shown.width, picture.rows / shown.height));
    cv::Mat out = picture;
    if (whole > 1)
        cv::resize(picture, out, cv::Size(picture.cols / whole, picture.rows / whole), 0, 0,
                   cv::INTER_AREA);
    if (out.size() != shown) cv::resize(out, out, shown, 0, 0, cv::INTER_LINEAR);
    return out;
}

// 16-bit colour to 8 bits: black to white mapped onto 0 to 1 and lifted by a square root,
// which brings out faint stars without flattening the meteor. A table per colour holds the
// shown level of every sample value, so that a picture costs a look-up per sample.
class Stretch {
  public:
    explicit Stretch(const Levels& l) : table_(3 * kValues) {
        for (int c = 0; c < 3; ++c) {
            const float black = static_cast<float>(l.black[c]);
            const float range = static_cast<float>(l.white[c] - l.black[c]);
            unsigned char* t = &table_[static_cast<std::size_t>(c) * kValues];
            const int low = std::clamp(static_cast<int>(l.black[c]), 0, kValues - 1);
            const int high = std::clamp(static_cast<int>(l.white[c]) + 1, low, kValues);
            std::fill(t, t + low, 0);
            for (int v = low; v < high; ++v) {
                const float f = std::clamp((static_cast<float>(v) - black) / range, 0.0f, 1.0f);
                t[v] = cv::saturate_cast<unsigned char>(255.0f * std::sqrt(f));
            }
            std::fill(t + high, t + kValues, 255);
        }
    }

    // The picture stretched, then enlarged or made smaller to `shown`.
    cv::Mat operator()(const cv::Mat& colour16, cv::Size shown) const {
        cv::Mat out(colour16.size(), CV_8UC3);
        const unsigned char* t = table_.data();
        for (int y = 0; y < colour16.rows; ++y) {
            const unsigned short* p = colour16.ptr<unsigned short>(y);
            unsigned char* q = out.ptr<unsigned char>(y);
            for (int x = 0; x < 3 * colour16.cols; x += 3) {
                q[x] = t[p[x]];
                q[x + 1] = t[kValues + p[x + 1]];
                q[x + 2] = t[2 * kValues + p[x + 2]];
            }
        }
        return resized(out, shown);
    }

  private:
    std::vector<unsigned char> table_;
};

cv::Mat colourOf(const cv::Mat& mosaic16, SerMosaic mosaic) {
    cv::Mat colour;
    cv::cvtColor(mosaic16, colour, colourConversionOf(mosaic));
    return colour;
}

cv::Point shownPoint(double x, double y, const cv::Rect& crop, int scale) {
    return cv::Point(static_cast<int>(std::lround((x - crop.x + 0.5) * scale)),
                     static_cast<int>(std::lround((y - crop.y + 0.5) * scale)));
}

// Rings, not dots, so that the ends of the streak stay visible: green where it began, red where
// it ended.
void markEnds(cv::Mat& picture, const MeteorTrack& t, const cv::Rect& crop, int scale) {
    const int radius = 6 + 2 * scale;
    cv::circle(picture, shownPoint(t.firstAx, t.firstAy, crop, scale), radius,
               cv::Scalar(60, 220, 60), 2, cv::LINE_AA);
    cv::circle(picture, shownPoint(t.lastAx, t.lastAy, crop, scale), radius,
               cv::Scalar(60, 60, 240), 2, cv::LINE_AA);
}

bool writePicture(const std::string& path, const cv::Mat& picture) {
    std::string failure;
    if (writePngFile(path, picture, failure)) return true;
    fprintf(stderr, "%s\n", failure.c_str());
    return false;
}

cv::Mat cropOfFrame(const Recording& rec, const cv::Rect& crop) {
    const cv::Mat frame(rec.height, rec.width, CV_16UC1, NewImage);
    return frame(crop).clone();
}

bool frameRead(const std::function<bool(int)>& frameAt, const Recording& rec, int k) {
    if (frameAt(k)) return true;
    fprintf(stderr, "%s: frame %d cannot be read again for the report\n", rec.path, k);
    return false;
}

// The still from the stack of the meteor's frames.
bool writeStill(const cv::Mat& stack, SerMosaic mosaic, ReportMeteor& m, const cv::Rect& crop,
                const std::string& folder, const std::string& name) {
    const cv::Mat colour = colourOf(stack, mosaic);
    const int scale = enlargement(crop.size());
    cv::Mat picture = Stretch(levelsOf(colour, kStillBlack))(colour, crop.size() * scale);
    markEnds(picture, m.track, crop, scale);
    if (!writePicture(folder + "/" + name, picture)) return false;
    m.still = name;
    m.stillWidth = picture.cols;
    m.stillHeight = picture.rows;
    return true;
}

void captionFrame(cv::Mat& picture, int k, bool detected) {
    char text[32];
    snprintf(text, sizeof text, "frame %d", k);
    const cv::Scalar colour = detected ? cv::Scalar(80, 80, 255) : cv::Scalar(200, 200, 200);
    cv::putText(picture, text, cv::Point(6, picture.rows - 8), cv::FONT_HERSHEY_SIMPLEX, 0.5,
                colour, 1, cv::LINE_AA);
}

// The crop enlarged as the still is, or made smaller to the longest side a clip has; of even
// sides, as the encoder needs.
cv::Size clipSize(cv::Size crop) {
    const int scale = enlargement(crop);
    const int longest = std::max(crop.width, crop.height) * scale;
    const double factor = std::min(1.0, static_cast<double>(kClipLongestSide) / longest) * scale;
    const auto even = [&](int side) {
        return std::max(2, evenBelow(static_cast<int>(std::lround(side * factor))));
    };
    return cv::Size(even(crop.width), even(crop.height));
}

// The clip's frames as they are read: stretched by the levels of its first frame, numbered.
struct ClipWriter {
    report::ClipFile video;
    std::unique_ptr<Stretch> stretch;
    cv::Size shown;

    bool open(const std::string& stem, const cv::Rect& crop) {
        shown = clipSize(crop.size());
        if (video.open(stem, shown, kClipRate)) return true;
        fprintf(stderr, "%s.mp4: cannot be opened for writing: %s\n", stem.c_str(),
                video.failure().c_str());
        return false;
    }
    void add(const cv::Mat& part, SerMosaic mosaic, int k, bool detected) {
        cv::Mat colour = colourOf(part, mosaic);
        cv::GaussianBlur(colour, colour, cv::Size(3, 3), 0);
        if (!stretch) stretch = std::make_unique<Stretch>(levelsOf(colour, kClipBlack));
        cv::Mat picture = (*stretch)(colour, shown);
        captionFrame(picture, k, detected);
        video.write(picture);
    }
    // True when the whole clip is in its file; otherwise named in one line.
    bool close() {
        if (video.close() && video.pictures() > 0) return true;
        fprintf(stderr, "%s: cannot be written: %s\n", video.file().c_str(),
                video.failure().c_str());
        return false;
    }
};

}  // namespace

MeteorFrames gatherMeteorFrames(const Recording& rec, int examined, const MeteorTrack& track,
                                const std::function<bool(int)>& frameAt) {
    MeteorFrames f;
    f.mosaic = rec.mosaic;
    f.crop = cropOf(track, rec.width, rec.height);
    f.first = std::max(0, track.firstFrame - kClipContext);
    f.last = std::min(examined - 1, track.lastFrame + kClipContext);
    for (int k = f.first; k <= f.last; ++k) {
        if (!frameRead(frameAt, rec, k)) {
            f.whole = false;
            break;
        }
        f.parts.push_back(cropOfFrame(rec, f.crop));
    }
    return f;
}

// One pass over the clip's frames: each is added to the clip and, while the meteor lasts, to
// the still's stack.
bool makeMeteorMedia(const MeteorFrames& f, ReportMeteor& m, const std::string& folder) {
    char name[32];
    snprintf(name, sizeof name, "meteor-%4.4d", m.track.number);
    const std::string stem = folder + "/" + name;
    m.clipFirst = f.first;
    m.clipLast = f.last;
    ClipWriter clip;
    const bool clipOpen = clip.open(stem, f.crop);
    cv::Mat stack;
    for (size_t i = 0; i < f.parts.size(); ++i) {
        const int k = f.first + static_cast<int>(i);
        const bool detected = k >= m.track.firstFrame && k <= m.track.lastFrame;
        if (detected) stack = stack.empty() ? f.parts[i] : cv::max(stack, f.parts[i]);
        if (clipOpen) clip.add(f.parts[i], f.mosaic, k, detected);
    }
    const bool clipWritten = clipOpen && clip.close();
    if (clipWritten) {
        m.clip = clip.video.file().substr(folder.size() + 1);
        m.clipFrames = clip.video.pictures();
        m.clipWidth = clip.shown.width;
        m.clipHeight = clip.shown.height;
        m.clipRate = kClipRate;
    }
    const bool still =
        f.whole && writeStill(stack, f.mosaic, m, f.crop, folder, std::string(name) + ".png");
    return still && clipWritten && f.whole;
}

bool writeNumberedSummary(const cv::Mat& stacked, const std::vector<MeteorTrack>& tracks,
                          const std::string& path, std::string& failure) {
    if (stacked.empty()) return true;
    cv::Mat grey, picture;
    stacked.convertTo(grey, CV_8U, 0.125, 0);
    cv::cvtColor(grey, picture, cv::COLOR_GRAY2BGR);
    const double fontScale = std::max(0.6, stacked.cols / 1600.0);
    const int offset = static_cast<int>(6 * fontScale);
    for (const MeteorTrack& t : tracks) {
        // Beside the end where the track began, on the side away from the streak: the first
        // frame's streak reaches back behind its mean position by about half a frame's move.
        const std::string label = std::to_string(t.number);
        const int thickness = std::max(1, static_cast<int>(fontScale * 1.5));
        int baseline = 0;
        const cv::Size text =
            cv::getTextSize(label, cv::FONT_HERSHEY_SIMPLEX, fontScale, thickness, &baseline);
        const double dx = t.firstAx - t.lastAx, dy = t.firstAy - t.lastAy;
        const double len = std::max(1.0, std::hypot(dx, dy));
        const double move = len / std::max(1, t.frames - 1);
        const double away = offset + 0.5 * (move + std::max(text.width, text.height));
        const cv::Point at(
            std::clamp(static_cast<int>(t.firstAx + dx / len * away - 0.5 * text.width), 0,
                       std::max(0, picture.cols - text.width)),
            std::clamp(static_cast<int>(t.firstAy + dy / len * away + 0.5 * text.height),
                       text.height, std::max(text.height, picture.rows - baseline)));
        cv::putText(picture, label, at, cv::FONT_HERSHEY_SIMPLEX, fontScale,
                    cv::Scalar(40, 210, 255), thickness, cv::LINE_AA);
    }
    return writePngFile(path, picture, failure);
}

// The clips' encoder (x264) takes its buffers through memalign, and its AVX-512 code reads
// parts of its frames it never wrote: a clip's bytes followed whatever the heap held there
// before (an earlier recording's buffers, freed in an order that follows the workers and their
// timing). Here every memalign of the process (the encoder's, and one of the parallel run
// time's at its start) is served zeroed, so that a clip is the same for every worker count and
// every timing. The rules are memalign's: any power of two, NULL and ENOMEM when refused.
extern "C" void* memalign(size_t alignment, size_t size) {
    size_t power = sizeof(void*);
    while (power < alignment) power <<= 1;
    void* block = nullptr;
    const int failure = posix_memalign(&block, power, size);
    if (failure != 0) {
        errno = failure;
        return nullptr;
    }
    std::memset(block, 0, size);
    return block;
}
