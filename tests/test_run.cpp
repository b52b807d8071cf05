// The detector as a user runs it: the real program on generated work directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "ser_writer.h"
#include "sky_scene.h"
#include "testutil.h"

namespace {

using Frame = std::vector<uint16_t>;
using testutil::RunResult;
using testutil::TempDir;

// The one size shared by the frame helpers, the arguments of detect(dir) and the expected
// messages; a test that wants a mismatch passes its own numbers instead.
constexpr int W = 640, H = 480;
// Seven columns. Tests without a meteor expect the log to be exactly this text, so a row too many
// shows as well as one missing.
const std::string kLogHeader =
    "\"Frame No\",\"Meteor No\",\"Path\",\"Frame No In File\",\"Date\",\"Time\","
    "\"Detection pix rate\"\n";

RunResult detect(const std::vector<std::string>& args) {
    return testutil::run(METEORDETECT_BIN, args);
}

// No threshold is passed, so the runs through here use the program's own default.
RunResult detect(const std::string& dir) {
    return detect({std::to_string(W), std::to_string(H), dir});
}

// Samples lie row after row without padding: (x, y) is at y * W + x. The cast keeps the product
// out of int arithmetic.
Frame black() { return Frame(static_cast<size_t>(W) * H, 0); }

// A short bright run of samples along one row: a thin streak the detector must find.
Frame withStreak(int x0, int y, int length = 30, uint16_t value = 65535) {
    // The streak covers columns x0 to x0 + length - 1, so x0 + length must not pass W, or the run
    // goes on into the next row. The default 30 samples are 30 / 307200 of the frame, the 0.0098%
    // that the log is expected to show.
    Frame f = black();
    for (int x = x0; x < x0 + length; ++x) f[static_cast<size_t>(y) * W + x] = value;
    return f;
}

// A stamp counts units of 100 ns, so frames lie 40 ms apart: frame 2 comes 800000 units, or 80 ms,
// after the start.
std::vector<int64_t> stampsFrom(int64_t start, size_t count) {
    std::vector<int64_t> stamps;
    for (size_t k = 0; k < count; ++k) stamps.push_back(start + static_cast<int64_t>(k) * 400000);
    return stamps;
}

// The frame count in the header follows from the frames given, but width, height and depth are
// only stated there: the caller must pass frames that hold width * height samples. A failed
// assertion leaves this helper, not the test that called it.
void writeRecording(const std::string& path, const std::vector<Frame>& frames,
                    const std::vector<int64_t>& stamps, int width = W, int height = H,
                    int depth = 16) {
    const SerHeader header = serHeaderOf(width, height, depth, static_cast<int>(frames.size()));
    ASSERT_TRUE(writeSerFile(path, header, frames, stamps));
}

// The start is a constant, not the clock, so the file is the same at each run; the tests that use
// this form do not look at dates.
void writeRecording(const std::string& path, const std::vector<Frame>& frames) {
    writeRecording(path, frames, stampsFrom(638280000000000000, frames.size()));
}

// What standard output begins with when the folder has no dark frame and no masks. The path of
// dark.fts is printed even then; that the file is missing shows on stderr, as a stat line.
std::string setUpLines(const std::string& dir) {
    return "Path    " + dir + "/dark.fts\nno record mask\nno detect mask\n";
}

// Counts by decoding each picture rather than by asking the container for its length, so a file
// cut short or unreadable gives a lower number. The size is that of the last picture read; a video
// that cannot be opened returns 0 and leaves the caller's size as it was.
int videoFrames(const std::string& path, cv::Size* size) {
    cv::VideoCapture capture(path);
    int frames = 0;
    cv::Mat picture;
    while (capture.read(picture)) {
        *size = picture.size();
        ++frames;
    }
    return frames;
}

// A FITS file as capture programs write it: values right-justified to column 30.
void writeFits(const std::string& path, int width, int height, const Frame& samples) {
    std::string header;
    // A FITS header is a row of 80-character cards without line ends, so each is filled with
    // spaces. A text longer than 80 would wrap the unsigned subtraction.
    auto card = [&header](const std::string& text) {
        header += text + std::string(80 - text.size(), ' ');
    };
    char line[81];
    card("SIMPLE  =                    T");
    card("BITPIX  =                   16");
    card("NAXIS   =                    2");
    // Ten characters of keyword and equals sign plus a field of 20 put the last digit in column
    // 30.
    snprintf(line, sizeof line, "NAXIS1  = %20d", width);
    card(line);
    snprintf(line, sizeof line, "NAXIS2  = %20d", height);
    card(line);
    card("END");
    // The header must fill a whole 2880-byte block, because the samples start at the next block.
    // The six cards take 480 bytes; spaces make up the rest.
    header.resize(2880, ' ');
    std::string data;
    // FITS stores the high byte first, whatever the order of the machine. The data is not filled
    // up to a whole block, which is why the file's size is no multiple of 2880.
    for (uint16_t s : samples)
        data += static_cast<char>(s >> 8), data += static_cast<char>(s & 0xff);
    testutil::writeFile(path, header + data);
}

// The brightest value of each channel around (x, y): the video is lossy, a thin line blurs.
cv::Vec3b brightestAround(const cv::Mat& picture, int x, int y) {
    // Each channel is taken by itself, in OpenCV's order blue, green, red, so the result may be a
    // colour that no single pixel has. The point must lie at least one pixel inside the picture.
    cv::Vec3b most(0, 0, 0);
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const cv::Vec3b p = picture.at<cv::Vec3b>(y + dy, x + dx);
            for (int c = 0; c < 3; ++c) most[c] = std::max(most[c], p[c]);
        }
    return most;
}

