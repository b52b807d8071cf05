// The videos of a run encoded off the frame path: a meteor of many detected frames in a row
// (more than the queues and the composite pool hold) through the real program.
#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "ser_writer.h"
#include "testutil.h"

namespace {

using Frame = std::vector<uint16_t>;

// Awkward sizes: the halved video is 322 x 121.
constexpr int W = 322, H = 242;
constexpr int kFrames = 15;
constexpr int kStreakRow = 161;  // clear of the captions in both videos

// Frame k lights a short streak further right than the one before; the first frame is dark.
int streakStart(int k) { return 8 + 19 * k; }

Frame frameOf(int k) {
    Frame f(static_cast<size_t>(W) * H, 0);
    if (k == 0) return f;
    for (int x = streakStart(k); x < streakStart(k) + 12; ++x)
        f[static_cast<size_t>(kStreakRow) * W + x] = 65535;
    return f;
}

void writeNight(const testutil::TempDir& dir) {
    std::vector<Frame> frames;
    std::vector<int64_t> stamps;
    for (int k = 0; k < kFrames; ++k) {
        frames.push_back(frameOf(k));
        stamps.push_back(638280000000000000 + static_cast<int64_t>(k) * 400000);
    }
    ASSERT_TRUE(writeSerFile(dir.file("m.ser"), serHeaderOf(W, H, 16, kFrames), frames, stamps));
}

struct Outputs {
    int status;
    std::string console, log, summary, full, half, reportSummary;
};

Outputs runWith(const testutil::TempDir& dir, int workers) {
    const testutil::RunResult r =
        testutil::run(METEORDETECT_BIN, {std::to_string(W), std::to_string(H), dir.path()},
                      {"OMP_NUM_THREADS=" + std::to_string(workers)});
    return {r.status,
            r.out + r.err,
            testutil::readFile(dir.file("detect.csv")),
            testutil::readFile(dir.file("detect.png")),
            testutil::readFile(dir.file("detect2.mp4")),
            testutil::readFile(dir.file("detect.mp4")),
            testutil::readFile(dir.file("report/summary.png"))};
}

// The column where the difference half of each decoded picture is brightest on the streak's
// row: the pictures' order shows in it.
std::vector<int> brightestColumns(const std::string& path, int halfWidth, int row) {
    cv::VideoCapture video(path);
    std::vector<int> columns;
    cv::Mat picture;
    while (video.read(picture)) {
        int best = 0, bestValue = -1;
        for (int x = 0; x < halfWidth; ++x) {
            const cv::Vec3b p = picture.at<cv::Vec3b>(row, x);
            const int value = p[1] + p[2];
            if (value > bestValue) best = x, bestValue = value;
        }
        columns.push_back(best);
    }
    return columns;
}

}  // namespace

TEST(Main_DetectionVideos, EveryPictureInOrderAndTheSameForEveryWorkerCount) {
    testutil::TempDir dir("videos");
    writeNight(dir);
    const Outputs one = runWith(dir, 1);
    ASSERT_EQ(one.status, 0);
    ASSERT_FALSE(one.reportSummary.empty());
    EXPECT_NE(one.console.find("Meteor No. 1, frame No. 1\n1 meteos detected.\n"),
              std::string::npos)
        << one.console;

    // One picture per detected frame in each video, each showing its own streak.
    for (const auto& [video, halfWidth, row] : {std::tuple{"detect2.mp4", W, kStreakRow},
                                                std::tuple{"detect.mp4", W / 2, kStreakRow / 2}}) {
        SCOPED_TRACE(video);
        const std::vector<int> columns = brightestColumns(dir.file(video), halfWidth, row);
        ASSERT_EQ(columns.size(), static_cast<size_t>(kFrames - 1));
        for (int k = 1; k < kFrames; ++k) {
            const double scale = static_cast<double>(halfWidth) / W;
            EXPECT_NEAR(columns[k - 1], (streakStart(k) + 6) * scale, 8 * scale + 1) << k;
        }
    }

    for (int workers : {2, 3, 16}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        const Outputs many = runWith(dir, workers);
        EXPECT_EQ(many.status, 0);
        EXPECT_EQ(many.console, one.console);
        EXPECT_EQ(many.log, one.log);
        EXPECT_TRUE(many.summary == one.summary);
        EXPECT_TRUE(many.full == one.full) << "detect2.mp4";
        EXPECT_TRUE(many.half == one.half) << "detect.mp4";
        EXPECT_TRUE(many.reportSummary == one.reportSummary) << "report/summary.png";
    }
}
