// The frame arithmetic kernels against a plain per-sample reference, and the vector steps of
// the row loop against its plain path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "image.h"
#include "kernel_rows.h"

namespace {

using Sample = unsigned short;
using Frame = std::vector<Sample>;

// Random samples with the values at the edges of the rules mixed in often.
Frame randomFrame(std::size_t n, unsigned seed) {
    // 32767 and 32768 lie on either side of the top bit of a 16-bit lane, where a signed
    // comparison in place of an unsigned one would order samples wrongly. The values at both ends
    // are where a difference has to stop at zero rather than wrap.
    static const Sample edges[] = {0, 1, 2, 32767, 32768, 65534, 65535};
    // The frame depends only on n and seed, so a failing sample comes back on the next run;
    // callers pass different seeds to get unrelated buffers.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> any(0, 65535);
    Frame f(n);
    for (auto& s : f) {
        const int r = any(rng);
        // About a quarter of the samples come from the table. The index uses the part of r that
        // the modulo test has not used up: r = 20 passes 20 % 4 == 0, then 20 / 4 % 7 = 5 picks
        // 65534. Any other r is dropped and a second draw gives the sample.
        s = r % 4 == 0 ? edges[r / 4 % 7] : static_cast<Sample>(any(rng));
    }
    return f;
}

// The fields are signed because the empty-frame test passes negative sizes as well as zero.
struct Size {
    int width;
    int height;
};

std::vector<Size> awkwardSizes() {
    std::vector<Size> sizes = {{1, 1}, {7, 3}, {1923, 1081}};
    // Widths 1 to 17 take a row through every remainder modulo 8, below one full group of 8 and
    // beyond two. The second row shows a step that runs past the end of the first.
    for (int w = 1; w <= 17; ++w) sizes.push_back({w, 2});
    return sizes;
}

// A kernel called on three buffers D (the destination), A and B, and the new destination
// sample that it must leave, from the old samples d, a and b at the same index.
struct ArithmeticCase {
    // Serves both as the key for arithmeticCase and as part of the generated test name, so it must
    // be unique and hold only letters, digits and underscores.
    std::string name;
    // A plain function pointer, so the lambdas in the table cannot capture; a mode, fill value or
    // count has to be written into each lambda as a constant. Kernels that need fewer buffers
    // ignore the others.
    void (*kernel)(Sample* d, Sample* a, Sample* b, int width, int height);
    // Works in int so that a difference can go below zero before the rule deals with it: 5 - 9 is
    // -4, which becomes 0 or 4 depending on the kernel.
    int (*expected)(int d, int a, int b);
};

int floored(int v) { return v > 0 ? v : 0; }

// Running average as a signed 32-bit computation, for the counts the callers pass.
template <int n>
int average(int d, int a, int) {
    // The largest count used here is 32767, and it just fits: 65535 * 32767 + 65535 = 2147450880,
    // below the int limit of 2147483647. A count of 32768 could overflow. The division drops the
    // remainder, so d = 1, a = 2, n = 1 gives 3 / 2 = 1.
    return (d * n + a) / (n + 1);
}

const std::vector<ArithmeticCase>& arithmeticCases() {
    // Built once on first use and never changed, so the references that arithmeticCase hands out
    // stay valid until the program ends.
    static const std::vector<ArithmeticCase> cases = {
        {"Init0", [](Sample* d, Sample*, Sample*, int w, int h) { InitImage(d, w, h, 0); },
         [](int, int, int) { return 0; }},
        {"Init32768", [](Sample* d, Sample*, Sample*, int w, int h) { InitImage(d, w, h, 32768); },
         [](int, int, int) { return 32768; }},
        {"Init65535", [](Sample* d, Sample*, Sample*, int w, int h) { InitImage(d, w, h, 65535); },
         [](int, int, int) { return 65535; }},
        {"Copy", [](Sample* d, Sample* a, Sample*, int w, int h) { CopyImage(d, a, w, h, 0); },
         [](int, int a, int) { return a; }},
        {"Sub", [](Sample* d, Sample* a, Sample*, int w, int h) { SubImage(d, a, w, h, 0); },
         [](int d, int a, int) { return floored(d - a); }},
        {"DifMode0",
         [](Sample* d, Sample* a, Sample* b, int w, int h) { DifImage(d, a, b, w, h, 0); },
         [](int, int a, int b) { return floored(a - b); }},
        {"DifMode1",
         [](Sample* d, Sample* a, Sample* b, int w, int h) { DifImage(d, a, b, w, h, 1); },
         [](int, int a, int b) { return std::abs(a - b); }},
        {"DifModeMinus1",
         [](Sample* d, Sample* a, Sample* b, int w, int h) { DifImage(d, a, b, w, h, -1); },
         [](int, int a, int b) { return std::abs(a - b); }},
        {"Abs", [](Sample* d, Sample* a, Sample*, int w, int h) { AbsImage(d, a, w, h, 0); },
         [](int d, int a, int) { return std::abs(d - a); }},
        {"SL", [](Sample* d, Sample* a, Sample*, int w, int h) { SLImage(d, a, w, h, 0); },
         [](int d, int a, int) { return a > d ? a : d; }},
        {"SD", [](Sample* d, Sample* a, Sample*, int w, int h) { SDImage(d, a, w, h, 0); },
         [](int d, int a, int) { return a < d ? a : d; }},
        {"Avr0", [](Sample* d, Sample* a, Sample*, int w, int h) { AvrImage(d, a, w, h, 0); },
         average<0>},
        {"Avr1", [](Sample* d, Sample* a, Sample*, int w, int h) { AvrImage(d, a, w, h, 1); },
         average<1>},
        {"Avr2", [](Sample* d, Sample* a, Sample*, int w, int h) { AvrImage(d, a, w, h, 2); },
         average<2>},
        {"Avr32767",
         [](Sample* d, Sample* a, Sample*, int w, int h) { AvrImage(d, a, w, h, 32767); },
         average<32767>},
    };
    return cases;
}

const ArithmeticCase& arithmeticCase(const std::string& name) {
    for (const auto& c : arithmeticCases())
        if (c.name == name) return c;
    // A name missing from the table stops the whole program, so a misspelt known answer cannot go
    // by without being checked.
    std::abort();
}

// GoogleTest finds these printers by argument-dependent lookup, so they must stay in the namespace
// of the types they print.
void PrintTo(const ArithmeticCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const Size& s, std::ostream* os) { *os << s.width << "x" << s.height; }

// The parameter is one kernel case with one frame size. The instantiation crosses 15 cases with 20
// sizes, which makes 300 separate tests.
class Image_ArithmeticKernel : public testing::TestWithParam<std::tuple<ArithmeticCase, Size>> {};

TEST_P(Image_ArithmeticKernel, GivesThePerSampleRuleAtEverySample) {
    const auto& [c, size] = GetParam();
    // The cast comes before the multiplication so that the product is formed in size_t rather than
    // int.
    const std::size_t n = static_cast<std::size_t>(size.width) * size.height;
    // The untouched originals are kept because the kernel overwrites d, while the expected value
    // needs the old sample; they also show afterwards whether a source was altered.
    const Frame d0 = randomFrame(n, 1), a = randomFrame(n, 2), b = randomFrame(n, 3);
    Frame d = d0, a1 = a, b1 = b;
    c.kernel(d.data(), a1.data(), b1.data(), size.width, size.height);
    // The assertion ends the test at the first wrong sample; otherwise a broken kernel could
    // report about two million failures on the 1923x1081 frame.
    for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(d[i], c.expected(d0[i], a[i], b[i]))
            << "sample (" << i % size.width << ", " << i / size.width << ") of d=" << d0[i]
            << " a=" << a[i] << " b=" << b[i];
    EXPECT_EQ(a1, a) << "a source changed";
    EXPECT_EQ(b1, b) << "a source changed";
}

// Gives names such as Sub_7x3. GoogleTest requires them to be unique and free of punctuation,
// which is why the mode -1 case spells out "Minus1".
std::string caseName(const testing::TestParamInfo<Image_ArithmeticKernel::ParamType>& info) {
    const auto& [c, size] = info.param;
    return c.name + "_" + std::to_string(size.width) + "x" + std::to_string(size.height);
}

INSTANTIATE_TEST_SUITE_P(KernelsAndSizes, Image_ArithmeticKernel,
                         testing::Combine(testing::ValuesIn(arithmeticCases()),
                                          testing::ValuesIn(awkwardSizes())),
                         caseName);

// Known answers, each on a row of 13 equal samples, so that it passes through a group of 8, a
// group of 4 and a single step.
struct KnownAnswer {
    // Must match a name in arithmeticCases, since the test looks the kernel up there.
    const char* kernel;
    int d, a, b;
    int expected;
};

TEST(Image_Arithmetic, KnownAnswersInEveryStepOfARow) {
    // Where a kernel takes no second source, b is 0 and has no effect. Sub of 0 and 65535 must
    // give 0, where wrapping 16-bit arithmetic would leave 1. Avr2 of 10 and 13 is (10 * 2 + 13) /
    // 3 = 11.
    const KnownAnswer answers[] = {
        {"Sub", 300, 100, 0, 200},
        {"Sub", 100, 300, 0, 0},
        {"Sub", 300, 300, 0, 0},
        {"Sub", 65535, 0, 0, 65535},
        {"Sub", 0, 65535, 0, 0},
        {"DifMode0", 0, 5, 9, 0},
        {"DifMode1", 0, 5, 9, 4},
        {"DifModeMinus1", 0, 5, 9, 4},
        {"DifMode0", 0, 9, 5, 4},
        {"DifMode1", 0, 9, 5, 4},
        {"DifModeMinus1", 0, 9, 5, 4},
        {"DifMode1", 0, 0, 65535, 65535},
        {"Abs", 5, 9, 0, 4},
        {"Abs", 9, 5, 0, 4},
        {"Abs", 0, 65535, 0, 65535},
        {"SL", 7, 7, 0, 7},
        {"SD", 7, 7, 0, 7},
        {"SL", 7, 9, 0, 9},
        {"SD", 7, 9, 0, 7},
        {"Avr2", 10, 13, 0, 11},
        {"Avr1", 1, 2, 0, 1},
        {"Avr32767", 65535, 65535, 0, 65535},
        {"Avr0", 9, 3, 0, 3},
        {"Init65535", 1, 0, 0, 65535},
        {"Copy", 1, 65535, 0, 65535},
    };
    const int width = 13;
    for (const auto& k : answers) {
        Frame d(width, static_cast<Sample>(k.d)), a(width, static_cast<Sample>(k.a)),
            b(width, static_cast<Sample>(k.b));
        arithmeticCase(k.kernel).kernel(d.data(), a.data(), b.data(), width, 1);
        EXPECT_EQ(d, Frame(width, static_cast<Sample>(k.expected)))
            << k.kernel << " d=" << k.d << " a=" << k.a << " b=" << k.b;
    }
}

// One buffer passed twice: kernel(x, x) or, for DifImage, in the positions named.
struct InPlaceCase {
    const char* name;
    // Here x is handed to the kernel as destination and source at once; b is a separate buffer
    // that only the DifImage cases read.
    void (*kernel)(Sample* x, Sample* b, int width, int height);
    int (*expected)(int x, int b);
};

TEST(Image_Arithmetic, SameBufferAsDestinationAndSource) {
    // Each expectation is the ordinary rule with the old x in both roles, so a kernel that stored
    // a sample before loading it as a source would fail. For the average, (5x + x) / 6 is exactly
    // x, with no remainder to lose.
    const InPlaceCase cases[] = {
        {"Sub(x, x)", [](Sample* x, Sample*, int w, int h) { SubImage(x, x, w, h, 0); },
         [](int, int) { return 0; }},
        {"Abs(x, x)", [](Sample* x, Sample*, int w, int h) { AbsImage(x, x, w, h, 0); },
         [](int, int) { return 0; }},
        {"Copy(x, x)", [](Sample* x, Sample*, int w, int h) { CopyImage(x, x, w, h, 0); },
         [](int x, int) { return x; }},
        {"SL(x, x)", [](Sample* x, Sample*, int w, int h) { SLImage(x, x, w, h, 0); },
         [](int x, int) { return x; }},
        {"SD(x, x)", [](Sample* x, Sample*, int w, int h) { SDImage(x, x, w, h, 0); },
         [](int x, int) { return x; }},
        {"Avr(x, x, 5)", [](Sample* x, Sample*, int w, int h) { AvrImage(x, x, w, h, 5); },
         [](int x, int) { return x; }},
        {"Dif(x, x, b, 0)", [](Sample* x, Sample* b, int w, int h) { DifImage(x, x, b, w, h, 0); },
         [](int x, int b) { return floored(x - b); }},
        {"Dif(x, x, b, 1)", [](Sample* x, Sample* b, int w, int h) { DifImage(x, x, b, w, h, 1); },
         [](int x, int b) { return std::abs(x - b); }},
        {"Dif(x, b, x, 0)", [](Sample* x, Sample* b, int w, int h) { DifImage(x, b, x, w, h, 0); },
         [](int x, int b) { return floored(b - x); }},
    };
    for (const Size size : {Size{1, 1}, Size{7, 3}, Size{13, 5}, Size{1923, 1081}}) {
        const std::size_t n = static_cast<std::size_t>(size.width) * size.height;
        const Frame x0 = randomFrame(n, 4), b0 = randomFrame(n, 5);
        for (const auto& c : cases) {
            // Every case starts from fresh copies, since the one before has overwritten x.
            Frame x = x0, b = b0;
            c.kernel(x.data(), b.data(), size.width, size.height);
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_EQ(x[i], c.expected(x0[i], b0[i]))
                    << c.name << " at index " << i << " of " << size.width << "x" << size.height;
        }
    }
    // DifImage with A and B the same buffer clears its destination in every mode.
    for (int mode : {0, 1, -1}) {
        // The destination starts with random samples, so the zeros can only come from the kernel.
        Frame d = randomFrame(100, 6), x = randomFrame(100, 7);
        DifImage(d.data(), x.data(), x.data(), 10, 10, mode);
        EXPECT_EQ(d, Frame(100, 0)) << "mode " << mode;
    }
}

TEST(Image_Arithmetic, TrailingIntegerIsIgnoredWhereUnused) {
    using Kernel = void (*)(Sample*, Sample*, int, int, int);
    // These five share one signature, which lets them sit in one table. InitImage, DifImage and
    // AvrImage are left out because their last integer is a fill value, a mode and a count that do
    // change the result.
    const std::pair<const char*, Kernel> kernels[] = {{"Copy", CopyImage},
                                                      {"Sub", SubImage},
                                                      {"Abs", AbsImage},
                                                      {"SL", SLImage},
                                                      {"SD", SDImage}};
    const Frame d0 = randomFrame(19 * 5, 8), s = randomFrame(19 * 5, 9);
    for (const auto& [name, kernel] : kernels) {
        // The result with 0 is the reference for the other values. src is reused between calls,
        // which relies on the kernels leaving their source alone, as the parameterised test
        // checks.
        Frame reference = d0, src = s;
        kernel(reference.data(), src.data(), 19, 5, 0);
        for (int unused : {1, -5}) {
            Frame d = d0;
            kernel(d.data(), src.data(), 19, 5, unused);
            EXPECT_EQ(d, reference) << name << " with " << unused;
        }
    }
}

// Counts that no caller passes: beyond 32767 the average stays the exact integer quotient,
// and a negative count is taken as nothing averaged yet.
TEST(Image_Arithmetic, AverageWithCountsOutsideTheUsualRange) {
    const Frame d0 = randomFrame(4096, 11), s = randomFrame(4096, 12);
    for (int count : {32768, 65535, 100000, 1 << 30, 2147483647}) {
        Frame d = d0, src = s;
        AvrImage(d.data(), src.data(), 64, 64, count);
        for (std::size_t i = 0; i < d.size(); ++i) {
            // Widened because both d0[i] * n and n + 1 would overflow a 32-bit int at the largest
            // count, 2147483647.
            const long long n = count;
            ASSERT_EQ(d[i], (d0[i] * n + s[i]) / (n + 1))
                << "count " << count << ", d=" << d0[i] << " s=" << s[i];
        }
    }
    // The quotient formula cannot serve here: a count of -1 would divide by zero. The frame must
    // equal the source, just as with a count of 0. The smallest int is written as a subtraction
    // because 2147483648 does not fit an int literal.
    for (int count : {-1, -2, -32768, -2147483647 - 1}) {
        Frame d = d0, src = s;
        AvrImage(d.data(), src.data(), 64, 64, count);
        EXPECT_EQ(d, s) << "count " << count;
    }
}

// Empty frames: null buffers show that nothing is read or written; a buffer with a sentinel
// shows it for negative sizes too.
TEST(Image_Arithmetic, EmptyFramesTouchNothing) {
    // The size -1 by -1 matters because its product is 1: a kernel that tested only width * height
    // would take it for a frame of one sample.
    for (const Size size :
         {Size{0, 0}, Size{0, 5}, Size{5, 0}, Size{-3, 4}, Size{4, -3}, Size{-1, -1}}) {
        for (const auto& c : arithmeticCases())
            c.kernel(nullptr, nullptr, nullptr, size.width, size.height);
        // The destination is not refilled between cases, since each must leave all 16 sentinels as
        // they were.
        Frame d(16, 77), a(16, 1), b(16, 2);
        for (const auto& c : arithmeticCases()) {
            c.kernel(d.data(), a.data(), b.data(), size.width, size.height);
            EXPECT_EQ(d, Frame(16, 77)) << c.name << " " << size.width << "x" << size.height;
        }
    }
}

// ---- the row loop: vector steps against the plain path ----

template <class Rule, class... Sources>
void expectVectorEqualsPlain(const Rule& rule, std::ptrdiff_t n, const Sources*... sources) {
    Frame vector(n + 1, 4242), plain(n + 1, 4242);  // one guard sample past the row
    lanes::mapRow<lanes::Path::vector>(rule, vector.data(), n, sources...);
    lanes::mapRow<lanes::Path::plain>(rule, plain.data(), n, sources...);
    ASSERT_EQ(vector, plain) << "row of " << n;
    // The comparison above covers the guard too, but would still pass if both paths wrote the same
    // value there. This check catches that.
    ASSERT_EQ(vector[n], 4242) << "wrote past the row of " << n;
}

TEST(Image_Lanes, VectorStepsEqualThePlainPathForEveryRowLength) {
    // Starts at an empty row and goes up to five groups of 8, so every possible tail follows
    // several numbers of full groups.
    for (std::ptrdiff_t n = 0; n <= 40; ++n) {
        const Frame a = randomFrame(n, 10 + n), b = randomFrame(n, 100 + n);
        for (Sample v : {0, 1, 32768, 65535}) expectVectorEqualsPlain(rules::FillRule{v}, n);
        expectVectorEqualsPlain(rules::CopyRule{}, n, a.data());
        expectVectorEqualsPlain(rules::SubRule{}, n, a.data(), b.data());
        expectVectorEqualsPlain(rules::AbsRule{}, n, a.data(), b.data());
        expectVectorEqualsPlain(rules::WbEvenRowRule{}, n, a.data());
    }
}

TEST(Image_Lanes, VectorOperationsEqualThePlainOnesForEverySample) {
    // One frame holds every sample value once. Its length is a multiple of 8, so the values can
    // all go through full groups with no tail.
    Frame all(65536);
    for (int v = 0; v < 65536; ++v) all[v] = static_cast<Sample>(v);
    expectVectorEqualsPlain(rules::WbEvenRowRule{}, 65536, all.data());
    // Trying all pairs would take 2^32 samples, so the second operand is limited to values around
    // the byte boundary, the top bit and both ends. Each pair runs in both orders because the
    // floored difference is not symmetric.
    for (int other : {0, 1, 2, 255, 256, 32767, 32768, 32769, 65534, 65535}) {
        const Frame b(65536, static_cast<Sample>(other));
        expectVectorEqualsPlain(rules::SubRule{}, 65536, all.data(), b.data());
        expectVectorEqualsPlain(rules::SubRule{}, 65536, b.data(), all.data());
        expectVectorEqualsPlain(rules::AbsRule{}, 65536, all.data(), b.data());
        expectVectorEqualsPlain(rules::AbsRule{}, 65536, b.data(), all.data());
    }
}

TEST(Image_Lanes, RowBodiesEqualTheirPlainPaths) {
    // Goes past 64 because forEachAbove deals with stretches of 64 samples; lengths 65 to 70 leave
    // a tail after one.
    for (std::ptrdiff_t n = 0; n <= 70; ++n)
        for (Sample t : {0, 1408, 32767, 32768, 65534, 65535}) {
            SCOPED_TRACE(testing::Message() << "row of " << n << ", threshold " << t);
            const Frame row = randomFrame(n, 1000 + n);
            // binzRow changes the row in place and also returns a count, so each path gets its own
            // copy and both results are compared. countRow and forEachAbove only read, and share
            // the original.
            Frame vector = row, plain = row;
            EXPECT_EQ(rows::binzRow<lanes::Path::vector>(vector.data(), n, t),
                      rows::binzRow<lanes::Path::plain>(plain.data(), n, t));
            EXPECT_EQ(vector, plain);
            EXPECT_EQ(rows::countRow<lanes::Path::vector>(row.data(), n, t),
                      rows::countRow<lanes::Path::plain>(row.data(), n, t));
            std::vector<std::ptrdiff_t> seen, expected;
            lanes::forEachAbove(row.data(), n, t, [&](std::ptrdiff_t i) { seen.push_back(i); });
            // The reference is strictly greater than t, so a threshold of 65535 selects nothing.
            // Comparing the index lists checks their order as well as their contents.
            for (std::ptrdiff_t i = 0; i < n; ++i)
                if (row[i] > t) expected.push_back(i);
            EXPECT_EQ(seen, expected);
        }
    for (std::ptrdiff_t n = 0; n <= 70; ++n)
        for (Sample t : {0, 1408, 32768, 65535}) {
            const Frame up = randomFrame(n, 3000 + n), down = randomFrame(n, 4000 + n);
            // Only the middle row is rewritten; the rows above and below are inputs. Both versions
            // must therefore start from the same middle row.
            Frame vector = randomFrame(n, 5000 + n), plain = vector;
            rows::nrRow(up.data(), vector.data(), down.data(), n, t);
            rows::nrRowPlain(up.data(), plain.data(), down.data(), n, t);
            EXPECT_EQ(vector, plain) << "noise row of " << n << ", threshold " << t;
        }
    for (std::ptrdiff_t n = 0; n <= 40; ++n)
        for (int y : {0, 1, 2, 3}) {
            const Frame row = randomFrame(n, 2000 + n);
            Frame vector = row, plain = row;
            rows::wbRow<lanes::Path::vector>(vector.data(), n, y);
            rows::wbRow<lanes::Path::plain>(plain.data(), n, y);
            EXPECT_EQ(vector, plain) << "row " << y << " of " << n;
        }
}

// The 16-bit lane counters are emptied before they overflow: rows past 8 x 32767 samples.
TEST(Image_Lanes, CountsOfLongRowsAreExact) {
    // With 8 lanes, 262136 samples are exactly 32767 steps, the most a signed 16-bit counter can
    // hold. The lengths are one below, at and one above that limit, then twice the limit, then a
    // longer row with a single sample left over.
    for (std::ptrdiff_t n : {262135, 262136, 262137, 524272, 600001}) {
        // Every sample is above the threshold of 1999, so every lane counts on every step and
        // fills as fast as it can.
        Frame row(n, 2000);
        EXPECT_EQ(rows::countRow(row.data(), n, 1999), n);
        EXPECT_EQ(rows::binzRow(row.data(), n, 1999), n);
        EXPECT_EQ(row, Frame(n, 65535));
    }
}

// The scan that lets the sparse kernels pass over dark stretches must never miss a sample
// above, nor report one that is not: every sample value at places in a stretch of 64, in a
// group of 8, in the group of 4 and in the single steps, among samples equal to the threshold.
TEST(Image_Lanes, ForEachAboveIsExactForEverySampleValue) {
    // The 79 samples split into indices 0 to 63 for the stretch, 64 to 71 for the group of 8, 72
    // to 75 for the group of 4 and 76 to 78 for the single steps. The places below include the
    // first and last index of each part.
    const std::ptrdiff_t n = 64 + 8 + 4 + 3;
    for (Sample t : {0, 1, 1408, 32767, 32768, 65534, 65535})
        for (std::ptrdiff_t place : {0, 13, 31, 32, 63, 64, 71, 72, 75, 76, 78}) {
            // With the rest of the row equal to t, a scan that used "at least" instead of "above"
            // would report all of them. The row is built once per place and only one sample
            // changes, which matters over some five million scans.
            Frame row(n, t);
            for (int v = 0; v < 65536; ++v) {
                row[place] = static_cast<Sample>(v);
                std::vector<std::ptrdiff_t> seen;
                lanes::forEachAbove(row.data(), n, t, [&](std::ptrdiff_t i) { seen.push_back(i); });
                ASSERT_EQ(seen, v > t ? std::vector<std::ptrdiff_t>{place}
                                      : std::vector<std::ptrdiff_t>{})
                    << "sample " << v << " at " << place << ", threshold " << t;
            }
        }
}

TEST(Image_Lanes, StepsCoverTheRowOnceInOrder) {
    for (std::ptrdiff_t n = 0; n <= 20; ++n) {
        std::vector<std::pair<std::ptrdiff_t, int>> steps;
        // Each step reports its first index and how many samples it covers. The lambda is generic,
        // so it accepts whatever type describes a step.
        lanes::forLanes(n, [&](auto d, std::ptrdiff_t i) { steps.push_back({i, d.count}); });
        std::ptrdiff_t next = 0;
        int fours = 0;
        for (const auto& [i, count] : steps) {
            // Every step must begin where the last one ended, which rules out gaps and overlaps. A
            // row of 15 gives 8 at 0, 4 at 8, then single steps at 12, 13 and 14, leaving next at
            // 15.
            EXPECT_EQ(i, next);
            if (count == 4) ++fours;
            if (count == 1) {
                EXPECT_LT(n - i, 4) << "single steps only in the last 3 samples";
            }
            next = i + count;
        }
        EXPECT_EQ(next, n);
        // A group of 4 appears at most once, when at least 4 samples remain after the groups of 8:
        // a row of 20 has one, while a row of 11 goes from its group of 8 straight to three single
        // steps.
        EXPECT_EQ(fours, n % 8 >= 4 ? 1 : 0) << "row of " << n;
    }
}

}  // namespace