// The first picture shows the streak of a.ser frame 2 (row 200, columns 100 to 129): bright in
// the difference on the left (red and green: a single even row of the mosaic holds no blue), under
// the green bounding box on the right, and the captions only on the left.
void expectCompositeOfFirstDetection(const std::string& video) {
    cv::VideoCapture capture(video);
    cv::Mat picture;
    ASSERT_TRUE(capture.read(picture));
    // Column 115 is the middle of the streak, away from its ends, where compression would smear it
    // most.
    const cv::Vec3b left = brightestAround(picture, 115, 200);
    EXPECT_GT(left[1], 180) << "difference, green";
    EXPECT_GT(left[2], 180) << "difference, red";
    // The right half begins at column W, so streak column 115 is picture column 755. Green must
    // lead red and blue by more than 60, since a white streak would pass the brightness check
    // alone.
    const cv::Vec3b right = picture.at<cv::Vec3b>(200, W + 115);
    EXPECT_GT(right[1], 150) << "green box";
    EXPECT_LT(right[2], right[1] - 60) << "green, not white";
    EXPECT_LT(right[0], right[1] - 60) << "green, not white";
    // reshape(1) turns the three channels into separate values, so the count is of channel values,
    // not pixels: one white pixel adds three. The strip covers rows 25 to 54, well clear of the
    // streak in row 200.
    auto brightIn = [&](int x0) {
        return cv::countNonZero(picture(cv::Rect(x0 + 20, 25, 300, 30)).reshape(1) > 150);
    };
    EXPECT_GT(brightIn(0), 100) << "the first caption";
    EXPECT_EQ(brightIn(W), 0) << "no caption on the colour frame";
}

// Two values and five values, one on either side of the three or four that the usage text allows.
// The missing log shows that the run ended before it opened its outputs.
TEST(Main_CommandLine, WrongArgumentCountPrintsUsageAndTouchesNothing) {
    TempDir dir("args");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"640", dir.path()},
          std::vector<std::string>{"640", "480", dir.path(), "0.002", "extra"}}) {
        const RunResult r = detect(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, std::string("usage:") + METEORDETECT_BIN +
                             " <width> <height> <ser path> [detect threshold]\nexample: " +
                             METEORDETECT_BIN + " 1024 1024 workdir 0.001\n");
        EXPECT_FALSE(testutil::exists(dir.file("detect.csv")));
    }
}

