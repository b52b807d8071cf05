#include "ser_mapping.h"

#include <linux/types.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

namespace {

// The page cache is asked whether it holds this much of the file ahead at once, so that the
// question costs one call every few frames.
constexpr std::size_t kCheckBytes = 32 << 20;
// The part of the file behind the frame in hand is let go in steps of this many bytes, whole
// huge pages: the mapped pages held stay within them.
constexpr std::size_t kLetGoBytes = 16 << 20;
// File byte 0 is mapped at an address aligned to a huge page, so that where the page cache
// holds a file in folios of 2 MB, each is entered into the mapping at one fault (a tenth of the
// system time of a read).
constexpr std::size_t kHugePage = 2 << 20;

std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

std::size_t down(std::size_t offset, std::size_t step) { return offset - offset % step; }
std::size_t up(std::size_t offset, std::size_t step) { return down(offset + step - 1, step); }
std::size_t pageDown(std::size_t offset) { return down(offset, pageSize()); }
std::size_t pageUp(std::size_t offset) { return up(offset, pageSize()); }

// ---- the guard against a file cut short under the mapping ----
//
// Touching a mapped page past the end of its file raises SIGBUS in the thread that touched it.
// Inside the mapping the guard puts zero pages in place of the rest of it and notes the loss;
// the touch is then done again and reads zeros. Any other SIGBUS goes where it went before.

std::atomic<char*> guardedBegin{nullptr};
std::atomic<char*> guardedEnd{nullptr};
std::atomic<bool> pagesLost{false};
struct sigaction beforeGuard;

bool replaceByZeros(char* at) {
    char* const begin = guardedBegin.load();
    char* const end = guardedEnd.load();
    if (!begin || at < begin || at >= end) return false;
    char* const page = begin + pageDown(static_cast<std::size_t>(at - begin));
    const int saved = errno;
    void* const zeros = mmap(page, static_cast<std::size_t>(end - page), PROT_READ,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    errno = saved;
    if (zeros == MAP_FAILED) return false;
    pagesLost.store(true);
    return true;
}

void passOn(int signal, siginfo_t* info, void* context) {
    if (beforeGuard.sa_flags & SA_SIGINFO) {
        beforeGuard.sa_sigaction(signal, info, context);
        return;
    }
    if (beforeGuard.sa_handler != SIG_DFL && beforeGuard.sa_handler != SIG_IGN) {
        beforeGuard.sa_handler(signal);
        return;
    }
    // The default: the process ends by the signal as it would have without the guard.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

void onBusError(int signal, siginfo_t* info, void* context) {
    if (replaceByZeros(static_cast<char*>(info->si_addr))) return;
    passOn(signal, info, context);
}

bool guardInstalled() {
    static const bool installed = [] {
        struct sigaction guard = {};
        guard.sa_sigaction = onBusError;
        guard.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&guard.sa_mask);
        return sigaction(SIGBUS, &guard, &beforeGuard) == 0;
    }();
    return installed;
}

}  // namespace

MappedFrames::~MappedFrames() { close(); }

bool mappingCheaperThanReading(long long faults, std::size_t bytes) {
    return faults <= std::max<long long>(1, static_cast<long long>(bytes / (256 << 10)));
}

namespace {

// This thread's own page faults: the other threads' (buffers touched the first time, the
// videos' encoders) say nothing of the mapping.
long long threadFaults() {
    struct rusage usage;
    return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_minflt + usage.ru_majflt : 0;
}

}  // namespace

bool MappedFrames::open(int fd, off_t firstFrame, std::int64_t frameBytes, int frames, Use use) {
    close();
    struct stat st;
    // Samples of two bytes each begin on an even byte.
    if (frames <= 0 || frameBytes <= 0 || firstFrame < 0 || firstFrame % 2 || frameBytes % 2)
        return false;
    const std::int64_t end = static_cast<std::int64_t>(firstFrame) + frameBytes * frames;
    if (fstat(fd, &st) != 0 || st.st_size < end || !guardInstalled()) return false;
    const std::size_t length = pageUp(static_cast<std::size_t>(end));
    const std::size_t reservedLength = length + kHugePage;
    void* const reserved = mmap(nullptr, reservedLength, PROT_NONE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) return false;
    char* const aligned =
        reinterpret_cast<char*>(up(reinterpret_cast<std::uintptr_t>(reserved), kHugePage));
    if (mmap(aligned, length, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
        munmap(reserved, reservedLength);
        return false;
    }
    fd_ = fd;
    reserved_ = static_cast<char*>(reserved);
    reservedLength_ = reservedLength;
    base_ = aligned;
    length_ = length;
    firstFrame_ = firstFrame;
    frameBytes_ = frameBytes;
    frames_ = frames;
    cachedEnd_ = 0;
    readUntil_ = 0;
    letGoEnd_ = 0;
    use_ = use;
    pagesLost.store(false);
    guardedBegin.store(base_);
    guardedEnd.store(base_ + length_);
    return true;
}

void MappedFrames::close() {
    if (!base_) return;
    guardedBegin.store(nullptr);
    guardedEnd.store(nullptr);
    munmap(reserved_, reservedLength_);
    reserved_ = nullptr;
    base_ = nullptr;
    length_ = 0;
}

bool MappedFrames::lost() const { return pagesLost.load(); }

const unsigned short* MappedFrames::frame(int k) {
    if (!base_ || k < 0 || k >= frames_ || k < readUntil_ || lost()) return nullptr;
    const auto begin = static_cast<std::size_t>(firstFrame_ + frameBytes_ * k);
    const auto end = begin + static_cast<std::size_t>(frameBytes_);
    letGoBefore(begin);
    if (end > cachedEnd_) {
        const std::size_t from = pageDown(begin);
        const std::size_t to = std::min(length_, pageUp(std::max(end, begin + kCheckBytes)));
        // Coming from the device, the frames of this stretch are read, with the reading ahead
        // that a read has; in small pages of the cache, a read costs less.
        if (!resident(from, to) || !cheaperInPlace(from, to)) {
            const auto stretch = static_cast<std::int64_t>(kCheckBytes) / frameBytes_;
            readUntil_ = k + static_cast<int>(std::max<std::int64_t>(1, stretch));
            return nullptr;
        }
        cachedEnd_ = to;
    }
    return reinterpret_cast<const unsigned short*>(base_ + begin);
}

// The probe of a cached stretch [begin, end): a byte of every 4 KB of its first whole huge page
// (of what there is, near the file's end) touched on this thread, its faults counted. Where the
// stretch is in huge pages, the probe's fault enters a page the frame pass uses next.
bool MappedFrames::cheaperInPlace(std::size_t begin, std::size_t end) {
    if (use_ != Use::whereCheaper) return true;
    std::size_t from = up(begin, kHugePage);
    std::size_t to = from + kHugePage;
    if (to > end) {
        from = begin;
        to = std::min(end, begin + kHugePage);
    }
    const long long before = threadFaults();
    for (std::size_t at = from; at < to; at += pageSize())
        static_cast<void>(*static_cast<volatile const char*>(base_ + at));
    return mappingCheaperThanReading(threadFaults() - before, to - from);
}

namespace {

// The kernel's summary of a stretch of the page cache (cachestat, Linux 6.5).
struct CachestatRange {
    __u64 offset, length;
};
struct Cachestat {
    __u64 cached, dirty, writeback, evicted, recentlyEvicted;
};
#ifndef __NR_cachestat
#define __NR_cachestat 451
#endif

// Pages of [begin, end) in the page cache, or -1 where the system cannot tell.
long long cachedPages(int fd, std::size_t begin, std::size_t end) {
    CachestatRange range{begin, end - begin};
    Cachestat stat{};
    if (syscall(__NR_cachestat, fd, &range, &stat, 0) != 0) return -1;
    return static_cast<long long>(stat.cached);
}

}  // namespace

// Whether the page cache holds every page of [begin, end): one summary call where the system
// has it (it counts folios, not pages), else the residence of each page.
bool MappedFrames::resident(std::size_t begin, std::size_t end) {
    const auto pages = static_cast<long long>((end - begin) / pageSize());
    const long long cached = cachedPages(fd_, begin, end);
    if (cached >= 0) return cached >= pages;
    std::vector<unsigned char> residence(static_cast<std::size_t>(pages));
    if (mincore(base_ + begin, end - begin, residence.data()) != 0) return false;
    return std::all_of(residence.begin(), residence.end(), [](unsigned char r) { return r & 1; });
}

// The mapped pages before the frame in hand leave the mapping (they stay in the page cache).
void MappedFrames::letGoBefore(std::size_t offset) {
    const std::size_t to = down(offset, kLetGoBytes);
    if (to <= letGoEnd_) return;
    madvise(base_ + letGoEnd_, to - letGoEnd_, MADV_DONTNEED);
    letGoEnd_ = to;
}
