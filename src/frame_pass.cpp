// The frame pass: every frame cleaned (dark frame, colour balance, record mask) and, from the
// second frame of a recording on, its brightening over the frame before counted after the noise
// removal and the detect mask, in one pass per sample over chunks of rows in the widest vectors
// of the processor (chosen at run time by Highway). The binarised difference is written only
// when asked for: a candidate frame makes it again from the two cleaned frames, sample for
// sample as the count saw it.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "frame_pass.cpp"
#include <hwy/cache_control.h>
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <type_traits>
#include <vector>

#include "adaptive_rows-inl.h"
#include "frame_pass_job.h"
#include "wide_lanes-inl.h"

HWY_BEFORE_NAMESPACE();
namespace framepass {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;
using wide::HWY_NAMESPACE::columnParity;
using wide::HWY_NAMESPACE::forSteps;

enum class Balance { none, all, sites };

// How one row of the frame as read becomes its cleaned row and its difference to the row of
// the previous frame.
struct RowWork {
    const Sample* samples;
    const Sample* dark;
    const Sample* previous;
    Sample* cleaned;     // written when kStore
    Sample* difference;  // written when kDiff
    std::size_t n;
    Sample blueX;
    bool stream = false;  // `cleaned` written past the caches where its row allows
};

// The samples of one step from column i cleaned: dark frame, colour balance (all samples
// halved, or all but the blue sites of the row).
template <bool kDark, Balance kBalance, class D>
HWY_INLINE hn::Vec<D> cleanedStep(D d, const RowWork& w, std::size_t i) {
    auto v = hn::LoadU(d, w.samples + i);
    if constexpr (kDark) v = hn::SaturatedSub(v, hn::LoadU(d, w.dark + i));
    if constexpr (kBalance == Balance::all) v = hn::ShiftRight<1>(v);
    if constexpr (kBalance == Balance::sites) {
        const auto keep = hn::Eq(columnParity(d, i), hn::Set(d, w.blueX));
        v = hn::IfThenElse(keep, v, hn::ShiftRight<1>(v));
    }
    return v;
}

// How far ahead of the step the frames it reads are asked for. The three streams of a step (the
// frame, the dark frame, the frame before) come from memory, and the processor's own prefetch
// stops at each 4 KB page: asked for 4 KB ahead, two workers passed a frame in memory about a
// fifth faster (2 cores; 1920 x 1080).
constexpr std::size_t kAheadBytes = 4096;

template <class T>
HWY_INLINE void askAhead(const T* p, std::size_t i) {
    hwy::Prefetch(reinterpret_cast<const char*>(p + i) + kAheadBytes);
}

// Whether a row at `p` can be written in whole vectors past the caches: each vector step of it
// begins on a vector boundary.
bool streamable(const Sample* p) {
    const std::size_t bytes = hn::Lanes(wide::HWY_NAMESPACE::Whole()) * sizeof(Sample);
    return reinterpret_cast<std::uintptr_t>(p) % bytes == 0;
}

// A cleaned step stored, in whole vectors past the caches when `stream`: the cleaned frame is
// read again only by the next frame's pass, long after it has left them, and writing it there
// spares reading each line from memory before it is written (on 2 cores of a loaded machine
// the pass of a frame in memory took a quarter less). The samples of a row's end are stored as
// always, as a streamed store of one lane may write more.
template <class D>
HWY_INLINE void storeCleaned(D d, hn::Vec<D> v, Sample* at, bool stream) {
    if constexpr (std::is_same_v<D, wide::HWY_NAMESPACE::Whole>) {
        if (stream) {
            hn::Stream(v, d, at);
            return;
        }
    }
    hn::StoreU(v, d, at);
}

// Dark frame, colour balance and the difference, each sample loaded once; the record mask
// follows over its runs.
template <bool kDark, Balance kBalance, bool kStore, bool kDiff>
void cleanRowAs(const RowWork& w) {
    const bool stream = kStore && w.stream && streamable(w.cleaned);
    forSteps(w.n, [&](auto d, std::size_t i) {
        askAhead(w.samples, i);
        if constexpr (kDark) askAhead(w.dark, i);
        if constexpr (kDiff) askAhead(w.previous, i);
        const auto v = cleanedStep<kDark, kBalance>(d, w, i);
        if constexpr (kStore) storeCleaned(d, v, w.cleaned + i, stream);
        if constexpr (kDiff)
            hn::StoreU(hn::SaturatedSub(v, hn::LoadU(d, w.previous + i)), d, w.difference + i);
    });
}

template <class F>
void withFlag(bool flag, const F& f) {
    if (flag)
        f(std::true_type{});
    else
        f(std::false_type{});
}

template <bool kDark, bool kStore, bool kDiff>
void cleanRowWith(Balance balance, const RowWork& w) {
    switch (balance) {
        case Balance::none:
            return cleanRowAs<kDark, Balance::none, kStore, kDiff>(w);
        case Balance::all:
            return cleanRowAs<kDark, Balance::all, kStore, kDiff>(w);
        case Balance::sites:
            return cleanRowAs<kDark, Balance::sites, kStore, kDiff>(w);
    }
}

void cleanRow(bool dark, Balance balance, bool store, bool diff, const RowWork& w) {
    withFlag(dark, [&](auto kDark) {
        withFlag(store, [&](auto kStore) {
            withFlag(diff, [&](auto kDiff) {
                cleanRowWith<decltype(kDark)::value, decltype(kStore)::value,
                             decltype(kDiff)::value>(balance, w);
            });
        });
    });
}

void zeroRuns(Sample* row, const MaskRows& mask, int y) {
    for (const MaskRun* r = mask.first(y); r != mask.first(y + 1); ++r)
        std::fill(row + r->begin, row + r->end, Sample{0});
}

// The samples of row `mid` that stay above the threshold after the noise removal, in columns
// [first, first + n): above it and not isolated (all four direct neighbours below it). The
// count; when kWrite, `out` takes 65535 there and 0 elsewhere. The neighbours outside the frame
// and the rows of a frame's border are 65535, which is never below the threshold, so the border
// samples are never isolated.
template <bool kWrite>
std::int64_t keptSamples(const Sample* up, const Sample* mid, const Sample* down, Sample* out,
                         std::size_t first, std::size_t n, Sample threshold) {
    std::int64_t count = 0;
    forSteps(n, [&](auto d, std::size_t j) {
        const std::size_t i = first + j;
        const auto t = hn::Set(d, threshold);
        const auto above = hn::Gt(hn::LoadU(d, mid + i), t);
        // Most of a difference is dark: its neighbours need not be looked at.
        if (hn::AllFalse(d, above)) {
            if constexpr (kWrite) hn::StoreU(hn::Zero(d), d, out + i);
            return;
        }
        const auto sidesBelow =
            hn::And(hn::Lt(hn::LoadU(d, mid + i - 1), t), hn::Lt(hn::LoadU(d, mid + i + 1), t));
        const auto rowsBelow =
            hn::And(hn::Lt(hn::LoadU(d, up + i), t), hn::Lt(hn::LoadU(d, down + i), t));
        const auto kept = hn::AndNot(hn::And(sidesBelow, rowsBelow), above);
        count += static_cast<std::int64_t>(hn::CountTrue(d, kept));
        if constexpr (kWrite) hn::StoreU(hn::VecFromMask(d, kept), d, out + i);
    });
    return count;
}

// Row y after the noise removal, the detect mask and the binarisation: the segments between
// the detect mask's runs are tested, the runs themselves count nothing.
template <bool kWrite>
std::int64_t finishRow(const PassJob& job, int y, const Sample* up, const Sample* mid,
                       const Sample* down) {
    Sample* out = kWrite ? job.difference + static_cast<std::ptrdiff_t>(y) * job.width : nullptr;
    std::int64_t count = 0;
    std::size_t x = 0;
    const auto width = static_cast<std::size_t>(job.width);
    for (const MaskRun* r = job.detect.first(y); r != job.detect.first(y + 1); ++r) {
        const auto begin = static_cast<std::size_t>(r->begin);
        const auto end = static_cast<std::size_t>(r->end);
        count += keptSamples<kWrite>(up, mid, down, out, x, begin - x, job.threshold);
        if constexpr (kWrite) std::fill(out + begin, out + end, Sample{0});
        x = end;
    }
    return count + keptSamples<kWrite>(up, mid, down, out, x, width - x, job.threshold);
}

// The scratch rows of one worker: three differences (the row and both neighbours) and a row
// of 65535 standing for the neighbours outside the frame, each with a 65535 on either side.
class Scratch {
  public:
    Sample* row(int k) { return rows_.data() + k * stride_ + kPad; }
    Sample* border() { return row(3); }
    void fit(std::size_t width) {
        if (width == width_) return;
        width_ = width;
        stride_ = static_cast<std::ptrdiff_t>(width) + 2 * kPad;
        rows_.assign(static_cast<std::size_t>(4 * stride_), Sample{0xFFFF});
    }