TEST(Main_CommandLine, ValuesThatCannotSizeARunAreRefused) {
    TempDir dir("args");
    // One byte over the limit of 242. No such folder exists, so the message about the length also
    // shows that it is checked before the folder is looked for.
    const std::string longDir(243, 'd');
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"0", "480", dir.path()}, "width: '0' is not a number from 1 to 32767\n"},
        {{"abc", "480", dir.path()}, "width: 'abc' is not a number from 1 to 32767\n"},
        {{"640", "32768", dir.path()}, "height: '32768' is not a number from 1 to 32767\n"},
        {{"640", "-480", dir.path()}, "height: '-480' is not a number from 1 to 32767\n"},
        {{"640", "480", longDir}, "ser path: longer than 242 bytes\n"},
        {{"640", "480", dir.path(), "fast"}, "detect threshold: 'fast' is not a number\n"},
        {{"640", "480", dir.path(), "nan"}, "detect threshold: 'nan' is not a number\n"},
    };
    // Standard error is compared whole: one message and nothing after it. The \"nan\" case is
    // needed beside \"fast\" because C's number parsing accepts that word as a value.
    for (const auto& c : cases) {
        const RunResult r = detect(c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(testutil::exists(dir.file("detect.csv")));
        EXPECT_FALSE(testutil::exists(dir.file("detect.mp4")));
    }
}

TEST(Main_Run, EmptyWorkDirectoryLeavesOnlyTheLogHeader) {
    TempDir dir("empty");
    // With \"640abc\" the leading digits give 640, whereas \"abc\" alone, with no digits, is
    // refused in the test above.
    const RunResult r = detect({"640abc", "480", dir.path()});  // the digits are what counts
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, setUpLines(dir.path()) + "0 meteos detected.\n");
    EXPECT_NE(r.err.find("stat: No such file or directory\n"), std::string::npos);
    EXPECT_EQ(testutil::readFile(dir.file("detect.csv")), kLogHeader);
    // Pins the constant itself, so that a change made to the header here and in the program alike
    // still has to be noticed.
    EXPECT_EQ(kLogHeader.size(), 84u);
    for (const char* gone : {"detect.mp4", "detect2.mp4", "detect.png"})
        EXPECT_FALSE(testutil::exists(dir.file(gone))) << gone;
}

TEST(Main_Run, RecordingsAreReadInPathByteOrder) {
    // The folder's own name holds pattern characters; it must be listed, never matched.
    TempDir parent("order");
    const std::string dir = parent.file("night [1] *?");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // The extension in any letter case; only a name with a dot before it, and none that starts
    // with a dot.
    for (const char* name : {"b.ser", "a.ser", "A.ser", "C.SER", "d.Ser", ".hidden.ser", ".SER",
                             "notes.txt", "ser", "xser", "e.sera", "f.se"})
        writeRecording(dir + "/" + name, {black()});
    // Byte order puts capitals first: A, C, then a, b, d. The files were written in another order,
    // and the output is compared whole, so a name that should have been passed over would show as
    // an extra line.
    const RunResult r = detect(dir);
    EXPECT_EQ(r.out, setUpLines(dir) + dir + "/A.ser\n" + dir + "/C.SER\n" + dir + "/a.ser\n" +
                         dir + "/b.ser\n" + dir + "/d.Ser\n" + "0 meteos detected.\n");
}

