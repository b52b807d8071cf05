// Throughput of every pixel kernel and of bmask, beside a plain memcpy of each row over the
// same worker scheme. Bytes processed count the bytes that a call reads and writes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <opencv2/core.hpp>
#include <random>
#include <vector>

#include "image.h"
#include "main.h"
#include "parallel.h"
#include "ser_samples.h"

namespace {

using Sample = unsigned short;
using Frame = std::vector<Sample>;

constexpr Sample kThreshold = 1408;

// A raw sky frame: background with noise.
Frame skyFrame(int width, int height, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(800.0, 40.0);
    Frame f(static_cast<std::size_t>(width) * height);
    for (auto& s : f) s = static_cast<Sample>(std::max(0.0, noise(rng)));
    return f;
}

// A difference frame: mostly faint noise, one sample in 2000 bright and isolated, and a
// bright streak.
Frame differenceFrame(int width, int height, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 60.0);
    std::uniform_int_distribution<int> rare(0, 1999);
    Frame f(static_cast<std::size_t>(width) * height);
    for (auto& s : f) s = static_cast<Sample>(rare(rng) == 0 ? 5000 : std::max(0.0, noise(rng)));
    for (int i = 0; i < width / 4; ++i) {
        const int x = width / 4 + i, y = height / 3 + i / 8;
        for (int k = 0; k < 3; ++k) f[static_cast<std::size_t>(y + k) * width + x] = 20000;
    }
    return f;
}

// A record mask: the lowest eighth of the frame (a horizon) and a block (a building) set.
cv::Mat horizonMask(int width, int height) {
    cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
    mask.rowRange(height - height / 8, height).setTo(255);
    mask(cv::Rect(width / 10, height / 2, width / 10, height / 4)).setTo(255);
    return mask;
}

// The frames of one size, generated once per process: repetitions start from the same bytes.
struct Frames {
    int width, height;
    std::size_t bytes;  // of one frame
    Frame a, b, c;
    Frames(int w, int h)
        : width(w),
          height(h),
          bytes(static_cast<std::size_t>(w) * h * sizeof(Sample)),
          a(skyFrame(w, h, 1)),
          b(skyFrame(w, h, 2)),
          c(differenceFrame(w, h, 3)) {}
};

Frames framesFor(const benchmark::State& state) {
    static std::map<std::pair<int, int>, Frames> made;
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    auto it = made.find({w, h});
    if (it == made.end()) it = made.emplace(std::make_pair(w, h), Frames(w, h)).first;
    return it->second;
}

void report(benchmark::State& state, std::size_t bytesPerCall) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytesPerCall));
}

// Times `call` as the whole loop body and reports `bytesPerCall` read and written per call.
template <class Call>
void timeCalls(benchmark::State& state, std::size_t bytesPerCall, const Call& call) {
    for (auto _ : state) {
        call();
        benchmark::ClobberMemory();
    }
    report(state, bytesPerCall);
}

void BM_MemcpyRows(benchmark::State& state) {
    Frames f = framesFor(state);
    const std::size_t rowBytes = static_cast<std::size_t>(f.width) * sizeof(Sample);
    for (auto _ : state) {
        exec::forEachRow(f.height, [&](int y) {
            const std::size_t offset = static_cast<std::size_t>(y) * f.width;
            std::memcpy(f.b.data() + offset, f.a.data() + offset, rowBytes);
        });
        benchmark::ClobberMemory();
    }
    report(state, 2 * f.bytes);
}

// The fixed cost of one call: entering and leaving the parallel region with no rows to work,
// and the same with the ordered combination of per-worker results.
void BM_EmptyRegion(benchmark::State& state) {
    const int height = static_cast<int>(state.range(1));
    for (auto _ : state) {
        exec::forEachRow(height, [](int y) { benchmark::DoNotOptimize(y); });
    }
}

void BM_EmptyReduction(benchmark::State& state) {
    const int height = static_cast<int>(state.range(1));
    for (auto _ : state) {
        benchmark::DoNotOptimize(exec::reduceRows(
            height, 0, [](int& part, int y) { part += y; },
            [](int& total, int part) { total += part; }));
    }
}

void BM_InitImage(benchmark::State& state) {
    Frames f = framesFor(state);
    timeCalls(state, f.bytes, [&] { InitImage(f.a.data(), f.width, f.height, 123); });
}

void BM_CopyImage(benchmark::State& state) {
    Frames f = framesFor(state);
    timeCalls(state, 2 * f.bytes, [&] { CopyImage(f.b.data(), f.a.data(), f.width, f.height, 0); });
}

// The dark frame off the new frame, in place, as the run does it.
void BM_SubImage(benchmark::State& state) {
    Frames f = framesFor(state);
    timeCalls(state, 3 * f.bytes, [&] { SubImage(f.a.data(), f.b.data(), f.width, f.height, 0); });
}

void BM_DifImage(benchmark::State& state) {
    Frames f = framesFor(state);
    timeCalls(state, 3 * f.bytes,
              [&] { DifImage(f.c.data(), f.a.data(), f.b.data(), f.width, f.height, 0); });
}

void BM_AbsImage(benchmark::State& state) {
    Frames f = framesFor(state);
    timeCalls(state, 3 * f.bytes, [&] { AbsImage(f.a.data(), f.b.data(), f.width, f.height, 0); });
}

void BM_SLImage(benchmark::State& state) {
    Frames f = framesFor(state);
    timeCalls(state, 3 * f.bytes, [&] { SLImage(f.a.data(), f.b.data(), f.width, f.height, 0); });
}

void BM_SDImage(benchmark::State& state) {
    Frames f = framesFor(state);
    timeCalls(state, 3 * f.bytes, [&] { SDImage(f.a.data(), f.b.data(), f.width, f.height, 0); });
}