  private:
    static constexpr std::ptrdiff_t kPad = 32;
    std::vector<Sample> rows_;
    std::size_t width_ = 0;
    std::ptrdiff_t stride_ = 0;
};

// Row y of the frame as read; `samples` may begin at a later row than the frame.
const Sample* samplesOfRow(const PassJob& job, int y) {
    return job.samples + static_cast<std::ptrdiff_t>(y - job.samplesFirstRow) * job.width;
}

Balance balanceOfRow(const PassJob& job, int y) {
    if (job.mosaic == SerMosaic::mono) return Balance::none;
    return (y & 1) == job.blueY ? Balance::sites : Balance::all;
}

// The difference of row y into `into`; row y of the cleaned frame is written as well when
// `store` (the chunk's own rows), while a neighbour row of another chunk is only read.
void differenceOfRow(const PassJob& job, int y, bool store, Sample* into) {
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(y) * job.width;
    const auto n = static_cast<std::size_t>(job.width);
    if (!job.samples) {
        // The frame is cleaned already: only the difference.
        cleanRow(false, Balance::none, false, true,
                 {job.cleaned + at, nullptr, job.previous + at, nullptr, into, n, 0});
        return;
    }
    const RowWork w{samplesOfRow(job, y),
                    job.dark ? job.dark + at : nullptr,
                    job.previous + at,
                    job.cleaned + at,
                    into,
                    n,
                    static_cast<Sample>(job.blueX),
                    job.streamCleaned};
    cleanRow(job.dark != nullptr, balanceOfRow(job, y), store, true, w);
    if (store) zeroRuns(job.cleaned + at, job.record, y);
    zeroRuns(into, job.record, y);
}

template <bool kWrite>
std::int64_t countChunk(const PassJob& job, int begin, int end, Scratch& s) {
    const int H = job.height;
    Sample* const border = s.border();
    Sample* ring[3] = {s.row(0), s.row(1), s.row(2)};
    Sample* up = border;
    if (begin > 0) differenceOfRow(job, begin - 1, false, up = ring[0]);
    Sample* mid = ring[1];
    Sample* spare = ring[2];
    differenceOfRow(job, begin, true, mid);
    std::int64_t count = 0;
    for (int y = begin; y < end; ++y) {
        Sample* down = border;
        if (y + 1 < H) differenceOfRow(job, y + 1, y + 1 < end, down = spare);
        const bool interior = y > 0 && y < H - 1;
        count += finishRow<kWrite>(job, y, interior ? up : border, mid, interior ? down : border);
        spare = up == border ? ring[0] : up;
        up = mid;
        mid = down;
    }
    return count;
}

// The work of cleaning row y of the frame as read into its row of `cleaned`, nothing compared.
RowWork cleaningOfRow(const PassJob& job, int y) {
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(y) * job.width;
    return {samplesOfRow(job, y),
            job.dark ? job.dark + at : nullptr,
            nullptr,
            job.cleaned + at,
            nullptr,
            static_cast<std::size_t>(job.width),
            static_cast<Sample>(job.blueX),
            job.streamCleaned};
}

// Row y of the frame as read cleaned into its row of `cleaned`, nothing compared.
void cleanRowOnly(const PassJob& job, int y) {
    const RowWork w = cleaningOfRow(job, y);
    cleanRow(job.dark != nullptr, balanceOfRow(job, y), true, false, w);
    zeroRuns(w.cleaned, job.record, y);
}

std::int64_t passChunkOf(const PassJob& job, int begin, int end, Scratch& scratch) {
    if (!job.compare) {
        for (int y = begin; y < end; ++y) cleanRowOnly(job, y);
        return 0;
    }
    if (job.difference) return countChunk<true>(job, begin, end, scratch);
    return countChunk<false>(job, begin, end, scratch);
}

// The samples a chunk reads for itself: kept from one frame to the next, grown when a chunk
// needs more.
class RowsRead {
  public:
    Sample* hold(std::size_t samples) {
        if (samples > held_.size()) held_.resize(samples);
        return held_.data();
    }