TEST(Main_Run, DetectionsReachConsoleLogVideosAndSummary) {
    TempDir dir("detect");
    // The last argument is in microseconds: the start is 19:20:21.004512, and frame 2, 80 ms
    // later, is logged at .084512.
    const int64_t start = serTicksOf(2023, 8, 12, 19, 20, 21, 4512);
    writeRecording(dir.file("a.ser"),
                   {black(), black(), withStreak(100, 200), withStreak(140, 200), black()},
                   stampsFrom(start, 5));
    writeRecording(dir.file("b.ser"), {black(), withStreak(300, 401)}, stampsFrom(start, 2));
    const RunResult r = detect(dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // Frames 2 and 3 of a.ser follow each other and are one meteor, announced once, at its first
    // frame. The streak in b.ser is meteor 2: the numbering goes on from one recording to the
    // next.
    EXPECT_EQ(r.out, setUpLines(dir.path()) + dir.file("a.ser") + "\nMeteor No. 1, frame No. 2\n" +
                         dir.file("b.ser") + "\nMeteor No. 2, frame No. 1\n2 meteos detected.\n");
    // The first column counts detected frames over the whole run, the second meteors: rows 1 and 2
    // share meteor 1, row 3 has meteor 2. The frame number starts again at 0 in each recording,
    // and so does the time, as both begin at the same stamp.
    EXPECT_EQ(testutil::readFile(dir.file("detect.csv")),
              kLogHeader + "0001,0001," + dir.file("a.ser") +
                  ",0002,2023-08-12,19:20:21.084512UTC,0.0098%\n" + "0002,0001," +
                  dir.file("a.ser") + ",0003,2023-08-12,19:20:21.124512UTC,0.0098%\n" +
                  "0003,0002," + dir.file("b.ser") +
                  ",0001,2023-08-12,19:20:21.044512UTC,0.0098%\n");

    cv::Size size;
    // One picture for each detected frame, two from a.ser and one from b.ser. The wide video sets
    // two frames side by side; the other has that picture's shape at half scale, 640 x 240.
    EXPECT_EQ(videoFrames(dir.file("detect2.mp4"), &size), 3);
    EXPECT_EQ(size, cv::Size(2 * W, H));
    EXPECT_EQ(videoFrames(dir.file("detect.mp4"), &size), 3);
    EXPECT_EQ(size, cv::Size(W, H / 2));
    expectCompositeOfFirstDetection(dir.file("detect2.mp4"));

    // Read unchanged, because imread's default would turn a grey file into three channels and hide
    // how it was stored.
    const cv::Mat summary = cv::imread(dir.file("detect.png"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(summary.channels(), 1);
    ASSERT_EQ(summary.size(), cv::Size(W, H));
    int lit = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // The three streaks, 30 samples each, from both recordings must all be in the one
            // picture at full value; a summary begun anew for each recording would lose the first
            // two.
            const bool counted = (y == 200 && x >= 100 && x < 130) ||
                                 (y == 200 && x >= 140 && x < 170) ||
                                 (y == 401 && x >= 300 && x < 330);
            // The text's own pixels depend on the font drawing, so this block is left out of the
            // check for black. It touches none of the streaks, which lie in rows 200 and 401.
            const bool caption = y >= 20 && y <= 60 && x < 400;
            const uchar v = summary.at<uchar>(y, x);
            if (counted) {
                EXPECT_EQ(v, 255) << x << "," << y;
            } else if (!caption) {
                EXPECT_EQ(v, 0) << x << "," << y;
            }
            // Counts the pixels of exactly 200 in the caption block; softer edge pixels do not add
            // to it.
            lit += caption && v == 200;
        }
    EXPECT_GT(lit, 50) << "the caption \"2 meteors detected\" is drawn";
}

// Unlike the empty folder, this run reads a recording through and still must leave no video
// behind.
TEST(Main_Run, RunWithoutMeteorRemovesVideosAndPicture) {
    TempDir dir("none");
    writeRecording(dir.file("a.ser"), {black(), black(), black()});
    const RunResult r = detect(dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, setUpLines(dir.path()) + dir.file("a.ser") + "\n0 meteos detected.\n");
    EXPECT_EQ(testutil::readFile(dir.file("detect.csv")), kLogHeader);
    EXPECT_FALSE(testutil::exists(dir.file("detect.mp4")));
    EXPECT_FALSE(testutil::exists(dir.file("detect2.mp4")));
}

TEST(Main_Run, BadRecordingsAreNamedAndSkipped) {
    // The first letters of the names set the order of reading, with the good recording last: its
    // meteor is No. 1 only if none of the bad ones ended the run or used up a number.
    TempDir dir("bad");
    const std::vector<Frame> two = {black(), withStreak(100, 100)};
    const std::string ok = dir.file("z-good.ser");
    writeRecording(ok, two);
    writeRecording(dir.file("a-size.ser"), {Frame(320 * 240, 0)}, {0}, 320, 240);
    // Only the stated depth is wrong; the frame itself has the right size, so the refusal must
    // come from the header.
    writeRecording(dir.file("b-depth.ser"), {black()}, {0}, W, H, 17);
    testutil::writeFile(dir.file("c-short.ser"), std::string(100, 'x'));
    // The table would be 8000 bytes, longer than the file.
    SerHeader header = serHeaderOf(W, H, 16, 1000);
    ASSERT_TRUE(writeSerFile(dir.file("d-trailer.ser"), header, {}, {}));
    header.frameCount = 3;  // the file ends inside frame 1
    std::vector<uint8_t> cut = serHeaderBytes(header);
    // Behind the 178 header bytes come 614400 for frame 0, 307200 for half of frame 1, and 24, the
    // size of a table for three frames, all zeros. The file is thus long enough to hold a table,
    // and the run gets past the stamps to fail at the image.
    cut.resize(cut.size() + W * H * 2 + W * H + 24, 0);
    testutil::writeFile(dir.file("e-cut.ser"), std::string(cut.begin(), cut.end()));
    // A link to nothing is listed like a file and fails only when opened, so it tests the open and
    // not the listing.
    ASSERT_EQ(symlink("missing-target", dir.file("f-link.ser").c_str()), 0);

    const RunResult r = detect(dir.path());
    EXPECT_EQ(r.status, 0);
    // These messages belong to standard output, each under the path it concerns, and the status
    // stays 0: a bad recording does not make the run a failed one.
    EXPECT_EQ(r.out,
              setUpLines(dir.path()) + dir.file("a-size.ser") +
                  "\nimage size 320 x 240 differs from 640 x 480: recording skipped\n" +
                  dir.file("b-depth.ser") + "\npixel depth 17 is not 16 bits: recording skipped\n" +
                  dir.file("c-short.ser") +
                  "\nrecording shorter than its 178-byte header: skipped\n" +
                  dir.file("d-trailer.ser") + "\ntrailer read error\n" + dir.file("e-cut.ser") +
                  "\nno time stamps: frames dated by the recording's start\n"
                  "image read error\n" +
                  dir.file("f-link.ser") + "\ncannot open recording: No such file or directory\n" +
                  ok + "\nMeteor No. 1, frame No. 1\n1 meteos detected.\n");
}

TEST(Main_Run, DarkFrameIsSubtractedWhenItFits) {
    TempDir dir("dark");
    writeRecording(dir.file("a.ser"), {black(), withStreak(100, 100)});
    // A dark frame that holds the streak itself cancels it.
    writeFits(dir.file("dark.fts"), W, H, withStreak(100, 100));
    RunResult r = detect(dir.path());
    // A position of 0 means that the output begins with this text. The size is 2880 bytes of
    // header and 614400 of samples, 617280 in all; divided by 2880 that is 214.33, printed as 214
    // whole blocks.
    EXPECT_EQ(r.out.find("Path    " + dir.file("dark.fts") +
                         "\nFitsSize 617280 bytes\n"
                         "FitsSize 214 Blocks\nno record mask\n"),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("0 meteos detected."), std::string::npos);

    // The same recording with a dark frame of another size: its message alone would not show that
    // it was left out, but the streak being found again does.
    writeFits(dir.file("dark.fts"), 320, 240, Frame(320 * 240, 0));
    r = detect(dir.path());
    EXPECT_NE(r.out.find("dark frame " + dir.file("dark.fts") +
                         ": size 320 x 240 differs from 640 x 480: running without it\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("1 meteos detected."), std::string::npos);
}

TEST(Main_Run, MasksOfTheFrameSizeApplyOthersAreNamed) {
    TempDir dir("mask");
    writeRecording(dir.file("a.ser"), {black(), withStreak(100, 100)});
    ASSERT_TRUE(skygen::writeMaskPng(dir.file("mask_rec.png"), W, H, {{90, 90, 60, 20}}));
    RunResult r = detect(dir.path());
    // The text runs from the detect mask's line straight to the recording's path, so no other
    // message stands between them. The mask hides the only streak, hence no meteor.
    EXPECT_NE(r.out.find("no detect mask\n" + dir.file("a.ser") + "\n0 meteos detected.\n"),
              std::string::npos)
        << r.out;

    // Only the width differs, so a comparison of heights alone would let this mask through.
    ASSERT_TRUE(skygen::writeMaskPng(dir.file("mask_rec.png"), W / 2, H, {{90, 90, 60, 20}}));
    r = detect(dir.path());
    EXPECT_NE(r.out.find("mask " + dir.file("mask_rec.png") +
                         ": size 320 x 480 differs from 640 x 480: running without it\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("1 meteos detected."), std::string::npos);
}

// The records of RFC 4180 text: fields end at commas outside double quotes, records at line
// feeds outside them; a quoted field loses its quotes and a doubled quote in it stands for one.
std::vector<std::vector<std::string>> readCsv(const std::string& text) {
    std::vector<std::vector<std::string>> records;
    // A record always has at least one field, so back() is valid from the first character on;
    // after each line feed it is set to one empty field again.
    std::vector<std::string> record(1);
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // This must come before the plain quote below, which would toggle twice and drop the
        // character. With \"a \"\"b\"\"\" the field reads a \"b\": the pairs give one quote each,
        // and the last quote closes the field.
        if (quoted && c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
            record.back() += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == ',') {
            record.emplace_back();
        } else if (!quoted && c == '\n') {
            records.push_back(record);
            record.assign(1, "");
        } else {
            record.back() += c;
        }
    }
    // After a closing line feed the open record is one empty field again. Text left over here
    // means that the file ended inside a quoted field or without its line feed.
    EXPECT_FALSE(quoted) << "a quote left open";
    EXPECT_EQ(record, std::vector<std::string>(1)) << "the last record has no line feed";
    return records;
}

TEST(Main_Run, PathsWithCommasQuotesOrLineBreaksAreQuotedInBothTables) {
    TempDir base("csv");
    // A comma, double quotes and a line feed in one folder name: written without quoting, the row
    // would break into more fields and more records.
    const std::string dir = base.file("night, \"one\"\nof two");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    writeRecording(dir + "/a.ser", {black(), withStreak(100, 100), black()});
    // The classic form and the night form write the same tables.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{std::to_string(W), std::to_string(H), dir},
          std::vector<std::string>{"--no-report", dir}}) {
        // Both forms write into the same folder, so the tables are read before the second run
        // replaces them. The night form is given no frame size.
        const RunResult r = detect(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto log = readCsv(testutil::readFile(dir + "/detect.csv"));
        ASSERT_EQ(log.size(), 2u);
        ASSERT_EQ(log[1].size(), 7u);
        EXPECT_EQ(log[1][2], dir + "/a.ser");
        EXPECT_EQ(log[1][3], "0001");
        const auto table = readCsv(testutil::readFile(dir + "/meteors.csv"));
        ASSERT_EQ(table.size(), 2u);
        ASSERT_EQ(table[0].size(), 18u);
        ASSERT_EQ(table[1].size(), 18u);
        EXPECT_EQ(table[1][1], dir + "/a.ser");
        // The rate is the last column of both tables, so this also shows that no field before it
        // was split.
        EXPECT_EQ(table[1][17], log[1][6]);
    }
}

TEST(Main_Run, FailedWritesAreReported) {
    {
        TempDir dir("full");
        writeRecording(dir.file("a.ser"), {black(), withStreak(100, 100)});
        // Linux answers each write to /dev/full with \"No space left on device\", while opening it
        // succeeds, so the failure comes only when the log's bytes go out.
        ASSERT_EQ(symlink("/dev/full", dir.file("detect.csv").c_str()), 0);
        const RunResult r = detect(dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(dir.file("detect.csv") + ": No space left on device\n"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(testutil::exists(dir.file("detect.png"))) << "the other outputs are kept";
    }
    {
        TempDir dir("logdir");
        // A directory in the file's place makes the open fail even for root, which file
        // permissions would not.
        ASSERT_EQ(mkdir(dir.file("detect.csv").c_str(), 0755), 0);
        const RunResult r = detect(dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(dir.file("detect.csv") + ": Is a directory\n"), std::string::npos)
            << r.err;
    }
    {
        TempDir dir("pngdir");
        writeRecording(dir.file("a.ser"), {black(), withStreak(100, 100)});
        ASSERT_EQ(mkdir(dir.file("detect.png").c_str(), 0755), 0);
        const RunResult r = detect(dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(dir.file("detect.png") + ": Is a directory\n"), std::string::npos)
            << r.err;
        EXPECT_NE(testutil::readFile(dir.file("detect.csv")).find("0001,0001,"), std::string::npos);
    }
    {
        // A full disk takes the picture's bytes only when they are written out: every write
        // and the close are checked, and the log and the videos stay.
        TempDir dir("pngfull");
        writeRecording(dir.file("a.ser"), {black(), withStreak(100, 100)});
        ASSERT_EQ(symlink("/dev/full", dir.file("detect.png").c_str()), 0);
        const RunResult r = detect(dir.path());
        EXPECT_EQ(r.status, 1);
        // Standard error is compared whole: the stat line for the absent dark frame, then the
        // picture's failure, named once.
        EXPECT_EQ(r.err, "stat: No such file or directory\n" + dir.file("detect.png") +
                             ": No space left on device\n");
        EXPECT_NE(r.out.find("1 meteos detected.\n"), std::string::npos) << r.out;
        EXPECT_NE(testutil::readFile(dir.file("detect.csv")).find("0001,0001,"), std::string::npos);
        cv::Size size;
        EXPECT_EQ(videoFrames(dir.file("detect2.mp4"), &size), 1);
        EXPECT_EQ(videoFrames(dir.file("detect.mp4"), &size), 1);
    }
    {
        TempDir dir("viddir");
        writeRecording(dir.file("a.ser"), {black(), withStreak(100, 100)});
        // Two ways for a video's place to be unusable, a directory and a device behind a link;
        // both must be named in the one run, without the first ending it.
        ASSERT_EQ(mkdir(dir.file("detect2.mp4").c_str(), 0755), 0);
        ASSERT_EQ(symlink("/dev/full", dir.file("detect.mp4").c_str()), 0);
        const RunResult r = detect(dir.path());
        EXPECT_EQ(r.status, 1);
        // The dark frame is looked for before any output is opened.
        EXPECT_EQ(r.err, "stat: No such file or directory\n" + dir.file("detect2.mp4") +
                             ": cannot be written: Is a directory\n" + dir.file("detect.mp4") +
                             ": cannot be written: not a regular file\n");
        // With neither video the detection itself goes on: the log has its row and the summary
        // picture is written.
        EXPECT_NE(testutil::readFile(dir.file("detect.csv")).find("0001,0001,"), std::string::npos);
        EXPECT_TRUE(testutil::exists(dir.file("detect.png")));
    }
}

}  // namespace
