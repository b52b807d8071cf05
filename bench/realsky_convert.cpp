// realsky_convert: a real night's capture blocks as SER recordings, for measuring the detectors.
//
//   realsky_convert [--noiseless] [--seed S] [--no-mask] <block dir> <output dir>
//
// A capture block (FF_<station>_<date>_<time>_<ms>_<frame>.fits, or .fits.xz) keeps four 8-bit
// images of its 256 frames: per pixel the highest value (MAXPIXEL), the frame it occurred in
// (MAXFRAME), the mean and the standard deviation of the other values (AVEPIXEL, STDPIXEL).
// Frame k is rebuilt as each pixel's mean plus Gaussian noise of its own deviation (rounded,
// within 0 and the pixel's highest value), and the highest value where MAXFRAME is k. With
// --noiseless every pixel is its mean, and the highest value only where it exceeds the mean by
// more than 3.5 deviations plus 12. Each block becomes <output dir>/<block name>.ser: 8-bit
// monochrome, dated from the block's name at the block's frame rate. The confirmed meteors
// (FTPdetectinfo_*.txt) of the blocks present go to <output dir>/truth.csv, and the station's
// mask (mask.bmp, black where masked) to mask_det.png unless --no-mask.
// The noise comes from the seed (default 1), so the same command writes the same bytes.
#include <fitsio.h>
#include <lzma.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ser_writer.h"
#include "sky_math.h"
#include "sky_truth.h"

namespace fs = std::filesystem;

namespace {

struct Block {
    std::string name;  // FF_..._0115712, without .fits or .fits.xz
    int width = 0, height = 0, frames = 256;
    double fps = 25;
    int64_t startTicks = 0;
    std::vector<uint8_t> maxPixel, maxFrame, avePixel, stdPixel;
};

bool fail(const std::string& message) {
    std::fprintf(stderr, "realsky_convert: %s\n", message.c_str());
    return false;
}

bool readFile(const std::string& path, std::vector<uint8_t>* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The whole of an xz file, decompressed.
bool unxz(const std::vector<uint8_t>& packed, std::vector<uint8_t>* bytes) {
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&stream, UINT64_MAX, 0) != LZMA_OK) return false;
    stream.next_in = packed.data();
    stream.avail_in = packed.size();
    bytes->clear();
    std::vector<uint8_t> chunk(1 << 20);
    lzma_ret status = LZMA_OK;
    while (status == LZMA_OK) {
        stream.next_out = chunk.data();
        stream.avail_out = chunk.size();
        status = lzma_code(&stream, LZMA_FINISH);
        bytes->insert(bytes->end(), chunk.data(), chunk.data() + (chunk.size() - stream.avail_out));
    }
    lzma_end(&stream);
    return status == LZMA_STREAM_END;
}

// FF_UK0006_20230421_212224_982_0115712: 2023-04-21 21:22:24.982 UTC.
bool startOfName(const std::string& name, int64_t* ticks) {
    int year, month, day, hour, minute, second, ms;
    const size_t at = name.find('_', 3);
    if (at == std::string::npos ||
        std::sscanf(name.c_str() + at + 1, "%4d%2d%2d_%2d%2d%2d_%3d", &year, &month, &day, &hour,
                    &minute, &second, &ms) != 7)
        return false;
    *ticks = serTicksOf(year, month, day, hour, minute, second, ms * 1000);
    return true;
}

bool readImage(fitsfile* fits, const char* extension, const Block& block,
               std::vector<uint8_t>* samples, int* status) {
    fits_movnam_hdu(fits, IMAGE_HDU, const_cast<char*>(extension), 0, status);
    samples->assign(static_cast<size_t>(block.width) * block.height, 0);
    int anyNull = 0;
    fits_read_img(fits, TBYTE, 1, static_cast<LONGLONG>(samples->size()), nullptr, samples->data(),
                  &anyNull, status);
    return *status == 0;
}