  private:
    std::vector<Sample> held_;
};

// The chunk's rows read first, with the rows on either side whose differences its noise removal
// looks at; a chunk whose read came up short is still passed (the reader discards its frame).
std::int64_t passChunkReading(const PassJob& job, int begin, int end, Scratch& scratch) {
    thread_local RowsRead rowsRead;
    const int first = job.compare ? std::max(0, begin - 1) : begin;
    const int last = job.compare ? std::min(job.height, end + 1) : end;
    const auto width = static_cast<std::size_t>(job.width);
    Sample* const into = rowsRead.hold(static_cast<std::size_t>(last - first) * width);
    job.rows->read(job.rows->context, first, last - first, into);
    PassJob chunk = job;
    chunk.samples = into;
    chunk.samplesFirstRow = first;
    return passChunkOf(chunk, begin, end, scratch);
}

// The rows [begin, end) of one chunk: cleaned and, when comparing, counted (and written when the
// job asks for the difference).
std::int64_t PassChunk(const PassJob& job, int begin, int end) {
    thread_local Scratch scratch;
    scratch.fit(static_cast<std::size_t>(job.width));
    const std::int64_t count = job.rows ? passChunkReading(job, begin, end, scratch)
                                        : passChunkOf(job, begin, end, scratch);
    // The streamed stores of the chunk reach memory before the region's end hands its rows on.
    if (job.streamCleaned) hwy::FlushStream();
    return count;
}

// Row y of the frame as read cleaned and compared with its row of the reference in the same
// steps, each sample loaded once: for a row of no record mask that onlyCompares.
template <bool kDark, Balance kBalance>
void cleanAndCompareRowAs(const RowWork& w, Sample* reference, int y,
                          const adaptive::HWY_NAMESPACE::HiddenRuns& hidden,
                          const adaptive::PassRules& rules, adaptive::PassResult& out) {
    const auto cleanedAt = [&](auto d, std::size_t i) {
        const auto v = cleanedStep<kDark, kBalance>(d, w, i);
        hn::StoreU(v, d, w.cleaned + i);
        return v;
    };
    adaptive::HWY_NAMESPACE::compareRowFrom(cleanedAt, reference, w.n, y, hidden, rules, out);
}

void cleanAndCompareRow(const PassJob& job, int y, Sample* reference,
                        const adaptive::HWY_NAMESPACE::HiddenRuns& hidden,
                        const adaptive::PassRules& rules, adaptive::PassResult& out) {
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(y) * job.width;
    const RowWork w = cleaningOfRow(job, y);
    withFlag(job.dark != nullptr, [&](auto kDark) {
        constexpr bool dark = decltype(kDark)::value;
        switch (balanceOfRow(job, y)) {
            case Balance::none:
                return cleanAndCompareRowAs<dark, Balance::none>(w, reference + at, y, hidden,
                                                                 rules, out);
            case Balance::all:
                return cleanAndCompareRowAs<dark, Balance::all>(w, reference + at, y, hidden, rules,
                                                                out);
            case Balance::sites:
                return cleanAndCompareRowAs<dark, Balance::sites>(w, reference + at, y, hidden,
                                                                  rules, out);
        }
    });
}

// The adaptive detector's rows [begin, end): each row cleaned (unless the frame is cleaned
// already) and, while it is in cache, compared with the reference, the reference moved towards
// it and the noise tallied, as `rules` say. A row that is only compared and has no record mask
// is compared while it is cleaned.
void AdaptiveChunk(const PassJob& job, const adaptive::PassRules& rules, Sample* reference,
                   int begin, int end, adaptive::PassResult& out) {
    const auto n = static_cast<std::size_t>(job.width);
    for (int y = begin; y < end; ++y) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(y) * job.width;
        const adaptive::HWY_NAMESPACE::HiddenRuns hidden{job.detect.first(y),
                                                         job.detect.first(y + 1)};
        if (job.samples && job.record.first(y) == job.record.first(y + 1) &&
            adaptive::HWY_NAMESPACE::onlyCompares(rules, y)) {
            cleanAndCompareRow(job, y, reference, hidden, rules, out);
            continue;
        }
        if (job.samples) cleanRowOnly(job, y);
        adaptive::HWY_NAMESPACE::passRow(job.cleaned + at, reference + at, n, y, hidden, rules,
                                         out);
    }
}

