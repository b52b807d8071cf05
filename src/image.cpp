/*
 * Applies per-sample rules to 16-bit frames and measures them, with the rows shared out through
 * exec::forEachRow or exec::reduceRows. Kernels that write samples work directly in the caller's
 * buffers, mostly through mapFrame or updateFrame. Those that measure fold rows into partial
 * results, which a second function then merges into a total. The arithmetic within a row comes
 * from kernel_rows.h, and no state is kept here between calls. SDeviImage needs two passes in
 * order, since the spreads depend on the finished means.
 */
#include "image.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "kernel_rows.h"
#include "parallel.h"

namespace {

using lanes::rowStart;
using lanes::Sample;

bool isEmpty(int width, int height) { return width <= 0 || height <= 0; }

// dst = rule(sources...) over the whole frame, each row by the vector steps.
template <class Rule, class... Sources>
void mapFrame(const Rule& rule, Sample* dst, int width, int height, const Sources*... sources) {
    if (isEmpty(width, height)) return;
    exec::forEachRow(height, [&](int y) {
        // The pack gives one row pointer per source, all for the same y, and is empty for a fill.
        // Callers such as SubImage also pass dst as a source, so a rule must depend only on
        // samples at its own position.
        lanes::mapRow(rule, rowStart(dst, y, width), width, rowStart(sources, y, width)...);
    });
}

// dst[i] = rule(dst[i], src[i]) over the whole frame, one sample at a time.
template <class Rule>
void updateFrame(const Rule& rule, Sample* dst, const Sample* src, int width, int height) {
    if (isEmpty(width, height)) return;
    exec::forEachRow(height, [&](int y) {
        Sample* d = rowStart(dst, y, width);
        const Sample* s = rowStart(src, y, width);
        // The old d[x] is the rule's first operand, and no other position is involved, so the
        // order of the rows does not matter.
        for (int x = 0; x < width; ++x) d[x] = rule(d[x], s[x]);
    });
}

// A frame without samples has the count 0, divided by the signed 32-bit product of its sides
// as the samples of a frame are: NaN for a product of 0, else a zero with the product's sign.
float fractionOf(std::int64_t count, int width, int height) {
    if (!isEmpty(width, height)) return rows::fractionOfFrame(count, width, height);
    // Multiplying in 64 bits avoids signed overflow, and the cast below then wraps to 32 bits.
    // Sides -2 and 3 give -6 and so -0.0f; sides 0 and 5 give 0 and so NaN; -65536 and 65536 wrap
    // to 0 and also give NaN.
    const std::int64_t product = static_cast<std::int64_t>(width) * height;
    const auto samples = static_cast<std::int32_t>(static_cast<std::uint32_t>(product));
    return 0.0f / static_cast<float>(samples);
}

std::int64_t countAbove(const Sample* image, Sample threshold, int width, int height) {
    if (isEmpty(width, height)) return 0;
    return exec::reduceRows(
        height, std::int64_t{0},
        [&](std::int64_t& count, int y) {
            count += rows::countRow(rowStart(image, y, width), width, threshold);
        },
        [](std::int64_t& total, std::int64_t part) { total += part; });
}

// Has no check for an empty frame: the caller must rule that out first.
rows::Moments momentsAbove(const Sample* image, Sample threshold, int width, int height) {
    return exec::reduceRows(
        height, rows::Moments{},
        [&](rows::Moments& m, int y) {
            rows::addMomentsOfRow(m, rowStart(image, y, width), width, y, threshold);
        },
        [](rows::Moments& total, const rows::Moments& part) {
            total.count += part.count;
            total.sumX += part.sumX;
            total.sumY += part.sumY;
        });
}

rows::Spread spreadAbove(const Sample* image, Sample threshold, int width, int height, double meanX,
                         double meanY) {
    return exec::reduceRows(
        height, rows::Spread{},
        [&](rows::Spread& s, int y) {
            rows::addSpreadOfRow(s, rowStart(image, y, width), width, y, threshold, meanX, meanY);
        },
        [](rows::Spread& total, const rows::Spread& part) {
            total.sumXX += part.sumXX;
            total.sumYY += part.sumYY;
        });
}

rows::Box boxAbove(const Sample* image, Sample threshold, int width, int height) {
    // Serves as both the start value and the answer when nothing is found. Its minima lie beyond
    // the last column and row, so the first sample found replaces them, and merging a part that
    // found nothing leaves the total as it was.
    const rows::Box none{width, height, 0, 0};
    if (isEmpty(width, height)) return none;
    return exec::reduceRows(
        height, none,
        [&](rows::Box& b, int y) {
            rows::addBoxOfRow(b, rowStart(image, y, width), width, y, threshold);
        },
        [](rows::Box& total, const rows::Box& part) {
            if (part.minX < total.minX) total.minX = part.minX;
            if (part.minY < total.minY) total.minY = part.minY;
            if (part.maxX > total.maxX) total.maxX = part.maxX;
            if (part.maxY > total.maxY) total.maxY = part.maxY;
        });
}

}  // namespace

void InitImage(unsigned short* image, int width, int height, unsigned short value) {
    mapFrame(rules::FillRule{value}, image, width, height);
}

void CopyImage(unsigned short* dst, unsigned short* src, int width, int height, int) {
    mapFrame(rules::CopyRule{}, dst, width, height, static_cast<const Sample*>(src));
}

