// The frame-by-frame decisions of the detector, driven through the SER reader on small
// recordings whose differences are laid out sample by sample.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "main.h"
#include "ser_writer.h"
#include "testutil.h"

namespace {

using Frame = std::vector<uint16_t>;

// Raw 65535 stays far above the difference threshold after the colour balance halves it.
constexpr uint16_t kBright = 65535;

struct Sample {
    int x, y;
    uint16_t value;
};

Frame frameWith(int width, int height, const std::vector<Sample>& samples) {
    Frame frame(static_cast<size_t>(width) * height, 0);
    for (const Sample& s : samples) frame[static_cast<size_t>(s.y) * width + s.x] = s.value;
    return frame;
}

std::vector<Sample> rowRun(int x0, int y, int count, uint16_t value = kBright) {
    std::vector<Sample> run;
    for (int i = 0; i < count; ++i) run.push_back({x0 + i, y, value});
    return run;
}

std::vector<Sample> block(int x0, int y0, int side, uint16_t value = kBright) {
    std::vector<Sample> square;
    for (int y = y0; y < y0 + side; ++y)
        for (int x = x0; x < x0 + side; ++x) square.push_back({x, y, value});
    return square;
}

// Sets up the run context for one frame size and reads recordings through readSer.
class Main_Pipeline : public ::testing::Test {
  protected:
    void start(int width, int height) {
        frameWidth = width;
        frameHeight = height;
        ASSERT_TRUE(allocateFrameBuffers());
        mc = fc = 0;
        DarkImage = nullptr;
        mask_r.release();
        mask_d.release();
        fpLog = std::tmpfile();
        ASSERT_NE(fpLog, nullptr);
    }

    void TearDown() override {
        if (fpLog) fclose(fpLog);
        fpLog = nullptr;
        mask_r.release();
        mask_d.release();
        releaseFrameBuffers();
    }