// The target this code was compiled for, by name (for the benchmark and the tests).
const char* TargetOfPass() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace framepass
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#include <cstring>

#include "image.h"
#include "kernel_rows.h"
#include "main.h"
#include "parallel.h"
#include "run_private.h"

namespace framepass {

HWY_EXPORT(PassChunk);
HWY_EXPORT(AdaptiveChunk);
HWY_EXPORT(TargetOfPass);

namespace {

using lanes::rowStart;

bool holdsPicture(const cv::Mat& mask) { return mask.data != nullptr && !mask.empty(); }

// Row y of the mask applied to row y of the frame: the frame width is the mask's.
void maskRowOf(const cv::Mat& mask, int y, unsigned short* image) {
    rows::maskRow(rowStart(image, y, mask.cols), mask.cols,
                  mask.data + static_cast<size_t>(y) * mask.step[0], mask.elemSize());
}

// Where the blue site of a 2x2 cell of a Bayer mosaic is: the samples the colour balance
// leaves as they are. A monochrome frame is not balanced at all.
struct BlueSite {
    int x, y;
};

BlueSite blueSiteOf(SerMosaic mosaic) {
    switch (mosaic) {
        case SerMosaic::grbg:
            return {0, 1};
        case SerMosaic::gbrg:
            return {1, 0};
        case SerMosaic::bggr:
            return {0, 0};
        default:
            return {1, 1};
    }
}

void balanceColours(unsigned short* image, int W, int H, SerMosaic mosaic) {
    if (mosaic == SerMosaic::rggb) {
        WBImageRG(image, W, H);
    } else if (mosaic != SerMosaic::mono) {
        const BlueSite blue = blueSiteOf(mosaic);
        WBImageBlueAt(image, W, H, blue.x, blue.y);
    }
}

// The first column from x on whose byte is not 0, or `end`: eight bytes at a time over the
// black stretches that most of a mask is.
int nextNonZero(const unsigned char* row, int x, int end) {
    for (; x + 8 <= end; x += 8) {
        std::uint64_t bytes;
        std::memcpy(&bytes, row + x, sizeof bytes);
        if (bytes != 0) break;
    }
    while (x < end && row[x] == 0) ++x;
    return x;
}

// A mask picture as the runs of its rows, made when the picture changes: a run per stretch of
// elements whose first byte is not 0. A frame pass then touches only the masked samples.
class MaskRunsOf {
  public:
    void prepare(const cv::Mat& mask) {
        runs_.clear();
        rowFirst_.clear();
        if (!holdsPicture(mask)) return;
        const std::size_t element = mask.elemSize();
        for (int y = 0; y < mask.rows; ++y) {
            rowFirst_.push_back(static_cast<int>(runs_.size()));
            const unsigned char* row = mask.data + static_cast<std::size_t>(y) * mask.step[0];
            auto masked = [&](int x) { return row[static_cast<std::size_t>(x) * element] != 0; };
            for (int x = 0; x < mask.cols;) {
                x = element == 1 ? nextNonZero(row, x, mask.cols) : x;
                if (x == mask.cols) break;
                if (!masked(x)) {
                    ++x;
                    continue;
                }
                const int begin = x;
                while (x < mask.cols && masked(x)) ++x;
                runs_.push_back({begin, x});
            }
        }
        rowFirst_.push_back(static_cast<int>(runs_.size()));
        rows_ = mask.rows;
    }
    // The runs for a frame of `height` rows; none when the mask is empty or of other rows.
    MaskRows view(int height) const {
        if (rowFirst_.empty() || rows_ != height) return {};
        return {runs_.data(), rowFirst_.data()};
    }

