/*
 * Checks the FITS files the program writes: header cards, padding to whole blocks, byte order,
 * failed writes, the sensor name and the local time stamp. InitFits has to run before WriteFTS,
 * because it fills the global header and sets up the zeroed global image buffer that WriteFTS
 * copies samples into and writes out. That buffer outlives a write, so a case that needs a fresh
 * one calls init again. Finished files are compared byte by byte, and also read back through the
 * program's own reader and through CFITSIO. Writes that end the process run in death tests.
 */
#include <fitsio.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "fits.h"
#include "testutil.h"

namespace {

// The text may have at most 80 characters; the unsigned subtraction would wrap around for a longer
// one.
std::string padded(const std::string& text) { return text + std::string(80 - text.size(), ' '); }

// Samples run from 0 to below - 1, so below must be at least 1. The fixed seed repeats the same
// samples on every run.
std::vector<uint16_t> randomSamples(size_t count, uint16_t below, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> sample(0, below - 1);
    std::vector<uint16_t> samples(count);
    for (uint16_t& s : samples) s = static_cast<uint16_t>(sample(random));
    return samples;
}

// A view of the vector's own memory, valid only while the vector lives and is not resized.
unsigned char* bytesOf(std::vector<uint16_t>& samples) {
    return reinterpret_cast<unsigned char*>(samples.data());
}

// Sample i of a written file, read as the high byte first.
uint16_t storedSample(const std::vector<uint8_t>& file, size_t i) {
    // The data follow the 2880-byte header: sample 1 is in bytes 2882 and 2883.
    return static_cast<uint16_t>(file[2880 + 2 * i] << 8 | file[2880 + 2 * i + 1]);
}

// Stands for "all samples". It is INT_MIN because an ordinary negative length such as -2 is itself
// a test input.
constexpr int kWholeImage = INT_MIN;

class Fits_Writer : public testing::Test {
  protected:
    // InitFits takes a pointer to non-const char, hence the NUL-terminated copy, which is gone
    // once init returns. The size is in bytes, two per sample.
    void init(int size, int width, int height, const std::string& text) {
        std::vector<char> buffer(text.begin(), text.end());
        buffer.push_back('\0');
        InitFits(size, width, height, buffer.data());
    }
    // Needs an earlier init. Returns the whole file, header included; a write that fails ends the
    // test process.
    std::vector<uint8_t> write(std::vector<uint16_t>& samples, int depth = 16,
                               int length = kWholeImage) {
        const std::string path = dir.file("out.fts");
        if (length == kWholeImage) length = static_cast<int>(samples.size() * 2);
        WriteFTS(bytesOf(samples), length, depth, const_cast<char*>(path.c_str()));
        return testutil::readBytes(path);
    }
    testutil::TempDir dir{"fits-writer"};
};

// Nine cards take 9 * 80 = 720 bytes and blanks fill the block. The 12 bytes of samples are padded
// to a block of their own. Numbers end in column 29, and the sensor name is picked out of the
// camera text, without the comma behind it.
TEST_F(Fits_Writer, HeaderCardsStandAtTheirColumns) {
    init(3 * 2 * 2, 3, 2, "ZWO ASI462MC sensor imx462, gain 300");
    std::vector<uint16_t> samples(6, 0);
    const std::vector<uint8_t> file = write(samples);
    ASSERT_EQ(file.size(), 2880u + 2880u);
    const std::string header(file.begin(), file.begin() + 2880);
    const std::string cards[] = {
        // columns:     1       9 11                29 31
        padded("SIMPLE  =                   T / Created by Dravoquintel"),
        padded("BITPIX  =                  16 / number of bits per data pixel"),
        padded("NAXIS   =                   2 / number of data axes"),
        padded("NAXIS1  =                   3 / length of data axis 1"),
        padded("NAXIS2  =                   2 / length of data axis 2"),
        padded("BZERO   =                   0 / data range offset"),
        padded("BSCALE  =                   1 / lscaling factor"),
        padded("SENSOR  = 'imx462           ' / image sensor name"),
        padded("END"),
    };
    for (int i = 0; i < 9; ++i) EXPECT_EQ(header.substr(80 * i, 80), cards[i]) << "card " << i + 1;
    EXPECT_EQ(header.substr(720), std::string(2880 - 720, ' '));
}

// Without a model the quoted field is all blanks. A name of 23 characters is cut to the width of
// the field, so the closing quote and the comment keep their columns.
TEST_F(Fits_Writer, SensorCardWithoutAModelAndWithATooLongOne) {
    struct Case {
        std::string text;
        const char* sensor;
        const char* card;
    } cases[] = {
        {"no model here", "", "SENSOR  = '                 ' / image sensor name"},
        {"imx" + std::string(20, '7'), "imx77777777777777",
         "SENSOR  = 'imx77777777777777' / image sensor name"},
    };
    for (const Case& c : cases) {
        init(2, 1, 1, c.text);
        EXPECT_STREQ(sensorname, c.sensor);
        // SENSOR is the eighth card, at offset 7 * 80 = 560. The header is complete after init, so
        // no file is needed.
        EXPECT_EQ(std::string(FtsHeader + 7 * 80, 80), padded(c.card));
    }
}

// Sizes round up to a multiple of 2880: 2881 takes two blocks, while 1920 * 1080 * 2 = 4147200 is
// exactly 1440 and gets no extra one. A negative size counts as 0.
TEST_F(Fits_Writer, BufferSizeIsWholeBlocks) {
    const int cases[][2] = {
        {0, 0}, {1, 2880}, {2880, 2880}, {2881, 5760}, {1920 * 1080 * 2, 4147200}, {-5, 0}};
    for (const auto& c : cases) {
        init(c[0], 1, 1, "");
        EXPECT_EQ(FtsSize, c[1]) << c[0];
        EXPECT_TRUE(
            std::all_of(FtsImage, FtsImage + FtsSize, [](unsigned char b) { return b == 0; }));
    }
    init(2881, 1, 1, "");
    std::vector<uint16_t> none;
    // No samples are copied, yet both blocks of the buffer follow the header.
    EXPECT_EQ(write(none, 16, 0).size(), 2880u + 5760u);
    init(0, 1, 1, "");
    EXPECT_EQ(write(none, 16, 0).size(), 2880u);
}

TEST_F(Fits_Writer, SamplesHighByteFirstThenZeros) {
    std::vector<uint16_t> samples = {0x1234, 0xabcd, 0x00ff, 0xff00, 0x8001};
    init(10, 5, 1, "");
    const std::vector<uint8_t> file = write(samples);
    ASSERT_EQ(file.size(), 2880u * 2);
    EXPECT_EQ(file[2880], 0x12);
    EXPECT_EQ(file[2881], 0x34);
    for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(storedSample(file, i), samples[i]);
    // Five samples end at 2880 + 10 = 2890; from there on the block is zeros.
    EXPECT_TRUE(std::all_of(file.begin() + 2890, file.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(Fits_Writer, OnlyDepthsTenTwelveAndSixteenAreCopied) {
    for (int depth : {10, 12, 16, 8, 0, 14}) {
        init(4, 2, 1, "");
        std::vector<uint16_t> first = {0x0102, 0x0304};
        // Puts known samples into the buffer, so that a skipped copy shows up as 0x0102 and not as
        // the zeros left by init.
        write(first);
        std::vector<uint16_t> second = {0x0a0b, 0x0c0d};
        const std::vector<uint8_t> file = write(second, depth);
        const bool copies = depth == 10 || depth == 12 || depth == 16;
        // Without a copy the buffer keeps the previous image.
        EXPECT_EQ(storedSample(file, 0), copies ? 0x0a0b : 0x0102) << depth;
        EXPECT_EQ(storedSample(file, 1), copies ? 0x0c0d : 0x0304) << depth;
        EXPECT_EQ(file.size(), 2880u * 2) << depth;
    }
}

// The number of bytes copied is the smaller of length and size, rounded down to even: 4 and 6 give
// 4, 6 and 5 give 4, 5 and 6 give 4. A negative length copies nothing and leaves the zeros from
// init.
TEST_F(Fits_Writer, CopiesWholeSamplesWithinTheInitializedSize) {
    struct Case {
        int initSize, length;
        std::vector<uint16_t> stored;
    } cases[] = {
        {4, 6, {0x1111, 0x2222, 0}},  // longer than the size: the rest is left out
        {6, 5, {0x1111, 0x2222, 0}},  // odd: the last byte has no partner
        {5, 6, {0x1111, 0x2222, 0}},  // odd size: its last byte is not a sample
        {6, -2, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        init(c.initSize, 3, 1, "");
        std::vector<uint16_t> samples = {0x1111, 0x2222, 0x3333};
        const std::vector<uint8_t> file = write(samples, 16, c.length);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(storedSample(file, i), c.stored[i]) << c.initSize << " " << c.length;
    }
}

// The odd fifth byte is not copied, so its place in the destination stays 0. A depth of 8 or a
// length of 0 leaves the destination alone.
TEST(Fits_EndianChange, SwapsPairsIntoTheDestination) {
    unsigned char src[5] = {1, 2, 3, 4, 5};
    unsigned char dst[5] = {0, 0, 0, 0, 0};
    EndianChange(dst, src, 5, 12);
    EXPECT_EQ(std::vector<unsigned char>(dst, dst + 5),
              (std::vector<unsigned char>{2, 1, 4, 3, 0}));
    unsigned char untouched[4] = {9, 9, 9, 9};
    EndianChange(untouched, src, 4, 8);
    EndianChange(untouched, src, 0, 16);
    EXPECT_EQ(std::vector<unsigned char>(untouched, untouched + 4),
              (std::vector<unsigned char>{9, 9, 9, 9}));
}

TEST_F(Fits_Writer, ReadsBackThroughTheReader) {
    const int width = 1920, height = 1080;
    std::vector<uint16_t> samples = randomSamples(width * height, 65535, 7);
    // The generator stops at 65534, so the largest sample is put in by hand.
    samples[0] = 65535;
    init(width * height * 2, width, height, "imx585");
    write(samples);
    const std::string path = dir.file("out.fts");
    testing::internal::CaptureStdout();
    // This fixture does not clear the reader's record Fits. The image stays in it, and another
    // test here that loaded a file would have to clear it first.
    ASSERT_EQ(getFits(const_cast<char*>(path.c_str())), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Fits.imageSize, 4147200);
    char value[21];
    getFitsValue(const_cast<char*>("NAXIS1"), value);
    // atoi skips the blanks in front of the right-justified number.
    EXPECT_EQ(atoi(value), width);
    getFitsValue(const_cast<char*>("NAXIS2"), value);
    EXPECT_EQ(atoi(value), height);
    char reason[64];
    EXPECT_EQ(fitsSamplesUsable(reason, sizeof reason), 1) << reason;
    EXPECT_EQ(memcmp(getFitsImage(), samples.data(), samples.size() * 2), 0);
}

TEST_F(Fits_Writer, ReadsBackThroughCfitsio) {
    const int width = 37, height = 11;
    // The header says BZERO 0, so CFITSIO takes the samples as signed 16-bit numbers. Values of
    // 32768 and above would come back negative and not fit TUSHORT, which is why they stay below
    // that.
    std::vector<uint16_t> samples = randomSamples(width * height, 32768, 3);
    init(width * height * 2, width, height, "QHY5III imx462");
    write(samples);
    const std::string path = dir.file("out.fts");

    fitsfile* file = nullptr;
    int status = 0;
    ASSERT_EQ(fits_open_file(&file, path.c_str(), READONLY, &status), 0) << status;
    int bitpix = 0, naxis = 0;
    long naxes[2] = {0, 0};
    fits_get_img_param(file, 2, &bitpix, &naxis, naxes, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(bitpix, 16);
    EXPECT_EQ(naxis, 2);
    EXPECT_EQ(naxes[0], width);
    EXPECT_EQ(naxes[1], height);
    std::vector<unsigned short> read(samples.size());
    // CFITSIO counts pixels from 1.
    long first[2] = {1, 1};
    int anyNull = 0;
    fits_read_pix(file, TUSHORT, first, static_cast<LONGLONG>(read.size()), nullptr, read.data(),
                  &anyNull, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read, samples);
    char sensor[FLEN_VALUE] = "";
    fits_read_key(file, TSTRING, "SENSOR", sensor, nullptr, &status);
    EXPECT_EQ(status, 0);
    // CFITSIO removes the quotes and the blanks that pad the name.
    EXPECT_STREQ(sensor, "imx462");
    status = 0;
    fits_close_file(file, &status);
}

// Runs in a death test's child: its console lines go to standard error, where the check looks,
// and with a file size limit a write beyond it fails instead of ending the process by signal.
void writeWithOutputOnStderr(std::vector<uint16_t>& samples, const std::string& path,
                             rlim_t fileSizeLimit) {
    // EXPECT_EXIT matches standard error only, so descriptor 1 is pointed there as well.
    dup2(2, 1);
    if (fileSizeLimit > 0) {
        // Going over the limit raises SIGXFSZ, which kills the process by default; ignored, it
        // turns into a failed write. A limit of 0 means that none is set.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit = {fileSizeLimit, fileSizeLimit};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    WriteFTS(bytesOf(samples), 4, 16, const_cast<char*>(path.c_str()));
}

// Three points of failure: the folder does not exist, so the open fails; /dev/full opens but
// refuses the header; and with 4000 bytes allowed the 2880 of the header fit, but the image would
// end at 5760.
TEST_F(Fits_Writer, FailedWritesEndTheProcess) {
    std::vector<uint16_t> samples = {1, 2};
    init(4, 2, 1, "");
    const std::string missing = dir.path() + "/no/such/folder/out.fts";
    EXPECT_EXIT(WriteFTS(bytesOf(samples), 4, 16, const_cast<char*>(missing.c_str())),
                testing::ExitedWithCode(1), missing + ": No such file or directory");
    EXPECT_EXIT(writeWithOutputOnStderr(samples, "/dev/full", 0), testing::ExitedWithCode(1),
                "^header write error\n$");
    EXPECT_EXIT(writeWithOutputOnStderr(samples, dir.file("limited.fts"), 4000),
                testing::ExitedWithCode(1), "^image write error\n$");

    // The variant that returns lets the caller tidy up.
    EXPECT_EQ(writeFtsFile(bytesOf(samples), 4, 16, missing.c_str()), 0);
    EXPECT_EQ(writeFtsFile(bytesOf(samples), 4, 16, dir.file("fine.fts").c_str()), 1);
    EXPECT_EQ(testutil::fileSize(dir.file("fine.fts")), 5760);
}

// A model is "imx" in lower case followed by digits, and it may start inside a word. The name is
// not cut here: all 26 characters of the last case come back.
TEST(Fits_GetSensorName, FindsTheFirstLowerCaseModel) {
    struct Case {
        std::string text;
        std::string name;
    } cases[] = {
        {"ZWO ASI290MM imx290 then imx585", "imx290"},
        {"imx585 before imx290", "imx585"},
        {"IMX290 in capitals", ""},
        {"", ""},
        {"imx without digits", ""},
        {"camera\nimx477\n", "imx477"},
        {"xximx678yy", "imx678"},
        {"imx12345678901234567890123", "imx12345678901234567890123"},
    };
    for (const Case& c : cases) {
        std::vector<char> text(c.text.begin(), c.text.end());
        text.push_back('\0');
        char name[64];
        // Filled with x, so a result of "" shows that the function ends the string even when it
        // finds no model.
        memset(name, 'x', sizeof name);
        GetSensorName(text.data(), name);
        EXPECT_EQ(std::string(name), c.name) << c.text;
    }
}

// True when the text has this shape, 'd' standing for a digit and '+' for either sign.
bool hasShape(const std::string& text, const std::string& shape) {
    // Equal lengths are settled first, which keeps shape[i] in range below.
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool ok = shape[i] == 'd'   ? isdigit(static_cast<unsigned char>(text[i])) != 0
                        : shape[i] == '+' ? text[i] == '+' || text[i] == '-'
                                          : text[i] == shape[i];
        if (!ok) return false;
    }
    return true;
}

// Seconds from 1970 of the text's local date and time, less its offset from UTC.
long long utcSecondsOf(const std::string& text) {
    struct tm fields = {};
    int hours = 0, minutes = 0;
    // The microseconds and the sign are skipped here; the sign is read from position 26 below, so
    // the text must already have the expected shape.
    sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%*6d%*c%2d:%2d", &fields.tm_year, &fields.tm_mon,
           &fields.tm_mday, &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &hours, &minutes);
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    // The sign covers hours and minutes alike: -03:30 is -12600 seconds. So 21:00 at +09:00 gives
    // 12:00 UTC.
    const long long offset = (hours * 3600 + minutes * 60) * (text[26] == '-' ? -1 : 1);
    // timegm reads the fields as UTC whatever TZ is set to, so the zone under test does not affect
    // the result.
    return static_cast<long long>(timegm(&fields)) - offset;
}

TEST(Fits_CreateObsTime, LocalTimeWithItsRealOffset) {
    const char* saved = getenv("TZ");
    // Copied at once, because setenv may invalidate the text getenv points to; after that the
    // pointer only tells whether TZ was set.
    const std::string savedZone = saved ? saved : "";
    struct Case {
        const char* zone;  // POSIX zones need no zone files: "XST-9" is nine hours east of UTC
        const char* offset;
    } cases[] = {
        {"UTC0", "+00:00"},     {"XST-9", "+09:00"},   {"EST5", "-05:00"},
        {"IST-5:30", "+05:30"}, {"NST3:30", "-03:30"},
    };
    for (const Case& c : cases) {
        setenv("TZ", c.zone, 1);
        tzset();
        // The clock is read before and after the call, and the converted time must lie between the
        // two, give or take a second. A wrong offset would miss by at least half an hour in these
        // zones.
        const time_t before = time(nullptr);
        const std::string text = CreateObsTime();
        const time_t after = time(nullptr);
        EXPECT_EQ(text.size(), 32u) << text;
        ASSERT_TRUE(hasShape(text, "dddd-dd-ddTdd:dd:dd.dddddd+dd:dd")) << text;
        EXPECT_EQ(text.substr(26), c.offset) << c.zone;
        EXPECT_EQ(CreateObsTime(), obs_time);
        const long long utc = utcSecondsOf(text);
        EXPECT_GE(utc, before - 1) << text;
        EXPECT_LE(utc, after + 1) << text;
    }
    if (saved)
        setenv("TZ", savedZone.c_str(), 1);
    else
        unsetenv("TZ");
    // Makes the C library take up the restored zone, so later tests see the original local time.
    tzset();
}

}  // namespace
