// Hostile input: one table of broken, odd or malicious files and work directories, each run
// through the real detector. Every row names the line(s) the detector must print and its exit
// status; no row may crash it, read past a buffer or leave it without a clear message.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "ser_writer.h"
#include "testutil.h"

namespace {

using Frame = std::vector<uint16_t>;

// Large enough that a short streak of three samples is a detection (3 of 12288 samples lies
// between 0.002 % and 0.03 %), small enough that every row runs in a moment.
constexpr int W = 128, H = 96;
constexpr int kFrameBytes = W * H * 2;

Frame black() { return Frame(static_cast<size_t>(W) * H, 0); }

// Three bright samples in a row: a meteor in the frame after a black one.
Frame streak() {
    Frame f = black();
    for (int x = 40; x < 43; ++x) f[static_cast<size_t>(30) * W + x] = 65535;
    return f;
}

std::string bytesOf(const Frame& frame) {
    return std::string(reinterpret_cast<const char*>(frame.data()), frame.size() * 2);
}

std::string serHeader(int width, int height, int depth, int frames) {
    const std::vector<uint8_t> bytes = serHeaderBytes(serHeaderOf(width, height, depth, frames));
    return std::string(bytes.begin(), bytes.end());
}

std::string stamps(int count) {
    std::string bytes;
    for (int k = 0; k < count; ++k) {
        unsigned char stamp[kSerTimestampSize];
        serFormatTimestamp(serTicksOf(2024, 8, 12, 21, 0, k, 0), stamp);
        bytes.append(reinterpret_cast<const char*>(stamp), sizeof stamp);
    }
    return bytes;
}

// A whole recording with a meteor in frame 1.
std::string meteorRecording() {
    return serHeader(W, H, 16, 3) + bytesOf(black()) + bytesOf(streak()) + bytesOf(black()) +
           stamps(3);
}

// ---- FITS files as capture programs write them: values right-justified to column 30 ----

std::string card(const std::string& keyword, const std::string& value) {
    char text[81];
    snprintf(text, sizeof text, "%-8s= %20s", keyword.c_str(), value.c_str());
    return text;
}

struct FitsCards {
    std::string bitpix = "16", naxis1 = std::to_string(W), naxis2 = std::to_string(H);
    std::string bzero, bscale;
    bool end = true;
};

std::string fitsHeader(const FitsCards& c) {
    std::vector<std::string> cards = {card("SIMPLE", "T")};
    if (!c.bitpix.empty()) cards.push_back(card("BITPIX", c.bitpix));
    cards.push_back(card("NAXIS", "2"));
    if (!c.naxis1.empty()) cards.push_back(card("NAXIS1", c.naxis1));
    if (!c.naxis2.empty()) cards.push_back(card("NAXIS2", c.naxis2));
    if (!c.bzero.empty()) cards.push_back(card("BZERO", c.bzero));
    if (!c.bscale.empty()) cards.push_back(card("BSCALE", c.bscale));
    if (c.end) cards.push_back("END");
    std::string header;
    for (const std::string& text : cards) header += text + std::string(80 - text.size(), ' ');
    header.resize(2880, ' ');
    return header;
}

// The samples high byte first; with `offset` stored the standard way for unsigned data, as
// signed numbers 32768 below their value.
std::string fitsSamples(const Frame& frame, bool offset = false) {
    std::string data;
    for (uint16_t s : frame) {
        const uint16_t stored = offset ? static_cast<uint16_t>(s ^ 0x8000) : s;
        data += static_cast<char>(stored >> 8);
        data += static_cast<char>(stored & 0xff);
    }
    return data;
}

// A dark frame that holds the meteor itself: when the run uses it, the meteor is gone.
std::string darkOfTheStreak(const FitsCards& cards, bool offset = false) {
    return fitsHeader(cards) + fitsSamples(streak(), offset);
}

std::string maskOverTheStreak(int type, double white) {
    cv::Mat mask(H, W, type, cv::Scalar::all(0));
    mask(cv::Rect(35, 25, 15, 10)).setTo(cv::Scalar::all(white));
    std::vector<uint8_t> png;
    cv::imencode(".png", mask, png);
    return std::string(png.begin(), png.end());
}

// ---- the table ----

using Files = std::vector<std::pair<std::string, std::string>>;  // name in the folder, bytes

struct Row {
    std::string name;
    Files files;
    // Consecutive lines the detector prints on standard output or standard error; "$D" stands
    // for the work directory as given on the command line.
    std::string lines;
    int status = 0;
    std::string folder;     // a sub-folder of this name is the work directory
    std::string argSuffix;  // appended to the work directory's argument
};

// Test reports name the row, not its bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

Row serRow(const std::string& name, const std::string& bytes, const std::string& line) {
    return {name, {{"a.ser", bytes}}, "$D/a.ser\n" + line, 0, "", ""};
}

std::vector<Row> serHeaderRows() {
    std::vector<Row> rows;
    const std::string whole = serHeader(W, H, 16, 2);
    // Every field boundary of the 178-byte header, and one byte short of it.
    using namespace serfield;
    for (int cut :
         {fileId, luId, colorId, littleEndian, imageWidth, imageHeight, pixelDepth, frameCount,
          observer, instrument, telescope, dateTime, dateTimeUtc, kSerHeaderSize - 1})
        rows.push_back(serRow("header_cut_at_" + std::to_string(cut), whole.substr(0, cut),
                              "recording shorter than its 178-byte header: skipped"));
    const std::string noStamps = "no time stamps: frames dated by the recording's start\n";
    rows.push_back(serRow("header_alone", serHeader(W, H, 16, 1), noStamps + "image read error"));

    const struct {
        const char* name;
        int frames;
        const char* line;
    } counts[] = {
        // A count of 0 or below: the frames the file holds, here one and its time stamp.
        {"frame_count_minus_1", -1,
         "frame count -1 in the header: 1 frames read from the file size\n0 meteos detected."},
        {"frame_count_0", 0,
         "frame count 0 in the header: 1 frames read from the file size\n0 meteos detected."},
        {"frame_count_int_min", INT_MIN,
         "frame count -2147483648 in the header: 1 frames read from the file size\n"
         "0 meteos detected."},
        {"frame_count_int_max", INT_MAX, "trailer read error"},
    };
    for (const auto& c : counts)
        rows.push_back(
            serRow(c.name, serHeader(W, H, 16, c.frames) + bytesOf(black()) + stamps(1), c.line));
    // Without a whole frame a count of 0 reads nothing.
    rows.push_back(serRow("frame_count_0_no_whole_frame",
                          serHeader(W, H, 16, 0) + bytesOf(black()).substr(0, 24575),
                          "0 meteos detected."));
    // Frames counted from the size of a file without a trailer are dated by the start.
    rows.push_back(serRow("frame_count_0_without_trailer",
                          serHeader(W, H, 16, 0) + bytesOf(black()) + bytesOf(streak()),
                          "frame count 0 in the header: 2 frames read from the file size\n" +
                              noStamps + "Meteor No. 1, frame No. 1"));

    const struct {
        const char* name;
        int width, height;
    } sizes[] = {
        {"width_0", 0, H},          {"height_0", W, 0},
        {"width_negative", -W, H},  {"height_negative", W, -H},
        {"width_larger", W + 2, H}, {"height_smaller", W, H - 1},
        {"sides_swapped", H, W},    {"sides_int_max", INT_MAX, INT_MAX},
    };
    for (const auto& s : sizes) {
        char line[128];
        snprintf(line, sizeof line, "image size %d x %d differs from %d x %d: recording skipped",
                 s.width, s.height, W, H);
        rows.push_back(serRow(
            s.name, serHeader(s.width, s.height, 16, 1) + bytesOf(black()) + stamps(1), line));
    }
    for (int depth : {0, 17, 32, -16})
        rows.push_back(serRow(
            depth < 0 ? "depth_minus_" + std::to_string(-depth) : "depth_" + std::to_string(depth),
            serHeader(W, H, depth, 1) + bytesOf(black()) + stamps(1),
            "pixel depth " + std::to_string(depth) + " is not 16 bits: recording skipped"));
    return rows;
}

std::vector<Row> serBodyRows() {
    std::vector<Row> rows;
    // A trailer cut short is no trailer: the frames are dated by the recording's start, and
    // every frame is still examined.
    const std::string noStamps = "no time stamps: frames dated by the recording's start\n";
    const std::string frames =
        serHeader(W, H, 16, 3) + bytesOf(black()) + bytesOf(streak()) + bytesOf(black());
    for (int length = 0; length < 24; ++length)
        rows.push_back(serRow("trailer_of_" + std::to_string(length) + "_bytes",
                              frames + stamps(3).substr(0, length),
                              noStamps + "Meteor No. 1, frame No. 1"));
    rows.push_back(serRow("trailer_whole", frames + stamps(3), "Meteor No. 1, frame No. 1"));
    // The table fails exactly when the file is shorter than it: 30 time stamps need 240 bytes,
    // the header gives 178. Longer, the file holds no trailer after its frames.
    for (int length : {0, 61, 62, 239})
        rows.push_back(serRow("no_frames_trailer_of_" + std::to_string(length) + "_bytes",
                              serHeader(W, H, 16, 30) + stamps(30).substr(0, length),
                              length < 62 ? "trailer read error" : noStamps + "image read error"));
    // A frame cut mid-sample ends the recording; the frames before it are examined.
    rows.push_back(serRow("frame_2_one_byte_short", frames.substr(0, frames.size() - 1),
                          noStamps + "Meteor No. 1, frame No. 1\nimage read error"));
    rows.push_back(serRow("frame_2_cut_after_one_byte",
                          frames.substr(0, serFrameOffset(kFrameBytes, 2) + 1),
                          noStamps + "Meteor No. 1, frame No. 1\nimage read error"));
    rows.push_back(serRow("frame_0_cut_mid_sample",
                          serHeader(W, H, 16, 1) + bytesOf(black()).substr(0, 4097),
                          noStamps + "image read error"));
    // Frames of one-byte samples cut mid-frame, and two-byte ones of 12 bits cut inside the
    // first frame: nothing is widened past what was read.
    rows.push_back(serRow("depth_8_frame_1_cut",
                          serHeader(W, H, 8, 2) + std::string(W * H + 100, '\x07'),
                          noStamps + "image read error"));
    rows.push_back(serRow("depth_12_frame_0_cut",
                          serHeader(W, H, 12, 2) + bytesOf(black()).substr(0, 1001),
                          noStamps + "image read error"));
    return rows;
}

Row fitsRow(const std::string& name, const std::string& bytes, const std::string& lines,
            int status = 0) {
    return {name, {{"a.ser", meteorRecording()}, {"dark.fts", bytes}}, lines, status, "", ""};
}

FitsCards cardsWith(void (*edit)(FitsCards&)) {
    FitsCards cards;
    edit(cards);
    return cards;
}

std::vector<Row> fitsRows() {
    const std::string withoutIt = ": running without it";
    const std::string darkLine = "dark frame $D/dark.fts: ";
    const std::string used = "$D/a.ser\n0 meteos detected.";  // the dark frame took the meteor
    const std::string readFailure = "read: Invalid argument";
    const std::string block = fitsHeader({});
    const std::string data = fitsSamples(streak());
    const auto dark = [](void (*edit)(FitsCards&)) { return darkOfTheStreak(cardsWith(edit)); };
    return {
        fitsRow("fits_empty", "", "FitsSize 0 bytes\nFitsSize 0 Blocks\nno record mask"),
        fitsRow("fits_shorter_than_a_block", block.substr(0, 2879),
                "FitsSize 2879 bytes\nFitsSize 0 Blocks\nno record mask"),
        fitsRow("fits_without_end", dark([](FitsCards& c) { c.end = false; }), used),
        // Not a 16-bit image: refused before its samples are read, the night goes on.
        fitsRow("fits_without_bitpix", dark([](FitsCards& c) { c.bitpix = ""; }),
                darkLine + "BITPIX missing" + withoutIt),
        fitsRow("fits_without_naxis2", dark([](FitsCards& c) { c.naxis2 = ""; }),
                darkLine + "NAXIS2 missing" + withoutIt),
        fitsRow("fits_negative_size", dark([](FitsCards& c) { c.bitpix = "-16"; }),
                darkLine + "BITPIX -16 is not supported" + withoutIt),
        fitsRow("fits_odd_size", dark([](FitsCards& c) {
                    c.bitpix = "8";
                    c.naxis1 = std::to_string(W - 1);
                    c.naxis2 = std::to_string(H - 1);
                }),
                darkLine + "BITPIX 8 is not supported" + withoutIt),
        // Of the right format, but the file cannot hold the samples its header claims.
        fitsRow("fits_size_beyond_32_bits",
                dark([](FitsCards& c) { c.naxis1 = c.naxis2 = "100000"; }), readFailure, 1),
        fitsRow("fits_data_shorter_than_claimed", block + data.substr(0, data.size() - 1),
                "read: No data available", 1),
        fitsRow("fits_naxis1_differs", dark([](FitsCards& c) { c.naxis1 = std::to_string(W - 1); }),
                darkLine + "size 127 x 96 differs from 128 x 96" + withoutIt),
        fitsRow("fits_naxis2_differs", dark([](FitsCards& c) { c.naxis2 = std::to_string(H - 1); }),
                darkLine + "size 128 x 95 differs from 128 x 96" + withoutIt),
        // Of the frame's axes but not of its sample format.
        fitsRow("fits_bitpix_8",
                fitsHeader(cardsWith([](FitsCards& c) { c.bitpix = "8"; })) +
                    data.substr(0, data.size() / 2),
                darkLine + "BITPIX 8 is not supported" + withoutIt),
        fitsRow("fits_bitpix_32",
                fitsHeader(cardsWith([](FitsCards& c) { c.bitpix = "32"; })) + data + data,
                darkLine + "BITPIX 32 is not supported" + withoutIt),
        fitsRow("fits_bscale_2", dark([](FitsCards& c) { c.bscale = "2"; }),
                darkLine + "BSCALE 2 is not supported" + withoutIt),
        fitsRow("fits_bzero_32768",
                darkOfTheStreak(cardsWith([](FitsCards& c) { c.bzero = "32768"; }), true), used),
    };
}

Row maskRow(const std::string& name, const std::string& file, const std::string& bytes,
            const std::string& line) {
    return {name, {{"a.ser", meteorRecording()}, {file, bytes}}, line, 0, "", ""};
}

std::vector<Row> maskRows() {
    cv::Mat tall(H + 1, W, CV_8UC3, cv::Scalar::all(255));
    std::vector<uint8_t> png;
    cv::imencode(".png", tall, png);
    const std::string wrongSize(png.begin(), png.end());
    const std::string masked = "$D/a.ser\n0 meteos detected.";
    const std::string oneChannel = maskOverTheStreak(CV_8UC1, 255);
    return {
        maskRow("mask_of_another_size", "mask_det.png", wrongSize,
                "mask $D/mask_det.png: size 128 x 97 differs from 128 x 96: running without it"),
        maskRow("mask_of_one_channel", "mask_rec.png", oneChannel, masked),
        maskRow("mask_of_16_bits", "mask_det.png", maskOverTheStreak(CV_16UC1, 65535), masked),
        maskRow("mask_not_a_png", "mask_rec.png", "GIF89a, or so it says", "no record mask"),
        maskRow("mask_png_cut_short", "mask_rec.png", oneChannel.substr(0, oneChannel.size() / 2),
                "no record mask"),
        maskRow("mask_empty_file", "mask_det.png", "", "no detect mask"),
    };
}

std::vector<Row> folderRows() {
    // Names a shell or a pattern match would take apart, and one that a format string would.
    const struct {
        const char* name;
        const char* folder;
        const char* suffix;
    } folders[] = {
        {"folder_with_spaces", "night of 12 august", ""},
        {"folder_with_commas", "cam1,2024,08", ""},
        {"folder_with_star", "*", ""},
        {"folder_with_question_mark", "night?", ""},
        {"folder_with_bracket", "night [1", ""},
        {"folder_with_percent_signs", "100%s%n%d", ""},
        {"folder_with_trailing_slash", "night", "/"},
    };
    std::vector<Row> rows;
    for (const auto& f : folders)
        rows.push_back({f.name,
                        {{"a.ser", meteorRecording()}},
                        "$D/a.ser\nMeteor No. 1, frame No. 1",
                        0,
                        f.folder,
                        f.suffix});
    return rows;
}

std::vector<Row> allRows() {
    std::vector<Row> rows;
    for (auto part : {serHeaderRows, serBodyRows, fitsRows, maskRows, folderRows}) {
        std::vector<Row> more = part();
        rows.insert(rows.end(), more.begin(), more.end());
    }
    return rows;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The lines stand whole, at the start of a line and ending with one.
bool holdsLines(const std::string& output, const std::string& lines) {
    return ("\n" + output).find("\n" + lines + "\n") != std::string::npos;
}

class Main_HostileInput : public testing::TestWithParam<Row> {};

TEST_P(Main_HostileInput, IsNamedInOneLineAndNeverCrashes) {
    const Row& row = GetParam();
    testutil::TempDir scratch("hostile");
    std::string dir = scratch.path();
    if (!row.folder.empty()) {
        dir = scratch.file(row.folder);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
    }
    for (const auto& [name, bytes] : row.files) testutil::writeFile(dir + "/" + name, bytes);
    const std::string arg = dir + row.argSuffix;

    const testutil::RunResult r =
        testutil::run(METEORDETECT_BIN, {std::to_string(W), std::to_string(H), arg});
    const std::string expected = replaceAll(row.lines, "$D", arg);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    EXPECT_TRUE(holdsLines(r.out, expected) || holdsLines(r.err, expected))
        << "expected:\n"
        << expected << "\nstdout:\n"
        << r.out << "stderr:\n"
        << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    if (row.status == 0) {
        // A run that goes on ends with its total, and every line of its own is whole.
        const std::string last = "meteos detected.\n";
        EXPECT_TRUE(r.out.size() >= last.size() &&
                    r.out.compare(r.out.size() - last.size(), last.size(), last) == 0)
            << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Hostile, Main_HostileInput, testing::ValuesIn(allRows()),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
