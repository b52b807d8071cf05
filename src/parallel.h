// The one execution scheme of every pixel kernel, on the threads of oneTBB's work-stealing
// scheduler. The kernels divide the rows into one contiguous block per worker, each block run in
// increasing order by one thread; the frame pass divides them into a fixed number of chunks
// handed out as threads come free. Either way every partial result is combined in block or chunk
// order after all are done, so results never depend on timing, and the call returns once every
// block or chunk is done. A height of 0 or less runs nothing.
//
//   exec::forEachRow(H, [&](int y) { work(row(y)); });
//   long total = exec::reduceRows(H, 0L, [&](long& c, int y) { c += count(row(y)); },
//                                 [](long& t, long part) { t += part; });
#pragma once

#include <omp.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace exec {

struct Range {
    int begin;
    int end;  // one past the last item
};

// Worker t of `workers` takes q + 1 items from t * (q + 1) when t < r, otherwise q items from
// t * q + r, with q = n / workers and r = n % workers. For n = 10 and 4 workers: 0-2, 3-5, 6-7,
// 8-9.
inline Range staticSplit(int n, int workers, int t) {
    if (n <= 0 || workers <= 0) return {0, 0};
    const int q = n / workers;
    const int r = n % workers;
    const int begin = t < r ? t * (q + 1) : t * q + r;
    const int count = t < r ? q + 1 : q;
    return {begin, begin + count};
}

// ---- chunks handed out as workers come free ----
//
// The rows in a fixed number of chunks (the static split of the rows over the chunks), each
// taken by the next worker that comes free: a worker held up by another program delays only the
// chunk it holds, and the others go on with the rest. The number of chunks depends only on the
// caller, never on the workers, so every result is the same for every worker count and timing.
//
//   exec::forEachChunk(H, 32, [&](exec::Range rows) { clean(rows); });
//   long n = exec::reduceChunks(H, 32, 0L, [&](long& c, exec::Range rows) { c += count(rows); },
//                               [](long& t, long part) { t += part; });
//
// A region may give its chunks to fewer workers than the calling thread has (`team`, 0 for all
// of them): work of a few hundred microseconds is shared by a few (workersFor). The chunks are
// tasks of oneTBB's work-stealing scheduler in an arena of that many threads, the calling thread
// one of them: it takes chunks itself and returns once every chunk is done, without waiting for
// a worker that never came for one. An OpenMP region ends only when every thread of its team has
// reached its end, so each frame waited for the last of them to be woken, and beside one busy
// program per core for the last to get its processor back: on 13 cores the frame loop of the
// usual night took 1.9 to 2.0 s there against 1.1 to 1.5 s with the tasks (0.55 to 0.6 s against
// 0.3 s on the quiet machine).

// At most this many chunks; a larger count is taken as this one.
constexpr int kMaxChunks = 256;

// The chunks that `chunks` asks for over `height` rows: 1 to kMaxChunks and no more than rows.
inline int chunksOf(int height, int chunks) {
    return std::clamp(chunks, 1, std::clamp(height, 1, kMaxChunks));
}

// The workers the calling thread's next regions take, and the cores it may run on.
inline int workers() { return omp_get_max_threads(); }
inline void setWorkers(int n) { omp_set_num_threads(n); }
inline int cores() { return omp_get_num_procs(); }

// About this many samples of a frame pass are worth waking a worker for: the pass spends some
// 100 to 200 microseconds on them, several times a worker's wake-up and wait. A frame of 1920 x
// 1080 takes 8 workers. On 13 cores of a busy machine (load average about 40), 8 workers
// instead of 13 took 13 % less processor time and 10 % less time.
constexpr long long kSamplesWorthAWorker = 1 << 18;

// The workers for `items` of work when each should have at least `leastEach`: 1 to workers().
// Example: workersFor(1920 * 1080, kSamplesWorthAWorker) is 8 where there are 8 or more.
inline int workersFor(long long items, long long leastEach) {
    const long long wanted = (items + std::max(1LL, leastEach) - 1) / std::max(1LL, leastEach);
    return static_cast<int>(std::clamp<long long>(wanted, 1, workers()));
}

