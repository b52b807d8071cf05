// The row split over the workers, and every kernel of the image module giving the same output
// for any number of workers.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/syscall.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "image.h"
#include "parallel.h"

namespace {

using Sample = unsigned short;
using Frame = std::vector<Sample>;

long threadId() { return static_cast<long>(syscall(SYS_gettid)); }

// Sets the number of workers of the next parallel regions for one scope, also where there are
// fewer processors (as the detector does for OMP_NUM_THREADS).
class Workers {
  public:
    explicit Workers(int n)
        : saved_(omp_get_max_threads()),
          tasks_(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(n)) {
        omp_set_num_threads(n);
    }
    ~Workers() { omp_set_num_threads(saved_); }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

  private:
    int saved_;
    tbb::global_control tasks_;
};

// ---- the split ----

std::vector<int> blockSizes(int n, int workers) {
    std::vector<int> sizes;
    int next = 0;
    for (int t = 0; t < workers; ++t) {
        const exec::Range r = exec::staticSplit(n, workers, t);
        if (r.end > r.begin) {
            EXPECT_EQ(r.begin, next) << "blocks must follow each other";
            next = r.end;
        }
        sizes.push_back(r.end - r.begin);
    }
    EXPECT_EQ(next, n > 0 ? n : 0) << "blocks must cover all items";
    return sizes;
}

TEST(Exec_StaticSplit, EdgeCases) {
    EXPECT_EQ(blockSizes(3, 8), (std::vector<int>{1, 1, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(blockSizes(1, 4), (std::vector<int>{1, 0, 0, 0}));
    EXPECT_EQ(blockSizes(1080, 7), (std::vector<int>{155, 155, 154, 154, 154, 154, 154}));
    EXPECT_EQ(blockSizes(0, 3), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(blockSizes(-5, 3), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(blockSizes(16, 16), std::vector<int>(16, 1));
}

// Which thread ran each row, and in what order each thread met its rows.
struct RowLog {
    std::vector<long> owner;
    std::map<long, std::vector<int>> order;
};

RowLog logRows(int height, int workers) {
    Workers w(workers);
    RowLog log{std::vector<long>(height, -1), {}};
    std::mutex lock;
    exec::forEachRow(height, [&](int y) {
        const std::lock_guard<std::mutex> hold(lock);
        log.owner[y] = threadId();
        log.order[threadId()].push_back(y);
    });
    return log;
}

// Each block of the split is run whole by one thread, its rows one after another in order.
TEST(Exec_RowSplit, EachBlockRunsWholeOnOneThreadInOrder) {
    for (const auto& [height, workers] : {std::pair{3, 8}, {1, 16}, {1080, 7}, {10, 4}}) {
        SCOPED_TRACE(testing::Message() << height << " rows over " << workers << " workers");
        const RowLog log = logRows(height, workers);
        for (int t = 0; t < workers; ++t) {
            const exec::Range r = exec::staticSplit(height, workers, t);
            if (r.begin == r.end) continue;
            const std::vector<int>& met = log.order.at(log.owner[r.begin]);
            const auto first = std::find(met.begin(), met.end(), r.begin);
            ASSERT_GE(met.end() - first, r.end - r.begin) << "block " << t;
            for (int y = r.begin; y < r.end; ++y) EXPECT_EQ(first[y - r.begin], y) << "block " << t;
        }
    }
}

// One partial per worker, combined in block order, also with more workers than processors.
TEST(Exec_RowSplit, PartialsAreCombinedInWorkerOrder) {
    using Rows = std::vector<int>;
    for (const auto& [height, workers] : {std::pair{1080, 7}, {3, 16}, {1080, 300}}) {
        Workers w(workers);
        int partials = 0;
        const Rows all = exec::reduceRows(
            height, Rows{}, [](Rows& part, int y) { part.push_back(y); },
            [&](Rows& total, const Rows& part) {
                ++partials;
                total.insert(total.end(), part.begin(), part.end());
            });
        Rows expected(height);
        for (int y = 0; y < height; ++y) expected[y] = y;
        EXPECT_EQ(all, expected) << height << " rows over " << workers << " workers";
        EXPECT_EQ(partials, workers) << height << " rows over " << workers << " workers";
    }
}

// ---- chunks handed out as workers come free ----

// Every row once, in the chunk's static split, and the partials combined in chunk order, for
// every worker count (more chunks than allowed are taken as the most).
TEST(Exec_Chunks, EveryRowOnceAndPartialsInChunkOrder) {
    using Rows = std::vector<int>;
    for (const auto& [height, chunks] : {std::pair{1080, 45}, {3, 48}, {10, 4}, {700, 1000}}) {
        Rows expected(height);
        for (int y = 0; y < height; ++y) expected[y] = y;
        for (int workers : {1, 3, 16}) {
            SCOPED_TRACE(testing::Message() << height << " rows in " << chunks << " chunks, "
                                            << workers << " workers");
            Workers w(workers);
            std::vector<int> firstRows;
            const Rows all = exec::reduceChunks(
                height, chunks, Rows{},
                [](Rows& part, exec::Range rows) {
                    for (int y = rows.begin; y < rows.end; ++y) part.push_back(y);
                },
                [&](Rows& total, const Rows& part) {
                    firstRows.push_back(part.front());
                    total.insert(total.end(), part.begin(), part.end());
                });
            EXPECT_EQ(all, expected);
            const int n = exec::chunksOf(height, chunks);
            ASSERT_EQ(static_cast<int>(firstRows.size()), n);
            for (int c = 0; c < n; ++c)
                EXPECT_EQ(firstRows[c], exec::staticSplit(height, n, c).begin) << "chunk " << c;
        }
    }
}

// A worker held up in its first chunk leaves every other chunk to the others: the held chunk
// waits until all the rest are done, which a fixed share of chunks per worker never allows.
TEST(Exec_Chunks, AWorkerHeldUpLeavesTheRestToTheOthers) {
    Workers w(4);
    const int chunks = 32;
    std::atomic<int> done{0};
    bool othersFinished = false;
    exec::forEachChunk(1080, chunks, [&](exec::Range rows) {
        if (rows.begin == 0) {
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (done.load() < chunks - 1 && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            othersFinished = done.load() == chunks - 1;
        }
        ++done;
    });
    EXPECT_TRUE(othersFinished);
    EXPECT_EQ(done.load(), chunks);
}

// A region of a smaller team gives its chunks to no more workers than that, whatever the
// calling thread has; a frame of 1920 x 1080 is worth 8 of them, a small frame one. Regions of
// other teams and of all workers, one after another, keep the same threads: a thread ended and
// started again per region costs time and, under a limit on processes, ends the run.
TEST(Exec_Chunks, ATeamTakesNoMoreWorkersThanAskedAndKeepsItsThreads) {
    Workers w(16);
    EXPECT_EQ(exec::workersFor(1920 * 1080, exec::kSamplesWorthAWorker), 8);
    EXPECT_EQ(exec::workersFor(640 * 48, exec::kSamplesWorthAWorker), 1);
    EXPECT_EQ(exec::workersFor(1LL << 40, exec::kSamplesWorthAWorker), 16);
    EXPECT_EQ(exec::workersFor(0, exec::kSamplesWorthAWorker), 1);
    std::mutex lock;
    std::set<long> threads, chunkThreads;
    const auto noteThreads = [&] {
        exec::forEachRow(16, [&](int) {
            const std::lock_guard<std::mutex> hold(lock);
            threads.insert(threadId());
        });
    };
    noteThreads();
    for (int round = 0; round < 3; ++round) {
        for (int team : {1, 3, 0, 8}) {
            std::set<long> takers;
            long total = exec::reduceChunks(
                1080, 45, 0L,
                [&](long& rows, exec::Range range) {
                    {
                        const std::lock_guard<std::mutex> hold(lock);
                        takers.insert(threadId());
                        chunkThreads.insert(threadId());
                    }
                    rows += range.end - range.begin;
                    // Long enough that every worker of the team comes for a chunk.
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                },
                [](long& sum, long part) { sum += part; }, team);
            EXPECT_EQ(total, 1080) << team;
            EXPECT_LE(static_cast<int>(takers.size()), team == 0 ? 16 : team) << team;
            EXPECT_GE(static_cast<int>(takers.size()), 1) << team;
            if (team == 1) {
                EXPECT_EQ(takers, std::set<long>{threadId()}) << "on the caller";
            }
            noteThreads();
        }
    }
    // The calling thread and 15 others, the same ones from the first region to the last.
    EXPECT_LE(threads.size(), 16u);
    EXPECT_LE(chunkThreads.size(), 16u);
}

// The calling thread takes chunks too and the region ends once every chunk is done: where no
// other thread comes (all of them held by other work), the caller does them all and returns
// without waiting for any.
TEST(Exec_Chunks, TheCallerDoesEveryChunkWhenNoWorkerComes) {
    Workers w(4);
    const int pool = static_cast<int>(
        tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
    std::atomic<int> held{0};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        tbb::task_arena all(pool, 1);
        all.execute([&] {
            tbb::parallel_for(0, pool, [&](int) {
                ++held;
                while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
        });
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (held < pool && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(held.load(), pool) << "every thread of the scheduler held";
    std::set<long> takers;
    const long rows = exec::reduceChunks(
        1080, 45, 0L,
        [&](long& n, exec::Range range) {
            takers.insert(threadId());
            n += range.end - range.begin;
        },
        [](long& sum, long part) { sum += part; });
    release = true;
    holder.join();
    EXPECT_EQ(rows, 1080);
    EXPECT_EQ(takers, std::set<long>{threadId()});
}

// ---- the kernels with 1 and with 16 workers ----

struct Outcome {
    std::vector<Frame> buffers;  // every buffer of the call after it
    std::vector<double> results;
};

using Run = std::function<Outcome(Frame a, Frame b, int width, int height)>;

double asDouble(float f) { return f; }

const std::vector<std::pair<std::string, Run>>& kernels() {
    const Sample t = 1408;
    static const std::vector<std::pair<std::string, Run>> runs = {
        {"Init",
         [](Frame a, Frame, int w, int h) {
             InitImage(a.data(), w, h, 12345);
             return Outcome{{a}, {}};
         }},
        {"Copy",
         [](Frame a, Frame b, int w, int h) {
             CopyImage(a.data(), b.data(), w, h, 0);
             return Outcome{{a, b}, {}};
         }},
        {"Sub",
         [](Frame a, Frame b, int w, int h) {
             SubImage(a.data(), b.data(), w, h, 0);
             return Outcome{{a, b}, {}};
         }},
        {"Dif0",
         [](Frame a, Frame b, int w, int h) {
             Frame d(a.size(), 9);
             DifImage(d.data(), a.data(), b.data(), w, h, 0);
             return Outcome{{d, a, b}, {}};
         }},
        {"Dif1",
         [](Frame a, Frame b, int w, int h) {
             Frame d(a.size(), 9);
             DifImage(d.data(), a.data(), b.data(), w, h, 1);
             return Outcome{{d, a, b}, {}};
         }},
        {"Abs",
         [](Frame a, Frame b, int w, int h) {
             AbsImage(a.data(), b.data(), w, h, 0);
             return Outcome{{a, b}, {}};
         }},
        {"SL",
         [](Frame a, Frame b, int w, int h) {
             SLImage(a.data(), b.data(), w, h, 0);
             return Outcome{{a, b}, {}};
         }},
        {"SD",
         [](Frame a, Frame b, int w, int h) {
             SDImage(a.data(), b.data(), w, h, 0);
             return Outcome{{a, b}, {}};
         }},
        {"Avr",
         [](Frame a, Frame b, int w, int h) {
             AvrImage(a.data(), b.data(), w, h, 3);
             return Outcome{{a, b}, {}};
         }},
        {"Binz",
         [t](Frame a, Frame, int w, int h) {
             const float r = BinzImage(a.data(), t, w, h);
             return Outcome{{a}, {asDouble(r)}};
         }},
        {"Count",
         [t](Frame a, Frame, int w, int h) {
             const float r = CountImage(a.data(), t, w, h);
             return Outcome{{a}, {asDouble(r)}};
         }},
        {"SDevi",
         [t](Frame a, Frame, int w, int h) {
             double r[4];
             SDeviImage(a.data(), t, w, h, &r[0], &r[1], &r[2], &r[3]);
             return Outcome{{a}, {r[0], r[1], r[2], r[3]}};
         }},
        {"MaxMin",
         [t](Frame a, Frame, int w, int h) {
             int r[4];
             MaxMinImage(a.data(), t, w, h, &r[0], &r[1], &r[2], &r[3]);
             return Outcome{{a}, {double(r[0]), double(r[1]), double(r[2]), double(r[3])}};
         }},
        {"NR",
         [t](Frame a, Frame, int w, int h) {
             NRImage(a.data(), t, w, h);
             return Outcome{{a}, {}};
         }},
        {"WB",
         [](Frame a, Frame, int w, int h) {
             WBImageRG(a.data(), w, h);
             return Outcome{{a}, {}};
         }},
        {"WBBlueAt",
         [](Frame a, Frame b, int w, int h) {
             WBImageBlueAt(a.data(), w, h, 0, 1);
             WBImageBlueAt(b.data(), w, h, 0, 0);
             return Outcome{{a, b}, {}};
         }},
    };
    return runs;
}

// Mostly dark samples with some bright ones, as in a difference frame, so that the threshold
// kernels and NRImage find work everywhere.
Frame differenceLike(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> any(0, 65535);
    Frame f(n);
    for (auto& s : f) {
        const int r = any(rng);
        s = static_cast<Sample>(r % 8 == 0 ? any(rng) : r % 1500);
    }
    return f;
}

bool sameResult(double a, double b, bool rounded) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return rounded ? std::fabs(a - b) <= 1e-12 * std::fabs(b) : a == b;
}

TEST(Image_Workers, OneAndSixteenWorkersGiveTheSameOutput) {
    const std::pair<int, int> sizes[] = {{37, 1},  {37, 2},  {37, 3},  {37, 7},     {37, 15},
                                         {37, 16}, {37, 17}, {5, 100}, {1923, 1081}};
    for (const auto& [w, h] : sizes) {
        const std::size_t n = static_cast<std::size_t>(w) * h;
        const Frame a = differenceLike(n, w + h), b = differenceLike(n, w * h);
        for (const auto& [name, run] : kernels()) {
            SCOPED_TRACE(testing::Message() << name << " on " << w << "x" << h);
            Outcome one, sixteen;
            {
                Workers single(1);
                one = run(a, b, w, h);
            }
            {
                Workers many(16);
                sixteen = run(a, b, w, h);
            }
            EXPECT_EQ(one.buffers, sixteen.buffers);
            ASSERT_EQ(one.results.size(), sixteen.results.size());
            for (std::size_t i = 0; i < one.results.size(); ++i) {
                // The spreads of SDeviImage are double sums; another split may round them
                // differently in the last places.
                const bool rounded = name == "SDevi" && i >= 2;
                EXPECT_TRUE(sameResult(one.results[i], sixteen.results[i], rounded))
                    << "result " << i << ": " << one.results[i] << " vs " << sixteen.results[i];
            }
        }
    }
}

}  // namespace