bool readBlock(const fs::path& path, Block* block) {
    std::vector<uint8_t> bytes;
    if (!readFile(path.string(), &bytes)) return fail(path.string() + ": cannot be read");
    std::string name = path.filename().string();
    if (path.extension() == ".xz") {
        std::vector<uint8_t> packed;
        packed.swap(bytes);
        if (!unxz(packed, &bytes)) return fail(path.string() + ": not a whole xz file");
        name = path.stem().string();
    }
    block->name = fs::path(name).stem().string();
    if (!startOfName(block->name, &block->startTicks))
        return fail(path.string() + ": no start time in the name");

    fitsfile* fits = nullptr;
    int status = 0;
    void* memory = bytes.data();
    size_t size = bytes.size();
    fits_open_memfile(&fits, block->name.c_str(), READONLY, &memory, &size, 0, nullptr, &status);
    long frames = 256;
    double fps = 25;
    int keyStatus = 0;
    if (status == 0) fits_read_key(fits, TLONG, "NFRAMES", &frames, nullptr, &keyStatus);
    keyStatus = 0;
    if (status == 0) fits_read_key(fits, TDOUBLE, "FPS", &fps, nullptr, &keyStatus);
    long sides[2] = {0, 0};
    if (status == 0) {
        fits_movnam_hdu(fits, IMAGE_HDU, const_cast<char*>("MAXPIXEL"), 0, &status);
        int axes = 0;
        fits_get_img_dim(fits, &axes, &status);
        if (status == 0 && axes == 2) fits_get_img_size(fits, 2, sides, &status);
    }
    block->width = static_cast<int>(sides[0]);
    block->height = static_cast<int>(sides[1]);
    block->frames = static_cast<int>(frames);
    block->fps = fps;
    const bool ok = status == 0 && block->width > 0 && block->height > 0 && frames > 0 &&
                    frames <= 256 && fps > 0 &&
                    readImage(fits, "MAXPIXEL", *block, &block->maxPixel, &status) &&
                    readImage(fits, "MAXFRAME", *block, &block->maxFrame, &status) &&
                    readImage(fits, "AVEPIXEL", *block, &block->avePixel, &status) &&
                    readImage(fits, "STDPIXEL", *block, &block->stdPixel, &status);
    char reason[FLEN_STATUS] = "";
    fits_get_errstatus(status, reason);
    int closeStatus = 0;
    if (fits) fits_close_file(fits, &closeStatus);
    if (!ok)
        return fail(path.string() + ": not a capture block of four 8-bit images (" + reason + ")");
    return true;
}

// Gaussian deviates of a row's own stream (Box-Muller: two per pair of uniforms).
class Gauss {
  public:
    explicit Gauss(uint64_t seed) : random_(seed) {}
    double next() {
        if (spare_) {
            spare_ = false;
            return second_;
        }
        const double u = 1.0 - random_.uniform();  // (0, 1]
        const double a = 2 * skygen::kPi * random_.uniform();
        const double r = std::sqrt(-2.0 * std::log(u));
        second_ = r * std::sin(a);
        spare_ = true;
        return r * std::cos(a);
    }

  private:
    skygen::Random random_;
    double second_ = 0;
    bool spare_ = false;
};

void rebuildFrame(const Block& block, int k, bool noiseless, uint64_t seed, uint8_t* frame) {
#pragma omp parallel for schedule(static)
    for (int y = 0; y < block.height; ++y) {
        Gauss gauss(skygen::mix(seed, static_cast<uint64_t>(k) * 65536 + y));
        for (int x = 0; x < block.width; ++x) {
            const size_t i = static_cast<size_t>(y) * block.width + x;
            const int mean = block.avePixel[i], deviation = block.stdPixel[i];
            const int highest = block.maxPixel[i];
            int value = mean;
            if (block.maxFrame[i] == k) {
                if (!noiseless || highest > mean + 3.5 * deviation + 12) value = highest;
            } else if (!noiseless) {
                const long v = std::lround(mean + deviation * gauss.next());
                value = static_cast<int>(std::clamp<long>(v, 0, highest));
            }
            frame[i] = static_cast<uint8_t>(value);
        }
    }
}

int64_t ticksOfFrame(const Block& block, int k) {
    return block.startTicks + static_cast<int64_t>(std::llround(k * 1e7 / block.fps));
}

// FNV-1a: the same on every platform, unlike std::hash.
uint64_t nameHash(const std::string& name) {
    uint64_t h = 0xCBF29CE484222325ULL;
    for (unsigned char c : name) h = (h ^ c) * 0x100000001B3ULL;
    return h;
}

bool writeRecording(const Block& block, const std::string& path, bool noiseless, uint64_t seed) {
    SerHeader header = serHeaderOf(block.width, block.height, 8, block.frames);
    header.colorId = 0;
    header.dateTime = header.dateTimeUtc = block.startTicks;
    serSetText(header.observer, block.name.c_str());
    SerWriter out;
    std::string error;
    bool ok = out.create(path, header, &error);
    std::vector<uint8_t> frame(static_cast<size_t>(block.width) * block.height);
    std::vector<int64_t> ticks;
    for (int k = 0; ok && k < block.frames; ++k) {
        rebuildFrame(block, k, noiseless, skygen::mix(seed, nameHash(block.name)), frame.data());
        ok = out.writeBytes(frame.data(), frame.size());
        ticks.push_back(ticksOfFrame(block, k));
    }
    ok = ok && out.writeTimestamps(ticks.data(), ticks.size());
    ok = out.finish(&error) && ok;
    if (!ok) return fail(error);
    return true;
}