namespace detail {
inline int teamOf(int team) { return team > 0 ? std::min(team, workers()) : workers(); }

// The arena of `takers` threads, the calling thread among them; made once for each size and
// kept for the run, so that its workers stay with it.
inline tbb::task_arena& arenaOf(int takers) {
    static std::mutex making;
    static std::array<std::unique_ptr<tbb::task_arena>, kMaxChunks + 1> arenas;
    const std::lock_guard<std::mutex> hold(making);
    auto& arena = arenas[static_cast<size_t>(std::clamp(takers, 1, kMaxChunks))];
    if (!arena) arena = std::make_unique<tbb::task_arena>(takers, 1);
    return *arena;
}

// Runs chunkAt(c) for every 0 <= c < n on at most teamOf(team) threads, the calling thread one
// of them, each chunk taken by the next thread to come free. A team of one runs them in order on
// the calling thread.
template <class ChunkAt>
void onTeam(int n, int team, const ChunkAt& chunkAt) {
    const int takers = std::min(teamOf(team), n);
    if (takers <= 1) {
        for (int c = 0; c < n; ++c) chunkAt(c);
        return;
    }
    arenaOf(takers).execute([&] {
        tbb::parallel_for(
            tbb::blocked_range<int>(0, n, 1),
            [&](const tbb::blocked_range<int>& chunks) {
                for (int c = chunks.begin(); c < chunks.end(); ++c) chunkAt(c);
            },
            tbb::simple_partitioner());
    });
}
}  // namespace detail

// ---- one block of rows per worker ----

// Runs rowFn(y) for every row 0 <= y < height: block t of the static split of the rows over
// workers() blocks whole on one thread, in increasing order.
template <class RowFn>
void forEachRow(int height, const RowFn& rowFn) {
    if (height <= 0) return;
    const int blocks = workers();
    detail::onTeam(blocks, 0, [&](int t) {
        const Range rows = staticSplit(height, blocks, t);
        for (int y = rows.begin; y < rows.end; ++y) rowFn(y);
    });
}

// As forEachRow for kernels with results: each block accumulates into its own copy of `empty`
// with rowFn(partial, y); after all rows, the partials are combined into the total in block order
// with combine(total, partial), so the result is the same on every run with as many workers.
template <class Partial, class RowFn, class Combine>
Partial reduceRows(int height, const Partial& empty, const RowFn& rowFn, const Combine& combine) {
    Partial total = empty;
    if (height <= 0) return total;
    const int blocks = workers();
    std::vector<std::optional<Partial>> partials(static_cast<size_t>(blocks));
    detail::onTeam(blocks, 0, [&](int t) {
        Partial partial = empty;
        const Range rows = staticSplit(height, blocks, t);
        for (int y = rows.begin; y < rows.end; ++y) rowFn(partial, y);
        partials[static_cast<size_t>(t)].emplace(std::move(partial));
    });
    for (const auto& partial : partials) combine(total, *partial);
    return total;
}

// Runs chunkFn(rows) for every chunk on `team` workers (0: all); returns after the join. A
// height of 0 or less runs nothing.
template <class ChunkFn>
void forEachChunk(int height, int chunks, const ChunkFn& chunkFn, int team = 0) {
    if (height <= 0) return;
    const int n = chunksOf(height, chunks);
    detail::onTeam(n, team, [&](int c) { chunkFn(staticSplit(height, n, c)); });
}

// As forEachChunk with results: each chunk accumulates into its own copy of `empty` with
// chunkFn(partial, rows); after the join the partials are combined into the total in chunk
// order with combine(total, partial), so even a floating-point sum is the same on every run.
template <class Partial, class ChunkFn, class Combine>
Partial reduceChunks(int height, int chunks, const Partial& empty, const ChunkFn& chunkFn,
                     const Combine& combine, int team = 0) {
    Partial total = empty;
    if (height <= 0) return total;
    const int n = chunksOf(height, chunks);
    std::array<std::optional<Partial>, kMaxChunks> partials;
    detail::onTeam(n, team, [&](int c) {
        Partial partial = empty;
        chunkFn(partial, staticSplit(height, n, c));
        partials[static_cast<size_t>(c)].emplace(std::move(partial));
    });
    for (int c = 0; c < n; ++c) combine(total, *partials[static_cast<size_t>(c)]);
    return total;
}

// As reduceChunks for a region repeated many times: the partials are the caller's, kept from one
// region to the next, so that once they have grown none is made, grown or freed again. Each
// partial and the total are emptied with reset(partial) first; the partials are combined in chunk
// order as in reduceChunks, so the total is the same for every worker count.
//   std::vector<Tally> kept;  Tally total;
//   reduceChunksInto(total, kept, H, 32, clear, [&](Tally& t, exec::Range rows) { ... }, add);
template <class Partial, class Reset, class ChunkFn, class Combine>
void reduceChunksInto(Partial& total, std::vector<Partial>& partials, int height, int chunks,
                      const Reset& reset, const ChunkFn& chunkFn, const Combine& combine,
                      int team = 0) {
    reset(total);
    if (height <= 0) return;
    const int n = chunksOf(height, chunks);
    if (partials.size() < static_cast<size_t>(n)) partials.resize(static_cast<size_t>(n));
    detail::onTeam(n, team, [&](int c) {
        Partial& partial = partials[static_cast<size_t>(c)];
        reset(partial);
        chunkFn(partial, staticSplit(height, n, c));
    });
    for (int c = 0; c < n; ++c) combine(total, partials[static_cast<size_t>(c)]);
}

}  // namespace exec
