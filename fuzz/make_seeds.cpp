// Writes the starting corpus of the fuzz targets into <dir>/fuzz_ser, <dir>/fuzz_fits and
// <dir>/fuzz_timestamp, from the same generators the tests use: small SER recordings (one of
// them with a detection), FITS files of the project's writer and of the shape capture programs
// write, and notable tick counts.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fits.h"
#include "ser_writer.h"
#include "sky_render.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Frame = std::vector<uint16_t>;

// Set once by main before a seed is made; the scratch files are built from it too, so they lie
// beside the target folders.
std::string outDir;
// Never cleared once set: a failure is noted here and the remaining seeds are still tried, then
// main returns 1.
bool failed = false;

// A folder that already exists counts as made, so a second run can write over the first one's
// seeds. Only the last level of the path is created, so its parent must exist.
bool makeDir(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

// A file that cannot be opened gives the same empty result as an empty file, so callers report a
// failed write themselves beforehand.
Bytes readBytes(const std::string& path) {
    Bytes bytes;
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return bytes;
    unsigned char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(file);
    return bytes;
}

void writeSeed(const std::string& target, const std::string& name, const Bytes& bytes) {
    const std::string path = outDir + "/" + target + "/" + name;
    FILE* file = fopen(path.c_str(), "wb");
    // The whole content is one item, so a short write returns 0. An empty seed is let through
    // separately, because fwrite of size 0 returns 0 as well.
    const bool written =
        file && (bytes.empty() || fwrite(bytes.data(), bytes.size(), 1, file) == 1);
    // fclose is tested before `written`, so an opened file is closed even after a failed write,
    // and an error that shows only when the buffer is flushed is still caught.
    if (!file || fclose(file) != 0 || !written) {
        fprintf(stderr, "%s: cannot be written\n", path.c_str());
        failed = true;
    }
}

// ---- SER: the first byte steers the target (see fuzz_ser.cpp), the rest is the file ----

constexpr uint8_t kLarge = 1, kFitHeader = 2, kFitCount = 4, kCutLast = 8, kRecordMask = 16,
                  kDetectMask = 32, kDark = 64, kOwnFormat = 128;
// The same bit has two meanings in the target: with kFitCount it claims one frame more than the
// file holds, without it it writes a count of 0.
constexpr uint8_t kCountZero = kCutLast;  // without kFitCount

Bytes withControl(uint8_t control, const Bytes& file) {
    Bytes seed{control};
    seed.insert(seed.end(), file.begin(), file.end());
    return seed;
}

// The header is passed on as given, so its frame count may disagree with the frames supplied; the
// broken seeds depend on that. The writer works on a path, hence the detour through a scratch
// file, which is read back and removed.
Bytes rawRecording(const SerHeader& header, const std::vector<Frame>& frames,
                   const std::vector<int64_t>& stamps) {
    const std::string scratch = outDir + "/scratch.ser";
    std::string error;
    if (!writeSerFile(scratch, header, frames, stamps, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        failed = true;
    }
    Bytes bytes = readBytes(scratch);
    remove(scratch.c_str());
    return bytes;
}

Bytes skyRecording(const skygen::Sky& sky) {
    const std::string scratch = outDir + "/scratch.ser";
    std::string error;
    if (!skygen::writeSer(scratch, sky, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        failed = true;
    }
    Bytes bytes = readBytes(scratch);
    remove(scratch.c_str());
    return bytes;
}

// `frames` is only what the header claims and may be wrong on purpose, even negative.
SerHeader headerOf(int width, int height, int frames, int depth = 16) {
    SerHeader header = serHeaderOf(width, height, depth, frames);
    serSetText(header.observer, "fuzz");
    return header;
}

// Ticks of 100 ns: 400000 of them are 40 ms, so the stamps run at 25 frames a second.
std::vector<int64_t> stamps(int count) {
    std::vector<int64_t> ticks;
    for (int k = 0; k < count; ++k) ticks.push_back(638280000000000000 + 400000LL * k);
    return ticks;
}

void serSeeds() {
    const std::string t = "fuzz_ser";
    skygen::Sky small;
    small.width = 16;
    small.height = 8;
    small.frames = 3;
    small.stars = 2;
    small.hotPixels = 2;
    writeSeed(t, "small-sky", withControl(0, skyRecording(small)));
    writeSeed(t, "small-sky-masked",
              withControl(kRecordMask | kDetectMask | kDark, skyRecording(small)));
    // `small` is reused, so this setting would carry over to a seed added below.
    small.trailer = false;
    writeSeed(t, "small-no-trailer", withControl(0, skyRecording(small)));

    // A lone bright sample on the top row, which the clean-up never touches, is a detection of
    // 1 in 4096 samples.
    Frame black(64 * 64, 0), spot(64 * 64, 0);
    spot[10] = 65535;
    const Bytes detected = rawRecording(headerOf(64, 64, 3), {black, spot, black}, stamps(3));
    writeSeed(t, "large-detection", withControl(kLarge, detected));
    writeSeed(t, "large-detection-masked",
              withControl(kLarge | kRecordMask | kDetectMask | kDark, detected));
    skygen::Sky large;
    large.width = 64;
    large.height = 64;
    large.frames = 2;
    large.meteors.push_back({});
    // The meteor starts in the second frame, which leaves frame 0 without it.
    large.meteors.back().firstFrame = 1;
    large.meteors.back().x = 10;
    large.meteors.back().y = 10;
    large.meteors.back().length = 8;
    large.meteors.back().width = 1;
    writeSeed(t, "large-meteor", withControl(kLarge, skyRecording(large)));

    // Broken recordings, each steered so that the fault itself is reached.
    Bytes cut = rawRecording(headerOf(16, 8, 2), {Frame(16 * 8, 7)}, {});
    // Frame 0 takes 16 * 8 * 2 = 256 bytes. The 101 bytes after it are 50 samples and half of
    // another.
    cut.resize(cut.size() + 101, 0);  // ends inside frame 1, mid-sample
    writeSeed(t, "cut-frame", withControl(0, cut));
    // Here the target works out the count itself: the 357 bytes after the header hold one whole
    // frame with its 8-byte stamp (264 bytes), and kCutLast makes the claim two.
    writeSeed(t, "cut-counted", withControl(kFitHeader | kFitCount | kCutLast, cut));
    writeSeed(t, "short-trailer", withControl(0, rawRecording(headerOf(16, 8, 50), {}, {})));
    // 64 values of 16 bits fill the 128 bytes that 16 x 8 samples of one byte need.
    writeSeed(t, "depth-8",
              withControl(0, rawRecording(headerOf(16, 8, 1, 8), {Frame(64, 1)}, stamps(1))));
    // 8 x 16 has as many samples as the run's 16 x 8, so the amount of data fits and only the
    // shape differs.
    writeSeed(t, "other-size",
              withControl(0, rawRecording(headerOf(8, 16, 1), {Frame(128, 1)}, stamps(1))));
    writeSeed(t, "negative-count", withControl(0, rawRecording(headerOf(16, 8, -1), {}, {})));
    Bytes header = rawRecording(headerOf(16, 8, 1), {}, {});
    header.resize(100);
    writeSeed(t, "cut-header", withControl(0, header));
    // The control byte alone, which makes an empty file. Without it the target would return before
    // reading anything.
    writeSeed(t, "empty", {0});

    // Recordings as cameras write them: every depth, mono and the Bayer orders, bits at the
    // top, no frame count, no trailer, times with their top bits set.
    skygen::Sky camera = large;
    camera.frames = 3;
    // The format starts with colour id and depth. Of its flags, the first is true only for
    // gbrg-12-top, the second false only for the count-0 rows, the third true only for
    // time-kind-bits.
    const struct {
        const char* name;
        skygen::Format format;
        bool trailer;
    } formats[] = {
        {"mono-8", {0, 8, false, true, false}, true},
        {"bggr-3", {11, 3, false, true, false}, true},
        {"grbg-12-bottom", {9, 12, false, true, false}, true},
        {"gbrg-12-top", {10, 12, true, true, false}, true},
        {"count-0-no-trailer", {8, 16, false, false, false}, false},
        {"count-0-trailer", {0, 8, false, false, false}, true},
        {"time-kind-bits", {8, 16, false, true, true}, true},
        {"rgb", {100, 16, false, true, false}, true},
    };
    for (const auto& f : formats) {
        camera.format = f.format;
        camera.trailer = f.trailer;
        writeSeed(t, f.name, withControl(kLarge, skyRecording(camera)));
    }
    // kOwnFormat derives the format from these header bytes: colour id 0 picks entry 0, mono, and
    // depth 8 becomes 1 + (8 & 15) = 9, so the target reads one-byte samples as 9-bit ones.
    camera.format = {0, 8, false, true, false};
    writeSeed(t, "own-format-count-0",
              withControl(kLarge | kFitHeader | kOwnFormat | kCountZero, skyRecording(camera)));
    writeSeed(
        t, "own-format-counted",
        withControl(kLarge | kFitHeader | kOwnFormat | kFitCount | kDark, skyRecording(camera)));
}

// ---- FITS ----

// A file of the project's own writer: values in columns 11 to 30, samples high byte first.
Bytes writerFits(int width, int height, bool shortData) {
    Frame samples(static_cast<size_t>(width) * height);
    // Multiplying by 257 puts the same value in both bytes while i is below 256: sample 5 is
    // 0x0505.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>(i * 257);
    const int bytes = static_cast<int>(samples.size() * 2);
    char sensor[] = "ZWO ASI462MC imx462";
    // Must come before writeFtsFile, which is not told the width or height.
    InitFits(bytes, width, height, sensor);
    const std::string scratch = outDir + "/scratch.fts";
    if (!writeFtsFile(reinterpret_cast<unsigned char*>(samples.data()), bytes, 16, scratch.c_str()))
        failed = true;
    Bytes file = readBytes(scratch);
    remove(scratch.c_str());
    // Leaves the 2880-byte header block and five samples. The size test keeps resize from
    // lengthening a smaller file.
    if (shortData && file.size() > 2880 + 10) file.resize(2880 + 10);
    return file;
}

// A file as capture programs write it: values right-justified to column 30, extra cards.
Bytes handFits(const std::vector<std::string>& cards, size_t dataBytes) {
    std::string header;
    // A card may have at most 80 characters: the subtraction is unsigned and would wrap for a
    // longer one. The block holds 36 cards, and the resize below would cut off more.
    for (const std::string& card : cards) header += card + std::string(80 - card.size(), ' ');
    header.resize(2880, ' ');
    Bytes file(header.begin(), header.end());
    for (size_t i = 0; i < dataBytes; ++i) file.push_back(static_cast<uint8_t>(i * 31));
    return file;
}

void fitsSeeds() {
    const std::string t = "fuzz_fits";
    writeSeed(t, "writer-16x8", writerFits(16, 8, false));
    writeSeed(t, "writer-short-data", writerFits(16, 8, true));
    writeSeed(t, "bzero-32768",
              handFits({"SIMPLE  =                    T", "BITPIX  =                   16",
                        "NAXIS   =                    2", "NAXIS1  =                    4",
                        "NAXIS2  =                    2", "BZERO   =              32768.0",
                        "BSCALE  =                    1", "END"},
                       16));
    writeSeed(t, "bitpix-8",
              handFits({"SIMPLE  =                    T", "BITPIX  =                    8",
                        "NAXIS   =                    2", "NAXIS1  =                    4",
                        "NAXIS2  =                    2", "END"},
                       8));
    writeSeed(t, "bitpix-minus-16",
              handFits({"SIMPLE  =                    T", "BITPIX  =                  -16",
                        "NAXIS1  =                    4", "NAXIS2  =                    2", "END"},
                       16));
    writeSeed(t, "no-naxis2",
              handFits({"SIMPLE  =                    T", "BITPIX  =                   16",
                        "NAXIS1  =                    4", "END"},
                       16));
    Bytes shortFile = writerFits(4, 2, false);
    // Cuts into the header block itself, so no sample is left.
    shortFile.resize(2000);
    writeSeed(t, "shorter-than-a-block", shortFile);
}

// ---- time stamps: 8 bytes, a signed 64-bit count in host order ----

void timestampSeeds() {
    const std::string t = "fuzz_timestamp";
    // 9 and 10 lie on either side of the first whole microsecond, and negative counts read as the
    // origin. The dates are a leap day, the last microsecond of a leap year, and 1 March of 2100,
    // which has no 29 February.
    const int64_t values[] = {0,
                              9,
                              10,
                              -1,
                              std::numeric_limits<int64_t>::max(),
                              std::numeric_limits<int64_t>::min(),
                              serTicksOf(2024, 2, 29, 0, 0, 0, 0),
                              serTicksOf(2000, 12, 31, 23, 59, 59, 999999),
                              serTicksOf(2100, 3, 1, 0, 0, 0, 0)};
    // Seeds are named by position, so a value inserted in the middle renames those after it.
    int n = 0;
    for (int64_t v : values) {
        Bytes bytes(sizeof v);
        memcpy(bytes.data(), &v, sizeof v);
        writeSeed(t, "ticks-" + std::to_string(n++), bytes);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
        return 1;
    }
    outDir = argv[1];
    // The empty name comes first because the seed folder must exist before its subfolders can be
    // made.
    for (const char* target : {"", "/fuzz_ser", "/fuzz_fits", "/fuzz_timestamp"})
        if (!makeDir(outDir + target)) {
            fprintf(stderr, "%s%s: %s\n", outDir.c_str(), target, strerror(errno));
            return 1;
        }
    serSeeds();
    fitsSeeds();
    timestampSeeds();
    return failed ? 1 : 0;
}