  private:
    std::vector<MaskRun> runs_;
    std::vector<int> rowFirst_;
    int rows_ = 0;
};

MaskRunsOf recordRuns;
MaskRunsOf detectRuns;

// About 24 rows a chunk, at most 48 chunks: enough chunks that a worker held up by another
// program leaves the rest to the others, few enough that the two neighbour rows a chunk reads
// again stay a small share of its work.
int chunksOfFrame(int height) { return std::clamp(height / 24, 1, 48); }

// A chunk that reads its own rows takes about 32 of them: each read is a system call, and the
// rows read (some 130 KB of a frame 1920 wide) stay in a worker's cache beside the rest.
// Measured side by side on the usual night against 64 rows: 0.98 x the time on 2 cores, 0.95 x
// on 12; chunks of 24 rows were slower on 2 cores beside busy programs.
int chunksOfReadFrame(int height) { return std::clamp(height / 32, 1, 48); }

// The pass over the frame as read (`samples`, or the rows that `rows` reads), or, with neither,
// over NewImage cleaned already.
PassJob jobOf(const unsigned short* samples, const FrameRows* rows, int W, int H, bool compare,
              SerMosaic mosaic, bool writeDifference) {
    PassJob job;
    const bool asRead = samples || rows;
    job.samples = samples;
    job.rows = rows;
    job.cleaned = NewImage;
    job.previous = OldImage;
    job.dark = asRead ? DarkImage : nullptr;
    job.difference = writeDifference ? DffImage : nullptr;
    job.width = W;
    job.height = H;
    job.compare = compare;
    job.mosaic = mosaic;
    const BlueSite blue = blueSiteOf(mosaic);
    job.blueX = blue.x;
    job.blueY = blue.y;
    job.threshold = kDifferenceThreshold;
    if (asRead) job.record = recordRuns.view(H);
    job.detect = detectRuns.view(H);
    return job;
}

float runJob(PassJob job) {
    const auto pass = HWY_DYNAMIC_DISPATCH(PassChunk);
    void (*const hook)(int, int) = job.samples || job.rows ? passRowsHook : nullptr;
    // A hook reads the cleaned rows at once, from the caches; a frame cleaned where it lies is
    // compared right after.
    job.streamCleaned = !hook && (job.rows || (job.samples && job.samples != job.cleaned));
    const int chunks = job.rows ? chunksOfReadFrame(job.height) : chunksOfFrame(job.height);
    const std::int64_t count = exec::reduceChunks(
        job.height, chunks, std::int64_t{0},
        [&](std::int64_t& c, exec::Range rows) {
            c += pass(job, rows.begin, rows.end);
            if (hook) hook(rows.begin, rows.end);
        },
        [](std::int64_t& total, std::int64_t part) { total += part; },
        exec::workersFor(static_cast<long long>(job.width) * job.height,
                         exec::kSamplesWorthAWorker));
    return job.compare ? rows::fractionOfFrame(count, job.width, job.height) : 0.0f;
}

}  // namespace

}  // namespace framepass