    // Writes the frames as one recording and reads it; returns what the reader printed.
    std::string read(const std::vector<Frame>& frames, const std::string& name = "r.ser",
                     float threshold = 0.002f) {
        const SerHeader header =
            serHeaderOf(frameWidth, frameHeight, 16, static_cast<int>(frames.size()));
        std::vector<int64_t> stamps(frames.size(), 638280000000000000);
        std::string path = dir.file(name);
        EXPECT_TRUE(writeSerFile(path, header, frames, stamps));
        testing::internal::CaptureStdout();
        readSer(path.data(), threshold, 2.0f);
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    // A recording of `count` frames: frame k holds the samples given for it, others are black.
    std::vector<Frame> recording(int count,
                                 const std::vector<std::pair<int, std::vector<Sample>>>& lit) {
        std::vector<Frame> frames(count, Frame(static_cast<size_t>(frameWidth) * frameHeight, 0));
        for (const auto& [k, samples] : lit)
            frames[k] = frameWith(frameWidth, frameHeight, samples);
        return frames;
    }

    testutil::TempDir dir{"pipeline"};
};

TEST_F(Main_Pipeline, RateWindowEdgesOfAMegapixelFrame) {
    // 1024 x 1024 at 0.002 %: from 21 to 314 counted samples pass.
    const struct {
        int count;
        bool detected;
    } cases[] = {{20, false}, {21, true}, {314, true}, {315, false}};
    for (const auto& c : cases) {
        start(1024, 1024);
        read(recording(2, {{1, rowRun(100, 500, c.count)}}));
        EXPECT_EQ(fc, c.detected ? 1 : 0) << c.count << " counted samples";
        TearDown();
    }
}

TEST_F(Main_Pipeline, ShapeTestWantsAThinStreak) {
    std::vector<Sample> diagonal;  // both spreads about 14.4, above 10.24
    for (int i = 0; i < 50; ++i) {
        diagonal.push_back({300 + i, 300 + i, kBright});
        diagonal.push_back({301 + i, 300 + i, kBright});
    }
    std::vector<Sample> blob;  // the outline of a 42 x 42 square spreads about 16.7 both ways
    for (int x = 0; x < 42; ++x)
        blob.push_back({200 + x, 200, kBright}), blob.push_back({200 + x, 241, kBright});
    for (int y = 1; y < 41; ++y)
        blob.push_back({200, 200 + y, kBright}), blob.push_back({241, 200 + y, kBright});
    const struct {
        const char* name;
        std::vector<Sample> samples;
        bool detected;
    } cases[] = {
        {"horizontal streak", rowRun(100, 400, 200), true},
        {"vertical streak",
         [] {
             std::vector<Sample> s;
             for (int y = 0; y < 120; ++y)
                 s.push_back({600, 100 + y, kBright}), s.push_back({601, 100 + y, kBright});
             return s;
         }(),
         true},
        {"filled blob beyond the rate window", block(500, 500, 20), false},
        {"hollow square", blob, false},
        {"wide diagonal", diagonal, false},
    };
    for (const auto& c : cases) {
        start(1024, 1024);
        read(recording(2, {{1, c.samples}}));
        EXPECT_EQ(fc, c.detected ? 1 : 0) << c.name;
        TearDown();
    }
}

TEST_F(Main_Pipeline, DifferenceThresholdIsStrict) {
    // On an odd row the sample at an odd column keeps its value and the one at an even column is
    // halved, so these raw values give differences of exactly `level` everywhere.
    for (int level : {1408, 1409}) {
        start(640, 480);
        std::vector<Sample> run;
        for (int x = 100; x < 120; ++x)
            run.push_back({x, 201, static_cast<uint16_t>(x % 2 ? level : 2 * level)});
        read(recording(2, {{1, run}}));
        EXPECT_EQ(fc, level == 1409 ? 1 : 0) << "difference " << level;
        TearDown();
    }
}

TEST_F(Main_Pipeline, IsolatedSamplesCountOnlyOnTheBorder) {
    std::vector<Sample> interior, border;
    for (int i = 0; i < 20; ++i) {
        interior.push_back({20 + 10 * i, 100, kBright});
        border.push_back({20 + 10 * i, 0, kBright});
    }
    start(640, 480);
    read(recording(2, {{1, interior}}));
    EXPECT_EQ(fc, 0) << "isolated interior samples are noise";
    TearDown();
    start(640, 480);
    read(recording(2, {{1, border}}));
    EXPECT_EQ(fc, 1) << "isolated samples in the first row stay";
}

TEST_F(Main_Pipeline, FirstFrameIsNeverCompared) {
    start(640, 480);
    const std::string out = read(recording(1, {{0, rowRun(100, 100, 40)}}));
    EXPECT_EQ(fc, 0);
    EXPECT_EQ(out, dir.file("r.ser") + "\n");
}

TEST_F(Main_Pipeline, ConsecutiveDetectionsFormOneMeteor) {
    start(640, 480);
    // A streak moving along a row: frames 5, 6 and 7 brighten new samples, then 10 and 12.
    auto lit = [](int k) { return rowRun(10 + 40 * k, 240, 30); };
    const std::string out =
        read(recording(14, {{5, lit(5)}, {6, lit(6)}, {7, lit(7)}, {10, lit(10)}, {12, lit(12)}}));
    EXPECT_EQ(fc, 5);
    EXPECT_EQ(mc, 3);
    EXPECT_EQ(out, dir.file("r.ser") +
                       "\nMeteor No. 1, frame No. 5\nMeteor No. 2, frame No. 10\n"
                       "Meteor No. 3, frame No. 12\n");
}

TEST_F(Main_Pipeline, ANewRecordingStartsANewMeteor) {
    start(640, 480);
    read(recording(3, {{2, rowRun(10, 240, 30)}}), "a.ser");
    const std::string out = read(recording(3, {{1, rowRun(100, 240, 30)}}), "b.ser");
    EXPECT_EQ(fc, 2);
    EXPECT_EQ(mc, 2);
    EXPECT_EQ(out, dir.file("b.ser") + "\nMeteor No. 2, frame No. 1\n");
}

TEST_F(Main_Pipeline, DetectMaskHidesBrightening) {
    start(640, 480);
    mask_d = cv::Mat::zeros(480, 640, CV_8UC1);
    mask_d(cv::Rect(0, 200, 640, 80)).setTo(255);
    read(recording(2, {{1, rowRun(100, 240, 30)}}));
    EXPECT_EQ(fc, 0);
    mask_d.release();
    read(recording(2, {{1, rowRun(100, 240, 30)}}));
    EXPECT_EQ(fc, 1);
}

TEST_F(Main_Pipeline, StackHoldsEveryCountedSample) {
    start(640, 480);
    read(recording(3, {{1, rowRun(10, 100, 30)}, {2, rowRun(300, 300, 30)}}));
    ASSERT_EQ(fc, 2);
    int white = 0;
    for (int i = 0; i < 640 * 480; ++i) {
        ASSERT_TRUE(StkImage[i] == 0 || StkImage[i] == 65535);
        white += StkImage[i] == 65535;
    }
    EXPECT_EQ(white, 60);
    EXPECT_EQ(StkImage[100 * 640 + 10], 65535);
    EXPECT_EQ(StkImage[300 * 640 + 329], 65535);
}

TEST_F(Main_Pipeline, IdenticalFramesAndNegativeThresholdDetectNothing) {
    start(640, 480);
    const std::vector<Frame> frames(3, frameWith(640, 480, block(100, 100, 20)));
    read(frames, "same.ser", 0.002f);
    EXPECT_EQ(fc, 0);
    read(frames, "same.ser", -1.0f);  // a rate of 0 passes, but nothing can be measured
    EXPECT_EQ(fc, 0);
}

}  // namespace