void BM_AvrImage(benchmark::State& state) {
    Frames f = framesFor(state);
    timeCalls(state, 3 * f.bytes, [&] { AvrImage(f.a.data(), f.b.data(), f.width, f.height, 7); });
}

// In place: from the second call on the frame is two-level, which costs the same.
void BM_BinzImage(benchmark::State& state) {
    Frames f = framesFor(state);
    timeCalls(state, 2 * f.bytes, [&] {
        benchmark::DoNotOptimize(BinzImage(f.c.data(), kThreshold, f.width, f.height));
    });
}

void BM_CountImage(benchmark::State& state) {
    Frames f = framesFor(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(CountImage(f.c.data(), kThreshold, f.width, f.height));
    }
    report(state, f.bytes);
}

void BM_SDeviImage(benchmark::State& state) {
    Frames f = framesFor(state);
    double mx, my, sx, sy;
    for (auto _ : state) {
        SDeviImage(f.c.data(), kThreshold, f.width, f.height, &mx, &my, &sx, &sy);
        benchmark::DoNotOptimize(sx);
    }
    report(state, 2 * f.bytes);  // two passes
}

void BM_MaxMinImage(benchmark::State& state) {
    Frames f = framesFor(state);
    int x0, y0, x1, y1;
    for (auto _ : state) {
        MaxMinImage(f.c.data(), kThreshold, f.width, f.height, &x0, &y0, &x1, &y1);
        benchmark::DoNotOptimize(x0);
    }
    report(state, f.bytes);
}

// In place: the first call removes the isolated samples, the later ones find the bright ones
// that remain and replace nothing; writes are then none, and the frame is read once.
void BM_NRImage(benchmark::State& state) {
    Frames f = framesFor(state);
    timeCalls(state, f.bytes, [&] { NRImage(f.c.data(), kThreshold, f.width, f.height); });
}

void BM_WBImageRG(benchmark::State& state) {
    Frames f = framesFor(state);
    timeCalls(state, 2 * f.bytes, [&] { WBImageRG(f.a.data(), f.width, f.height); });
}

// The colour balance of a Bayer order other than RGGB (BGGR: blue at even column, even row).
void BM_WBImageBlueAt(benchmark::State& state) {
    Frames f = framesFor(state);
    timeCalls(state, 2 * f.bytes, [&] { WBImageBlueAt(f.a.data(), f.width, f.height, 0, 0); });
}

// The reader's widening of one-byte samples into the frame buffer (here from bytes of their
// own, where the reader widens in place), row by row over the workers: one byte read and two
// written per sample.
void BM_WidenBytes(benchmark::State& state) {
    Frames f = framesFor(state);
    std::vector<unsigned char> bytes(f.a.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(f.a[i]);
    timeCalls(state, 3 * f.a.size(), [&] {
        exec::forEachRow(f.height, [&](int y) {
            const std::size_t offset = static_cast<std::size_t>(y) * f.width;
            rows::widenBytes(bytes.data() + offset, f.b.data() + offset, f.width, 8);
        });
    });
}

// The move of 12-bit samples to the top of 16 bits, in place.
void BM_ShiftUpSamples(benchmark::State& state) {
    Frames f = framesFor(state);
    const rules::ShiftUpRule rule{4};
    timeCalls(state, 2 * f.bytes, [&] {
        exec::forEachRow(f.height, [&](int y) {
            Sample* row = f.a.data() + static_cast<std::size_t>(y) * f.width;
            lanes::mapRow(rule, row, f.width, row);
        });
    });
}

// Reads the whole mask and writes the masked samples.
void BM_bmask(benchmark::State& state) {
    Frames f = framesFor(state);
    const cv::Mat mask = horizonMask(f.width, f.height);
    const std::size_t masked = static_cast<std::size_t>(cv::countNonZero(mask));
    for (auto _ : state) {
        bmask(mask, f.a.data());
        benchmark::ClobberMemory();
    }
    report(state, mask.total() + masked * sizeof(Sample));
}

void frameSizes(benchmark::internal::Benchmark* b) {
    b->Args({1920, 1080})->Args({4096, 4096})->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_MemcpyRows)->Apply(frameSizes);
BENCHMARK(BM_EmptyRegion)->Apply(frameSizes);
BENCHMARK(BM_EmptyReduction)->Apply(frameSizes);
BENCHMARK(BM_InitImage)->Apply(frameSizes);
BENCHMARK(BM_CopyImage)->Apply(frameSizes);
BENCHMARK(BM_SubImage)->Apply(frameSizes);
BENCHMARK(BM_DifImage)->Apply(frameSizes);
BENCHMARK(BM_AbsImage)->Apply(frameSizes);
BENCHMARK(BM_SLImage)->Apply(frameSizes);
BENCHMARK(BM_SDImage)->Apply(frameSizes);
BENCHMARK(BM_AvrImage)->Apply(frameSizes);
BENCHMARK(BM_BinzImage)->Apply(frameSizes);
BENCHMARK(BM_CountImage)->Apply(frameSizes);
BENCHMARK(BM_SDeviImage)->Apply(frameSizes);
BENCHMARK(BM_MaxMinImage)->Apply(frameSizes);
BENCHMARK(BM_NRImage)->Apply(frameSizes);
BENCHMARK(BM_WBImageRG)->Apply(frameSizes);
BENCHMARK(BM_WBImageBlueAt)->Apply(frameSizes);
BENCHMARK(BM_WidenBytes)->Apply(frameSizes);
BENCHMARK(BM_ShiftUpSamples)->Apply(frameSizes);
BENCHMARK(BM_bmask)->Apply(frameSizes);

}  // namespace

BENCHMARK_MAIN();