using framepass::runJob;

void (*passRowsHook)(int begin, int end) = nullptr;

void bmask(cv::Mat mask, unsigned short* image) {
    if (!mask.data || mask.cols <= 0) return;
    exec::forEachRow(mask.rows, [&](int y) { framepass::maskRowOf(mask, y, image); });
}

void prepareFrameMasks() {
    framepass::recordRuns.prepare(mask_r);
    framepass::detectRuns.prepare(mask_d);
}

const char* frameLanesTarget() { return HWY_DYNAMIC_DISPATCH(framepass::TargetOfPass)(); }

float passFrame(const unsigned short* samples, int W, int H, bool compare, SerMosaic mosaic,
                bool writeDifference) {
    if (W <= 0 || H <= 0) return prepareFrameByKernels(W, H, compare, mosaic);
    return runJob(framepass::jobOf(samples, nullptr, W, H, compare, mosaic, writeDifference));
}

float passFrameRows(const FrameRows& rows, int W, int H, bool compare, SerMosaic mosaic) {
    if (W <= 0 || H <= 0) return prepareFrameByKernels(W, H, compare, mosaic);
    return runJob(framepass::jobOf(nullptr, &rows, W, H, compare, mosaic, false));
}

float makeDifference(int W, int H) {
    if (W <= 0 || H <= 0) return prepareFrameByKernels(W, H, true, SerMosaic::mono);
    return runJob(framepass::jobOf(nullptr, nullptr, W, H, true, SerMosaic::mono, true));
}

