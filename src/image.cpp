#include "image.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "lanes.h"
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
        for (int x = 0; x < width; ++x) d[x] = rule(d[x], s[x]);
    });
}

float fractionOf(std::int64_t count, int width, int height) {
    if (isEmpty(width, height)) return std::numeric_limits<float>::quiet_NaN();
    const std::int64_t samples = static_cast<std::int64_t>(width) * height;
    return static_cast<float>(count) / static_cast<float>(samples);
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

// The first pass of SDeviImage: how many samples are above, and the sums of their columns
// and rows, all exact.
struct Moments {
    std::int64_t count = 0;
    std::int64_t sumX = 0;
    std::int64_t sumY = 0;
};

Moments momentsAbove(const Sample* image, Sample threshold, int width, int height) {
    auto addRow = [&](Moments& m, int y) {
        const Sample* row = rowStart(image, y, width);
        std::int64_t count = 0;
        std::int64_t sumX = 0;
        for (int x = 0; x < width; ++x) {
            const bool above = rules::isAbove(row[x], threshold);
            count += above;
            sumX += above ? x : 0;
        }
        m.count += count;
        m.sumX += sumX;
        m.sumY += count * y;
    };
    auto combine = [](Moments& total, const Moments& part) {
        total.count += part.count;
        total.sumX += part.sumX;
        total.sumY += part.sumY;
    };
    return exec::reduceRows(height, Moments{}, addRow, combine);
}

// The second pass: the sums of squared deviations from the means, term by term in double.
struct Spread {
    double sumXX = 0.0;
    double sumYY = 0.0;
};

Spread spreadAbove(const Sample* image, Sample threshold, int width, int height, double meanX,
                   double meanY) {
    auto addRow = [&](Spread& s, int y) {
        const Sample* row = rowStart(image, y, width);
        const double dy = static_cast<double>(y) - meanY;
        for (int x = 0; x < width; ++x) {
            if (!rules::isAbove(row[x], threshold)) continue;
            const double dx = static_cast<double>(x) - meanX;
            s.sumXX += dx * dx;
            s.sumYY += dy * dy;
        }
    };
    auto combine = [](Spread& total, const Spread& part) {
        total.sumXX += part.sumXX;
        total.sumYY += part.sumYY;
    };
    return exec::reduceRows(height, Spread{}, addRow, combine);
}

struct Box {
    int minX, minY, maxX, maxY;
};

Box boxAbove(const Sample* image, Sample threshold, int width, int height) {
    const Box none{width, height, 0, 0};
    if (isEmpty(width, height)) return none;
    auto addRow = [&](Box& b, int y) {
        const Sample* row = rowStart(image, y, width);
        int first = 0;
        while (first < width && !rules::isAbove(row[first], threshold)) ++first;
        if (first == width) return;
        int last = width - 1;
        while (!rules::isAbove(row[last], threshold)) --last;
        if (first < b.minX) b.minX = first;
        if (last > b.maxX) b.maxX = last;
        if (y < b.minY) b.minY = y;
        if (y > b.maxY) b.maxY = y;
    };
    auto combine = [](Box& total, const Box& part) {
        if (part.minX < total.minX) total.minX = part.minX;
        if (part.minY < total.minY) total.minY = part.minY;
        if (part.maxX > total.maxX) total.maxX = part.maxX;
        if (part.maxY > total.maxY) total.maxY = part.maxY;
    };
    return exec::reduceRows(height, none, addRow, combine);
}

}  // namespace

void InitImage(unsigned short* image, int width, int height, unsigned short value) {
    mapFrame(rules::FillRule{value}, image, width, height);
}

void CopyImage(unsigned short* dst, unsigned short* src, int width, int height, int) {
    mapFrame(rules::CopyRule{}, dst, width, height, static_cast<const Sample*>(src));
}

void SubImage(unsigned short* dst, unsigned short* src, int width, int height, int) {
    mapFrame(rules::SubRule{}, dst, width, height, static_cast<const Sample*>(dst),
             static_cast<const Sample*>(src));
}

void DifImage(unsigned short* dst, unsigned short* a, unsigned short* b, int width, int height,
              int mode) {
    const Sample* first = a;
    const Sample* second = b;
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
    updateFrame(rules::maxSample, dst, src, width, height);
}

void SDImage(unsigned short* dst, unsigned short* src, int width, int height, int) {
    updateFrame(rules::minSample, dst, src, width, height);
}

void AvrImage(unsigned short* dst, unsigned short* src, int width, int height, int count) {
    updateFrame([count](Sample d, Sample s) { return rules::avrSample(d, s, count); }, dst, src,
                width, height);
}

float BinzImage(unsigned short* image, unsigned short threshold, int width, int height) {
    if (isEmpty(width, height)) return fractionOf(0, width, height);
    const std::int64_t count = exec::reduceRows(
        height, std::int64_t{0},
        [&](std::int64_t& c, int y) {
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
    const Moments m =
        isEmpty(width, height) ? Moments{} : momentsAbove(image, threshold, width, height);
    if (m.count == 0) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        *meanX = *meanY = *sdevX = *sdevY = nan;
        return;
    }
    const double n = static_cast<double>(m.count);
    *meanX = static_cast<double>(m.sumX) / n;
    *meanY = static_cast<double>(m.sumY) / n;
    // The spreads are taken around the means as the caller holds them.
    const Spread s = spreadAbove(image, threshold, width, height, *meanX, *meanY);
    *sdevX = std::sqrt(s.sumXX / n);
    *sdevY = std::sqrt(s.sumYY / n);
}

void MaxMinImage(unsigned short* image, unsigned short threshold, int width, int height, int* minX,
                 int* minY, int* maxX, int* maxY) {
    const Box box = boxAbove(image, threshold, width, height);
    *minX = box.minX;
    *minY = box.minY;
    *maxX = box.maxX;
    *maxY = box.maxY;
}

void NRImage(unsigned short* image, unsigned short threshold, int width, int height) {
    if (width < 3 || height < 3) return;
    exec::forEachRow(height, [&](int y) {
        // The first and last rows are never changed.
        if (y == 0 || y == height - 1) return;
        rows::nrRow(rowStart(image, y - 1, width), rowStart(image, y, width),
                    rowStart(image, y + 1, width), width, threshold);
    });
}

void WBImageRG(unsigned short* image, int width, int height) {
    if (isEmpty(width, height)) return;
    exec::forEachRow(height, [&](int y) { rows::wbRow(rowStart(image, y, width), width, y); });
}