// The order of the sources matters: dst is what src is taken from. With dst 100 and src 30 the
// result is 70; swapped, it would be floored to 0.
void SubImage(unsigned short* dst, unsigned short* src, int width, int height, int) {
    mapFrame(rules::SubRule{}, dst, width, height, static_cast<const Sample*>(dst),
             static_cast<const Sample*>(src));
}

void DifImage(unsigned short* dst, unsigned short* a, unsigned short* b, int width, int height,
              int mode) {
    const Sample* first = a;
    const Sample* second = b;
    // With a = 100 and b = 130, mode 0 gives 0 and any other mode, negative ones included, gives
    // 30.
    if (mode == 0) {
        mapFrame(rules::SubRule{}, dst, width, height, first, second);
    } else {
        mapFrame(rules::AbsRule{}, dst, width, height, first, second);
    }
}

void AbsImage(unsigned short* dst, unsigned short* src, int width, int height, int) {
    mapFrame(rules::AbsRule{}, dst, width, height, static_cast<const Sample*>(dst),
             static_cast<const Sample*>(src));
}

void SLImage(unsigned short* dst, unsigned short* src, int width, int height, int) {
    updateFrame(rules::MaxRule{}, dst, src, width, height);
}

void SDImage(unsigned short* dst, unsigned short* src, int width, int height, int) {
    updateFrame(rules::MinRule{}, dst, src, width, height);
}

// The caller keeps the count and raises it by one after each frame. With dst 10, count 3 and src
// 15 the new average is 45 / 4, stored as 11.
void AvrImage(unsigned short* dst, unsigned short* src, int width, int height, int count) {
    updateFrame(rules::AvrRule{count}, dst, src, width, height);
}

float BinzImage(unsigned short* image, unsigned short threshold, int width, int height) {
    if (isEmpty(width, height)) return fractionOf(0, width, height);
    const std::int64_t count = exec::reduceRows(
        height, std::int64_t{0},
        [&](std::int64_t& c, int y) {
            // Counting and overwriting share one pass, as the original values are gone afterwards.
            // A threshold of 65535 leaves no sample above, so the whole frame becomes 0.
            c += rows::binzRow(rowStart(image, y, width), width, threshold);
        },
        [](std::int64_t& total, std::int64_t part) { total += part; });
    return fractionOf(count, width, height);
}

float CountImage(unsigned short* image, unsigned short threshold, int width, int height) {
    return fractionOf(countAbove(image, threshold, width, height), width, height);
}

void SDeviImage(unsigned short* image, unsigned short threshold, int width, int height,
                double* meanX, double* meanY, double* sdevX, double* sdevY) {
    const rows::Moments m =
        isEmpty(width, height) ? rows::Moments{} : momentsAbove(image, threshold, width, height);
    // Covers both an empty frame and one with nothing above the threshold, and keeps the divisions
    // below from dividing by zero.
    if (m.count == 0) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        *meanX = *meanY = *sdevX = *sdevY = nan;
        return;
    }
    // Divides by n, not n - 1: samples at columns 2 and 4 have mean 3, squared distances summing
    // to 2, and deviation 1.
    const double n = static_cast<double>(m.count);
    *meanX = static_cast<double>(m.sumX) / n;
    *meanY = static_cast<double>(m.sumY) / n;
    // The spreads are taken around the means as the caller holds them.
    const rows::Spread s = spreadAbove(image, threshold, width, height, *meanX, *meanY);
    *sdevX = std::sqrt(s.sumXX / n);
    *sdevY = std::sqrt(s.sumYY / n);
}

// In a frame with positive sides, minX greater than maxX tells the caller that nothing was found,
// since a real box has minX at most maxX.
void MaxMinImage(unsigned short* image, unsigned short threshold, int width, int height, int* minX,
                 int* minY, int* maxX, int* maxY) {
    const rows::Box box = boxAbove(image, threshold, width, height);
    *minX = box.minX;
    *minY = box.minY;
    *maxX = box.maxX;
    *maxY = box.maxY;
}

void NRImage(unsigned short* image, unsigned short threshold, int width, int height) {
    // The row body gets the whole image because it looks at the rows above and below. Working in
    // place does not change the outcome: a replaced sample has only neighbours below the
    // threshold, which are themselves never replaced, and it takes a value that is also below.
    exec::forEachRow(height, [&](int y) { rows::nrFrameRow(image, y, width, height, threshold); });
}

void WBImageRG(unsigned short* image, int width, int height) {
    if (isEmpty(width, height)) return;
    // The row number is passed along because its parity decides whether odd columns are spared.
    // Samples 100 and 200 at columns 0 and 1 become 50 and 200 in row 1, but 50 and 100 in row 0.
    // A second call would halve again.
    exec::forEachRow(height, [&](int y) { rows::wbRow(rowStart(image, y, width), width, y); });
}

void WBImageBlueAt(unsigned short* image, int width, int height, int blueX, int blueY) {
    if (isEmpty(width, height)) return;
    exec::forEachRow(height, [&](int y) {
        // Only the lowest bit counts, so any column and row of a blue site will do: 3 acts as 1.
        rows::wbRowBlueAt(rowStart(image, y, width), width, y, blueX & 1, blueY & 1);
    });
}