// The meteors of an FTPdetectinfo file that lie in the given blocks, as truth rows: each block
// of the file is its FF file's name, a calibration line, a line of counts and one line per
// segment (frame, column, row, RA, Dec, azimuth, elevation, intensity, magnitude).
std::vector<skygen::TruthRow> confirmedMeteors(const std::string& path,
                                               const std::vector<Block>& blocks) {
    std::ifstream in(path);
    std::vector<skygen::TruthRow> rows;
    std::string line;
    const Block* block = nullptr;
    skygen::TruthRow* row = nullptr;
    int number = 0;
    while (std::getline(in, line)) {
        if (line.rfind("FF_", 0) == 0) {
            const std::string name = fs::path(line.substr(0, line.find_first_of(" \r"))).stem();
            block = nullptr;
            row = nullptr;
            for (const Block& b : blocks)
                if (b.name == name) block = &b;
            continue;
        }
        if (!block) continue;
        std::istringstream fields(line);
        double frame, column, rowPos, ra, dec, azimuth, elevation, intensity, magnitude;
        std::string more;
        if (!(fields >> frame >> column >> rowPos >> ra >> dec >> azimuth >> elevation >>
              intensity >> magnitude) ||
            fields >> more)  // a segment has nine numbers
            continue;
        const int k = static_cast<int>(std::floor(frame));
        if (!row) {
            rows.push_back({});
            row = &rows.back();
            row->kind = "meteor";
            row->recording = block->name + ".ser";
            row->firstFrame = k;
            row->x0 = column;
            row->y0 = rowPos;
            row->magnitude = magnitude;
            row->note = "confirmed meteor " + std::to_string(++number);
        }
        row->lastFrame = k;
        row->x1 = column;
        row->y1 = rowPos;
        row->magnitude = std::min(row->magnitude, magnitude);
        row->seconds = (row->lastFrame - row->firstFrame + 1) / block->fps;
    }
    return rows;
}

bool writeMask(const fs::path& from, const fs::path& to) {
    const cv::Mat station = cv::imread(from.string(), cv::IMREAD_GRAYSCALE);
    if (station.empty()) return fail(from.string() + ": not a picture");
    cv::Mat masked = station < 128;  // black is masked; the detector's mask is white there
    if (!cv::imwrite(to.string(), masked)) return fail("cannot write " + to.string());
    return true;
}

bool isBlockName(const std::string& name) {
    const auto ends = [&name](const std::string& tail) {
        return name.size() > tail.size() &&
               name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    };
    return name.rfind("FF_", 0) == 0 && (ends(".fits") || ends(".fits.xz"));
}

int usage(const char* message) {
    std::fprintf(stderr,
                 "realsky_convert: %s\nusage: realsky_convert [--noiseless] [--seed S] "
                 "[--no-mask] <block dir> <output dir>\n",
                 message);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    bool noiseless = false, mask = true;
    uint64_t seed = 1;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--noiseless") {
            noiseless = true;
        } else if (a == "--no-mask") {
            mask = false;
        } else if (a == "--seed" && i + 1 < argc) {
            char* end = nullptr;
            seed = std::strtoull(argv[++i], &end, 10);
            if (*end != '\0') return usage("--seed needs a whole number");
        } else if (a.rfind("--", 0) == 0) {
            return usage(("unknown option " + a).c_str());
        } else {
            paths.push_back(a);
        }
    }
    if (paths.size() != 2) return usage("a block directory and an output directory are needed");
    const fs::path in = paths[0], out = paths[1];
    std::error_code code;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(in, code))
        if (isBlockName(entry.path().filename().string())) files.push_back(entry.path());
    if (code || files.empty()) return usage((in.string() + ": no capture blocks").c_str());
    std::sort(files.begin(), files.end());
    fs::create_directories(out, code);
    if (code) return usage((out.string() + ": " + code.message()).c_str());

    std::vector<Block> blocks;
    std::vector<skygen::TruthRow> truth;
    for (const fs::path& file : files) {
        Block block;
        if (!readBlock(file, &block)) return 1;
        const std::string ser = block.name + ".ser";
        if (!writeRecording(block, (out / ser).string(), noiseless, seed)) return 1;
        truth.push_back({"recording", ser, 0, block.frames - 1, NAN, NAN, NAN, NAN, NAN,
                         block.frames / block.fps, noiseless ? "noiseless" : ""});
        std::printf("%s: %d frames of %d x %d\n", ser.c_str(), block.frames, block.width,
                    block.height);
        block.maxPixel = block.maxFrame = block.avePixel = block.stdPixel = {};
        blocks.push_back(std::move(block));
    }
    for (const auto& entry : fs::directory_iterator(in, code)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("FTPdetectinfo_", 0) == 0 && entry.path().extension() == ".txt") {
            const auto meteors = confirmedMeteors(entry.path().string(), blocks);
            truth.insert(truth.end(), meteors.begin(), meteors.end());
        }
    }
    std::string error;
    if (!skygen::writeTruth((out / "truth.csv").string(), truth, &error))
        return usage(error.c_str());
    if (mask && fs::exists(in / "mask.bmp") && !writeMask(in / "mask.bmp", out / "mask_det.png"))
        return 1;
    std::printf("%zu meteors in %s\n", truth.size() - blocks.size(), (out / "truth.csv").c_str());
    return 0;
}