const adaptive::PassResult& adaptive::compareFrame(const unsigned short* samples, int W, int H,
                                                   SerMosaic mosaic, FrameState& state,
                                                   const PassRules& rules) {
    const auto empty = [](PassResult& result) {
        result.tally = NoiseTally{};
        result.changed.clear();
    };
    if (W <= 0 || H <= 0) {
        empty(state.frameResult);
        return state.frameResult;
    }
    const framepass::PassJob job = framepass::jobOf(samples, nullptr, W, H, false, mosaic, false);
    const auto pass = HWY_DYNAMIC_DISPATCH(framepass::AdaptiveChunk);
    void (*const hook)(int, int) = samples ? passRowsHook : nullptr;
    exec::reduceChunksInto(
        state.frameResult, state.chunkResults, H, framepass::chunksOfFrame(H), empty,
        [&](PassResult& part, exec::Range rows) {
            pass(job, rules, state.reference.data(), rows.begin, rows.end, part);
            if (hook) hook(rows.begin, rows.end);
        },
        [](PassResult& total, const PassResult& part) {
            total.tally.add(part.tally);
            total.changed.insert(total.changed.end(), part.changed.begin(), part.changed.end());
        },
        // As many workers as the classic pass takes: beyond them the memory is what waits.
        exec::workersFor(static_cast<long long>(W) * H, exec::kSamplesWorthAWorker));
    return state.frameResult;
}

float prepareFrameByKernels(int W, int H, bool compare, SerMosaic mosaic) {
    if (DarkImage) SubImage(NewImage, DarkImage, W, H, 0);
    framepass::balanceColours(NewImage, W, H, mosaic);
    if (framepass::holdsPicture(mask_r)) bmask(mask_r, NewImage);
    if (!compare) return 0.0f;
    DifImage(DffImage, NewImage, OldImage, W, H, 0);
    NRImage(DffImage, kDifferenceThreshold, W, H);
    if (framepass::holdsPicture(mask_d)) bmask(mask_d, DffImage);
    return BinzImage(DffImage, kDifferenceThreshold, W, H);
}

float prepareFrame(int W, int H, bool compare, SerMosaic mosaic) {
    if (W <= 0 || H <= 0) return prepareFrameByKernels(W, H, compare, mosaic);
    prepareFrameMasks();
    // The frame is cleaned where it lies, row by row, before any difference reads a neighbour.
    runJob(framepass::jobOf(NewImage, nullptr, W, H, false, mosaic, false));
    if (!compare) return 0.0f;
    return makeDifference(W, H);
}

#endif  // HWY_ONCE
