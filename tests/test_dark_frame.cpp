// Dark frames the run cannot use: FITS files written by an independent library (CFITSIO) and by
// hand, each dropped into a night's folder. The run names the file and the reason in one line and
// processes the night without it; only a usable 16-bit primary image is subtracted.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "ser_writer.h"
#include "testutil.h"

namespace {

using Frame = std::vector<uint16_t>;

// The streak lights three of these 128 * 96 = 12288 samples.
constexpr int W = 128, H = 96;  // three bright samples of 12288 are a detection

Frame black() { return Frame(static_cast<size_t>(W) * H, 0); }

// Columns 40 to 42 of row 30 are lit, so the first bright sample has index 30 * 128 + 40 = 3880.
// The recording and the CFITSIO dark frames share this picture, so subtracting one from the other
// leaves black.
Frame streak() {
    Frame f = black();
    for (int x = 40; x < 43; ++x) f[static_cast<size_t>(30) * W + x] = 65535;
    return f;
}

// A recording whose frame 1 holds the streak: a meteor unless a dark frame of the streak takes it.
void writeMeteorRecording(const std::string& path) {
    std::vector<int64_t> stamps;
    for (int k = 0; k < 3; ++k) stamps.push_back(serTicksOf(2024, 8, 12, 21, 0, k, 0));
    // ASSERT_TRUE returns from this helper only; the calling test carries on after a failure here.
    ASSERT_TRUE(writeSerFile(path, serHeaderOf(W, H, 16, 3), {black(), streak(), black()}, stamps));
}

// ---- dark frames written by CFITSIO ----

using FitsWriter = std::function<void(fitsfile*, int*)>;

// CFITSIO functions do nothing when they are handed a nonzero status, so the callback can chain
// calls without checks and the first error is still there afterwards.
void writeWithCfitsio(const std::string& path, const FitsWriter& write) {
    fitsfile* file = nullptr;
    int status = 0;
    fits_create_file(&file, ("!" + path).c_str(), &status);  // "!": replace a file there
    ASSERT_EQ(status, 0);
    write(file, &status);
    // EXPECT rather than ASSERT, so that the file is closed even when the callback failed.
    EXPECT_EQ(status, 0) << "CFITSIO could not write the fixture";
    // A status of its own, so that an error from the callback is not reported again as a failure
    // to close.
    int closing = 0;
    fits_close_file(file, &closing);
    ASSERT_EQ(closing, 0);
}

// The axes go in FITS order, width first. An empty list gives a header with NAXIS 0 and no data.
// The vector is taken by value because CFITSIO wants a pointer to non-const long.
void image(fitsfile* file, int bitpix, std::vector<long> axes, int* status) {
    fits_create_img(file, bitpix, static_cast<int>(axes.size()), axes.data(), status);
}

// The streak as unsigned samples: CFITSIO stores them with BZERO 32768.
void streakPixels(fitsfile* file, int* status) {
    // TUSHORT names the type in memory; CFITSIO converts to the type of the image. In a USHORT_IMG
    // the sample 65535 is stored as 32767 and 0 as -32768.
    Frame samples = streak();
    fits_write_img(file, TUSHORT, 1, static_cast<LONGLONG>(samples.size()), samples.data(), status);
}

// ---- dark frames written card by card ----

std::string card(const std::string& keyword, const std::string& value) {
    // Keyword in 8 columns, "= ", then the value right-justified in 20, so it ends in column 30;
    // blanks fill the rest up to 80. For NAXIS1 and 128 that is 17 blanks before the digits.
    char text[81];
    snprintf(text, sizeof text, "%-8s= %20s", keyword.c_str(), value.c_str());
    return std::string(text) + std::string(80 - std::string(text).size(), ' ');
}

// By default the data are 128 * 96 * 2 = 24576 zero bytes, as many as the complete header would
// ask for, which leaves the header as the only ground for refusal. The header is one block: 35
// cards and END are the most it can hold.
std::string handMade(const std::vector<std::pair<std::string, std::string>>& cards,
                     size_t dataBytes = static_cast<size_t>(W) * H * 2) {
    std::string header;
    for (const auto& [keyword, value] : cards) header += card(keyword, value);
    header += "END" + std::string(77, ' ');
    header.resize(2880, ' ');
    return header + std::string(dataBytes, '\0');
}

// The test uses the callback if there is one and the bytes otherwise. The reason must match the
// program's wording exactly, as it is compared as part of a whole line.
struct Case {
    std::string name;
    FitsWriter cfitsio;  // writes the file, or
    std::string bytes;   // the file's bytes
    std::string reason;  // "" when the dark frame is taken
};

// GoogleTest finds this by its signature and prints the name in place of the raw bytes of the
// struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Each name becomes part of a test name, so it must be unique and made of letters, digits and
// underscores.
std::vector<Case> cases() {
    const std::string w = std::to_string(W), h = std::to_string(H);
    return {
        {"cfitsio_image_in_an_extension",
         [](fitsfile* f, int* s) {
             // The first call writes a primary header without an image; the second appends the
             // extension, which holds a streak that must not be subtracted.
             image(f, SHORT_IMG, {}, s);
             image(f, USHORT_IMG, {W, H}, s);
             streakPixels(f, s);
         },
         "", "no image in the primary header (NAXIS 0)"},
        {"cfitsio_random_groups",
         [](fitsfile* f, int* s) {
             // A first axis of 0 marks random groups. NAXIS is 3 here too, yet the reason names
             // the groups, so that check has to come before the one on the number of axes.
             long axes[] = {0, W, H};
             fits_write_grphdr(f, 1, SHORT_IMG, 3, axes, 3, 2, 0,
                               s);  // 2 groups, 3 parameters each
         },
         "", "random groups are not supported"},
        {"cfitsio_float_image",
         [](fitsfile* f, int* s) {
             image(f, FLOAT_IMG, {W, H}, s);
             streakPixels(f, s);
         },
         "", "BITPIX -32 is not supported"},
        {"cfitsio_32_bit_image",
         [](fitsfile* f, int* s) {
             image(f, LONG_IMG, {W, H}, s);
             streakPixels(f, s);
         },
         "", "BITPIX 32 is not supported"},
        {"cfitsio_8_bit_image",
         [](fitsfile* f, int* s) {
             // No samples are written, because 65535 does not fit a byte and CFITSIO would report
             // an overflow.
             image(f, BYTE_IMG, {W, H}, s);
         },
         "", "BITPIX 8 is not supported"},
        {"cfitsio_cube",
         [](fitsfile* f, int* s) {
             image(f, USHORT_IMG, {W, H, 2}, s);
         },
         "", "NAXIS 3 is not supported"},
        {"cfitsio_line", [](fitsfile* f, int* s) { image(f, USHORT_IMG, {W * H}, s); }, "",
         "NAXIS 1 is not supported"},
        {"cfitsio_empty_rows",
         [](fitsfile* f, int* s) {
             image(f, SHORT_IMG, {777777701, 0}, s);
         },
         "", "NAXIS2 0 is not positive"},
        {"hand_made_naxis_missing", nullptr,
         handMade({{"SIMPLE", "T"}, {"BITPIX", "16"}, {"NAXIS1", w}, {"NAXIS2", h}}),
         "NAXIS missing"},
        {"hand_made_naxis1_missing", nullptr,
         handMade({{"SIMPLE", "T"}, {"BITPIX", "16"}, {"NAXIS", "2"}, {"NAXIS2", h}}),
         "NAXIS1 missing"},
        {"hand_made_naxis1_negative", nullptr,
         handMade({{"SIMPLE", "T"},
                   {"BITPIX", "16"},
                   {"NAXIS", "2"},
                   {"NAXIS1", "-" + w},
                   {"NAXIS2", h}}),
         "NAXIS1 -128 is not positive"},
        {"hand_made_bitpix_missing", nullptr,
         handMade({{"SIMPLE", "T"}, {"NAXIS", "2"}, {"NAXIS1", w}, {"NAXIS2", h}}),
         "BITPIX missing"},
        {"hand_made_groups_with_two_axes", nullptr,
         handMade({{"SIMPLE", "T"},
                   {"BITPIX", "16"},
                   {"NAXIS", "2"},
                   {"NAXIS1", w},
                   {"NAXIS2", h},
                   {"GROUPS", "T"}}),
         "random groups are not supported"},
        // Taken: the dark frame of the streak cancels the meteor.
        {"cfitsio_unsigned_16_bit",
         [](fitsfile* f, int* s) {
             // Stored with BZERO 32768, this matches the recording only if the offset is applied
             // on loading.
             image(f, USHORT_IMG, {W, H}, s);
             streakPixels(f, s);
         },
         "", ""},
    };
}

class Main_UnusableDarkFrame : public testing::TestWithParam<Case> {};

TEST_P(Main_UnusableDarkFrame, IsNamedAndTheNightGoesOnWithoutIt) {
    const Case& c = GetParam();
    testutil::TempDir dir("dark-frame");
    writeMeteorRecording(dir.file("a.ser"));
    const std::string dark = dir.file("dark.fts");
    if (c.cfitsio)
        writeWithCfitsio(dark, c.cfitsio);
    else
        testutil::writeFile(dark, c.bytes);

    const testutil::RunResult r =
        testutil::run(METEORDETECT_BIN, {std::to_string(W), std::to_string(H), dir.path()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The refusal belongs on standard output; a dark frame turned down by its header must not get
    // as far as a failing read.
    EXPECT_EQ(r.err, "") << "no read failure";
    // These lines are matched as one block, so nothing may be printed between them.
    const std::string night = "no record mask\nno detect mask\n" + dir.file("a.ser") + "\n";
    if (c.reason.empty()) {
        EXPECT_EQ(r.out.find("dark frame "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(night + "0 meteos detected.\n"), std::string::npos) << r.out;
    } else {
        const std::string refusal =
            "dark frame " + dark + ": " + c.reason + ": running without it\n";
        // Frames count from 0: the streak is the second of the three, hence frame No. 1.
        EXPECT_NE(r.out.find(refusal + night + "Meteor No. 1, frame No. 1\n1 meteos detected.\n"),
                  std::string::npos)
            << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, Main_UnusableDarkFrame, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
