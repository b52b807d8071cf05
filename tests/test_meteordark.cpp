/*
 * Runs the program behind METEORDARK_BIN as a separate process and checks the averaged dark frame,
 * the messages, the exit status and the files left in the folder. Recordings are built in memory
 * from seeded random or rendered frames and written to a temporary folder that the fixture owns.
 * The expected samples come from runningMean over the same frames, and readDark takes the actual
 * ones straight from the output bytes. Since the mean is rounded at each step, the expected frames
 * must be listed in the order in which the program reads them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ser_writer.h"
#include "sky_render.h"
#include "testutil.h"

namespace {

using Frame = std::vector<uint16_t>;

// The defaults describe a valid 5 x 3 recording of 16 bits, so a test sets just the field it wants
// to be wrong. Each frame needs width * height samples, 15 by default; nothing here checks that.
struct Recording {
    int width = 5, height = 3, depth = 16, colorId = 8;
    int frameCount = -1;  // the header's count; -1: the number of frames given
    std::string observer, instrument, telescope;
    std::vector<Frame> frames;
    size_t cutSamples = 0;  // samples missing at the end of the last frame; then no time stamps
};

// The header is built from the fields as given, even when they contradict the frames: this is how
// tests get a wrong depth or a frame count larger than the data.
bool writeRecording(const std::string& path, const Recording& r) {
    SerHeader header =
        serHeaderOf(r.width, r.height, r.depth,
                    r.frameCount >= 0 ? r.frameCount : static_cast<int>(r.frames.size()));
    header.colorId = r.colorId;
    serSetText(header.observer, r.observer.c_str());
    serSetText(header.instrument, r.instrument.c_str());
    serSetText(header.telescope, r.telescope.c_str());
    std::vector<Frame> frames = r.frames;
    // Shortens the copy, so the caller's frames stay whole for the expected mean. There must be at
    // least one frame, and cutSamples must not exceed its size, or the unsigned subtraction wraps
    // to a huge length.
    if (r.cutSamples > 0) frames.back().resize(frames.back().size() - r.cutSamples);
    // One identical time stamp per frame of the header's count, not of the frames given. A cut
    // recording gets none, so its file ends inside the last frame's samples.
    const std::vector<int64_t> ticks(r.cutSamples > 0 ? 0 : header.frameCount,
                                     serTicksOf(2024, 8, 12, 22, 0, 0, 0));
    return writeSerFile(path, header, frames, ticks);
}

// Needs at least one sample, because the first is overwritten. The generator is taken by
// reference, so successive calls continue one sequence and give different frames.
Frame randomFrame(std::mt19937& random, size_t samples) {
    std::uniform_int_distribution<int> value(0, 65535);
    Frame frame(samples);
    for (uint16_t& s : frame) s = static_cast<uint16_t>(value(random));
    frame[0] = 65535;  // the largest samples must not overflow the running sum
    return frame;
}

// The seed fixes the frames within a build, so a failing comparison can be repeated.
std::vector<Frame> randomFrames(int count, size_t samples, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<Frame> frames;
    for (int i = 0; i < count; ++i) frames.push_back(randomFrame(random, samples));
    return frames;
}

// The running mean as the maker forms it: (mean * n + frame) / (n + 1), rounded down each time.
Frame runningMean(const std::vector<Frame>& frames) {
    // An empty list throws here through at(), instead of giving a mean of nothing.
    Frame mean(frames.at(0).size(), 0);
    // Frames must be the outer loop, as each step uses the rounded result of the one before.
    // Samples 1, 2, 3 give 1, then 3 / 2 = 1, then 5 / 3 = 1, while dividing the full sum once
    // would give 2.
    for (size_t n = 0; n < frames.size(); ++n)
        for (size_t i = 0; i < mean.size(); ++i)
            mean[i] = static_cast<uint16_t>((int64_t{mean[i]} * n + frames[n][i]) / (n + 1));
    return mean;
}

// Both members stay empty when the file is too short, so a comparison with expected samples fails
// instead of reading past the end.
struct DarkFile {
    std::string cards;  // the 36 cards of the header block
    Frame samples;
};

// The file read back independently: the header block, then samples with the high byte first.
DarkFile readDark(const std::string& path, size_t samples) {
    const std::vector<uint8_t> bytes = testutil::readBytes(path);
    DarkFile dark;
    if (bytes.size() < 2880 + 2 * samples) return dark;
    dark.cards.assign(bytes.begin(), bytes.begin() + 2880);
    // Bytes 0x12 and 0x34 become 0x1234. The samples start right after the 2880-byte header block.
    for (size_t i = 0; i < samples; ++i)
        dark.samples.push_back(
            static_cast<uint16_t>(bytes[2880 + 2 * i] << 8 | bytes[2880 + 2 * i + 1]));
    return dark;
}

// Cards count from 0 and are 80 characters each; the value follows the 8-character keyword and "=
// ". Card 1 is read from offset 90. The header must have been read: with empty cards substr
// throws.
std::string cardValue(const DarkFile& dark, int card) {
    return dark.cards.substr(80 * card + 10, 20);
}

class Meteordark_Program : public testing::Test {
  protected:
    // A failed write is recorded as a test failure but does not stop the test, and the path is
    // returned either way.
    std::string write(const std::string& name, const Recording& r) {
        const std::string path = dir.file(name);
        EXPECT_TRUE(writeRecording(path, r)) << path;
        return path;
    }
    testutil::RunResult make(const std::vector<std::string>& args) {
        return testutil::run(METEORDARK_BIN, args);
    }
    // Everything in the folder besides the recordings: a failed run must leave nothing behind.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        // Just the last extension counts, so a temporary file left beside the output shows up
        // under its own name. The order of entries is unspecified; callers therefore expect at
        // most one name.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            if (entry.path().extension() != ".ser") names.push_back(entry.path().filename());
        return names;
    }
    // GoogleTest builds a new fixture for each test, so no test sees another's files.
    testutil::TempDir dir{"meteordark"};
};

TEST_F(Meteordark_Program, AveragesEveryFrameOfEveryRecording) {
    Recording first, second;
    first.frames = randomFrames(3, 15, 1);
    first.observer = "night watch";
    second.frames = randomFrames(4, 15, 2);
    // The recordings name three different sensors, two of them in this one. The SENSOR card must
    // end up with imx462, from the instrument text of the first recording that names any.
    second.instrument = "ZWO ASI462MC imx462";
    second.telescope = "f/1.2 lens imx290";
    skygen::Sky capped;  // a lens-capped recording: dark offset, sensor noise and hot pixels
    capped.width = 5;
    capped.height = 3;
    capped.frames = 6;
    capped.dark = true;
    capped.hotPixels = 2;
    capped.telescope = "imx585";
    const std::string a = write("a.ser", first), b = write("b.ser", second);
    const std::string c = dir.file("c.ser");
    ASSERT_TRUE(skygen::writeSer(c, capped));
    const std::string output = dir.file("dark.fts");

    // The child process inherits this mask, which makes the permission check below independent of
    // the caller's: 0666 without 022 is 0644.
    umask(022);
    const testutil::RunResult result = make({"5", "3", output, a, b, c});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find(a + ": 3 frames"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(b + ": 4 frames"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(c + ": 6 frames"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(output + " written"), std::string::npos) << result.out;

    // Same order as a, b, c on the command line; another order could round differently.
    std::vector<Frame> all = first.frames;
    all.insert(all.end(), second.frames.begin(), second.frames.end());
    for (int k = 0; k < capped.frames; ++k) all.push_back(skygen::renderFrame(capped, k));
    const DarkFile dark = readDark(output, 15);
    EXPECT_EQ(dark.samples, runningMean(all));
    // One header block plus 15 samples of 2 bytes, 30 bytes, padded to a full block of 2880.
    EXPECT_EQ(testutil::fileSize(output), 2880 + 2880);
    EXPECT_EQ(cardValue(dark, 1), "                 16 ");
    EXPECT_EQ(cardValue(dark, 3), "                  5 ");
    EXPECT_EQ(cardValue(dark, 4), "                  3 ");
    EXPECT_EQ(dark.cards.substr(7 * 80, 29), "SENSOR  = 'imx462           '");
    // The finished dark frame is the sole new file, so no temporary file outlives a successful
    // run.
    EXPECT_EQ(leftovers(), std::vector<std::string>{"dark.fts"});
    struct stat status;
    ASSERT_EQ(stat(output.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
}

// Status 0 is expected because one usable recording is enough. A refused one comes first on the
// command line, so the frame size must come from the arguments and a refusal must not end the run.
TEST_F(Meteordark_Program, RefusedRecordingsAreNamedAndSkipped) {
    Recording good;
    good.frames = randomFrames(2, 15, 3);
    Recording narrow;
    narrow.width = 4;
    narrow.frames = randomFrames(2, 12, 4);
    Recording deep;
    deep.depth = 17;
    deep.frames = randomFrames(1, 15, 5);
    Recording planes;  // three colour planes a frame: no mosaic to average
    planes.colorId = 100;
    planes.frames = randomFrames(3, 15, 5);
    const std::string goodPath = write("good.ser", good);
    const std::string narrowPath = write("narrow.ser", narrow);
    const std::string deepPath = write("deep.ser", deep);
    const std::string planesPath = write("planes.ser", planes);
    const std::string stubPath = dir.file("stub.ser");
    testutil::writeFile(stubPath, std::string(100, '\0'));
    // This path is never created, so opening it fails with the system's own message.
    const std::string missingPath = dir.file("missing.ser");
    const std::string output = dir.file("dark.fts");

    const testutil::RunResult result =
        make({"5", "3", output, narrowPath, goodPath, deepPath, planesPath, stubPath, missingPath});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const std::string lines[] = {
        narrowPath + ": frame size 4 x 3 differs from 5 x 3, recording skipped\n",
        deepPath + ": pixel depth 17 is not 16 bits, recording skipped\n",
        planesPath + ": colour id 100 (RGB) is not supported, recording skipped\n",
        stubPath + ": shorter than its 178-byte header, recording skipped\n",
        missingPath + ": No such file or directory, recording skipped\n",
    };
    for (const std::string& line : lines)
        EXPECT_NE(result.out.find(line), std::string::npos) << line;
    // Equality with the mean of the good frames alone shows that no sample of a refused recording
    // entered the average.
    EXPECT_EQ(readDark(output, 15).samples, runningMean(good.frames));
}

TEST_F(Meteordark_Program, ARecordingCutShortGivesItsWholeFrames) {
    Recording cut;
    cut.frames = randomFrames(4, 15, 6);
    // The header promises 6 frames, but the file holds 3 whole ones and 7 of the fourth's 15
    // samples. The message must therefore name frame 4 as the first one missing.
    cut.frameCount = 6;
    cut.cutSamples = 8;  // the last given frame is incomplete
    const std::string path = write("cut.ser", cut);
    const std::string output = dir.file("dark.fts");
    const testutil::RunResult result = make({"5", "3", output, path});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find(path + ": frame 4 of 6 missing or cut short, 3 whole frames used"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(readDark(output, 15).samples,
              runningMean(std::vector<Frame>(cut.frames.begin(), cut.frames.begin() + 3)));
}

TEST_F(Meteordark_Program, TheAverageStopsAt32768Frames) {
    Recording many;
    many.width = 2;
    many.height = 1;
    std::mt19937 random(7);
    // Two frames beyond the limit, so the average has to stop inside this recording.
    for (int i = 0; i < 32770; ++i) many.frames.push_back(randomFrame(random, 2));
    // Copied for its 2 x 1 size, then reduced to one frame. It follows a full average, so even a
    // single valid frame must be left out.
    Recording later = many;
    later.frames.resize(1);
    const std::string path = write("many.ser", many), laterPath = write("later.ser", later);
    const std::string output = dir.file("dark.fts");
    // One worker: 32768 tiny frames would mostly measure the start of parallel regions.
    const testutil::RunResult result =
        testutil::run(METEORDARK_BIN, {"2", "1", output, path, laterPath}, {"OMP_NUM_THREADS=1"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find(path + ": the average is full at 32768 frames"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(laterPath + ": left out"), std::string::npos) << result.out;
    // Drops the two surplus frames; the expected mean covers exactly the first 32768.
    many.frames.resize(32768);
    EXPECT_EQ(readDark(output, 2).samples, runningMean(many.frames));
}

// Darks as cameras write them average as the detector reads its recordings: samples of fewer
// than 16 bits moved to the top of 16, bits already at the top taken as they are, a missing
// frame count taken from the file size.
TEST_F(Meteordark_Program, DarksOfEveryDepthAverageAsTheDetectorReadsThem) {
    const struct {
        const char* name;
        skygen::Format format;
        bool trailer;
        const char* line;  // besides the averaged line; "" for none
    } cases[] = {
        {"mono8.ser", {0, 8, false, true, false}, true, ""},
        {"rggb3.ser", {8, 3, false, true, false}, true, ""},
        {"bottom12.ser",
         {9, 12, false, true, false},
         true,
         ": pixel depth 12: samples scaled to 16 bits\n"},
        {"top12.ser",
         {10, 12, true, true, false},
         true,
         ": pixel depth 12 but samples use 16 bits: taken as they are\n"},
        {"crashed.ser",
         {8, 8, false, false, false},
         false,
         ": frame count 0 in the header: 4 frames read from the file size\n"},
        {"closed.ser",
         {11, 16, false, false, false},
         true,
         ": frame count 0 in the header: 4 frames read from the file size\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        skygen::Sky sky;
        // 21 x 7 gives 147 samples a frame, an odd count in both directions.
        sky.width = 21;
        sky.height = 7;
        sky.frames = 4;
        sky.dark = true;
        sky.darkLevel = 3000;
        sky.noise = 400;
        sky.hotPixels = 6;
        sky.format = c.format;
        sky.trailer = c.trailer;
        const std::string path = dir.file(c.name);
        ASSERT_TRUE(skygen::writeSer(path, sky));
        // The frames as the detector holds them, from the rendered samples, stored and widened
        // by the naive rule.
        const int drop = 16 - c.format.depth;
        std::vector<Frame> held;
        for (int k = 0; k < sky.frames; ++k) {
            Frame f = skygen::renderFrame(sky, k);
            // Both branches clear the low bits and give the same number, since where the bits are
            // stored must not change the result. At depth 12 drop is 4, and 0x1237 becomes 0x1230;
            // at depth 16 nothing is lost.
            for (uint16_t& v : f) v = c.format.bitsAtTop ? v >> drop << drop : (v >> drop) << drop;
            held.push_back(f);
        }
        // The same name in each case, so later runs must replace the dark frame of the one before.
        const std::string output = dir.file("dark.fts");
        const testutil::RunResult r = make({"21", "7", output, path});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(path + ": 4 frames of 21 x 7 averaged\n"), std::string::npos) << r.out;
        if (*c.line) {
            EXPECT_NE(r.out.find(path + c.line), std::string::npos) << r.out;
        } else {
            // Plain recordings must produce no remark on depth or frame count at all.
            EXPECT_EQ(r.out.find(": pixel depth"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find(": frame count"), std::string::npos) << r.out;
        }
        EXPECT_EQ(readDark(output, 21 * 7).samples, runningMean(held));
    }
}

TEST_F(Meteordark_Program, FailuresLeaveNoOutput) {
    Recording good;
    good.frames = randomFrames(1, 15, 8);
    Recording narrow;
    narrow.width = 4;
    narrow.frames = randomFrames(1, 12, 9);
    const std::string goodPath = write("good.ser", good);
    const std::string narrowPath = write("narrow.ser", narrow);
    // Serves as an output path that is a directory, and is also the one entry that may remain
    // after each run.
    const std::string folder = dir.file("folder");
    std::filesystem::create_directory(folder);
    struct Case {
        std::string output;
        std::string recording;
        std::string line;
    } cases[] = {
        {dir.file("missing/dark.fts"), goodPath,
         dir.file("missing/dark.fts") + ": cannot create a file in its folder"},
        {folder, goodPath, folder + ": is a folder"},
        {dir.file("dark.fts"), narrowPath, "no frame read: no dark frame written"},
    };
    // The cases cover an output folder that does not exist, an output that is a folder, and a run
    // whose sole recording is refused. The folder must also stay empty, in case a temporary file
    // was put inside it.
    for (const Case& c : cases) {
        const testutil::RunResult result = make({"5", "3", c.output, c.recording});
        EXPECT_EQ(result.status, 1) << c.output;
        EXPECT_NE(result.out.find(c.line), std::string::npos) << result.out;
        EXPECT_EQ(leftovers(), std::vector<std::string>{"folder"}) << c.output;
        EXPECT_TRUE(std::filesystem::is_empty(folder));
    }
}

TEST_F(Meteordark_Program, AWriteThatFailsMidwayLeavesNoOutput) {
    Recording good;
    good.frames = randomFrames(2, 15, 10);
    const std::string path = write("good.ser", good);
    const std::string output = dir.file("dark.fts");
    // Files may grow to 4000 bytes: the header block fits, the image block does not.
    const testutil::RunResult result =
        testutil::run("/usr/bin/prlimit", {"--fsize=4000", METEORDARK_BIN, "5", "3", output, path});
    // Passing the size limit raises SIGXFSZ, which ends a process by default. Status 1 with a
    // message means the program met the failed write as an error and could still remove its
    // partial file.
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.out.find("image write error\n" + output + ": no dark frame written\n"),
              std::string::npos)
        << result.out;
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Meteordark_Program, WrongCommandLineShowsTheUsage) {
    // A recording without frames is enough, as these runs must end at their arguments.
    const std::string recording = write("a.ser", Recording{});
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"5", "3", dir.file("dark.fts")},
        {"five", "3", dir.file("dark.fts"), recording},
        {"0", "3", dir.file("dark.fts"), recording},
        {"5", "3x", dir.file("dark.fts"), recording},
        {"5", "40000", dir.file("dark.fts"), recording},
    };
    for (const auto& args : cases) {
        const testutil::RunResult result = make(args);
        EXPECT_EQ(result.status, 1);
        // rfind with position 0 matches at the very start or not at all, so nothing may be printed
        // before the usage.
        EXPECT_EQ(result.out.rfind(std::string("usage: ") + METEORDARK_BIN, 0), 0u) << result.out;
        EXPECT_TRUE(leftovers().empty());
    }
}

}  // namespace
