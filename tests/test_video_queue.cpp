// The asynchronous videos: real MPEG-4 files written by the queues, compared byte for byte with
// the same pictures written synchronously by cv::VideoWriter and read back with
// cv::VideoCapture.
#include <gtest/gtest.h>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "testutil.h"
#include "video_check.h"
#include "video_queue.h"

namespace {

const int kFourcc = cv::VideoWriter::fourcc('m', 'p', '4', 'v');
constexpr double kFps = 2.0;

// Picture i: a dim gradient with a bright block whose place tells i, so that a decoded picture
// shows which one it was.
void drawPicture(cv::Mat& picture, int i) {
    for (int y = 0; y < picture.rows; ++y)
        for (int x = 0; x < picture.cols; ++x)
            picture.at<cv::Vec3b>(y, x) =
                cv::Vec3b(static_cast<uchar>(x % 40), static_cast<uchar>(y % 50),
                          static_cast<uchar>((x + y + i) % 30));
    cv::rectangle(picture, cv::Rect(10 + 16 * i, 20 + 6 * i, 14, 14), cv::Scalar(255, 255, 255),
                  cv::FILLED);
}

cv::Mat pictureOf(cv::Size size, int i) {
    cv::Mat picture(size, CV_8UC3);
    drawPicture(picture, i);
    return picture;
}

void writeSynchronously(const std::string& path, cv::Size size, int count, double shrink) {
    cv::VideoWriter writer(path, kFourcc, kFps,
                           shrink == 1.0 ? size
                                         : cv::Size(static_cast<int>(size.width * shrink),
                                                    static_cast<int>(size.height * shrink)),
                           true);
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < count; ++i) {
        cv::Mat picture = pictureOf(size, i);
        if (shrink != 1.0)
            cv::resize(picture, picture, cv::Size(), shrink, shrink, cv::INTER_LINEAR);
        writer.write(picture);
    }
}

// Where the bright block of each decoded picture lies.
std::vector<cv::Point> blocksOf(const std::string& path) {
    cv::VideoCapture video(path);
    std::vector<cv::Point> blocks;
    if (!video.isOpened()) return blocks;
    cv::Mat frame, grey;
    while (video.read(frame)) {
        cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
        cv::Point brightest;
        cv::minMaxLoc(grey > 200, nullptr, nullptr, nullptr, &brightest);
        blocks.push_back(brightest);
    }
    return blocks;
}

cv::Size videoSize(cv::Size size, double shrink) {
    return cv::Size(static_cast<int>(size.width * shrink), static_cast<int>(size.height * shrink));
}

struct Case {
    cv::Size size;
    double shrink;
    int pictures;
    int poolBuffers;
};

// Awkward sizes: a shrunk side of odd length, pools smaller than the queue and one buffer only,
// more pictures than the queue holds.
const Case kCases[] = {
    {{322, 242}, 1.0, 13, 3},
    {{322, 242}, 0.5, 13, 1},
    {{640, 360}, 0.5, 9, video::VideoQueue::kDepth},
    {{98, 66}, 1.0, 2, 6},
};

// The pictures of one pool handed to a video; each buffer is filled only once the pool gives it
// back, so a buffer given back too early shows as a picture that differs.
void writeQueued(const std::string& path, const Case& c, int* allocated) {
    video::PicturePool pool(c.size, CV_8UC3, c.poolBuffers);
    cv::VideoWriter writer(path, kFourcc, kFps, videoSize(c.size, c.shrink), true);
    video::VideoQueue queue;
    ASSERT_TRUE(queue.start(writer, c.shrink));
    for (int i = 0; i < c.pictures; ++i) {
        std::shared_ptr<cv::Mat> buffer = pool.take();
        drawPicture(*buffer, i);
        queue.write(std::move(buffer));
    }
    EXPECT_TRUE(queue.finish());
    EXPECT_EQ(queue.failure(), "");
    *allocated = pool.allocated();
}

}  // namespace

TEST(Main_VideoQueue, WritesTheSameVideoAsSynchronousWriting) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.size << " shrink " << c.shrink << ", " << c.pictures
                                        << " pictures, " << c.poolBuffers << " buffers");
        testutil::TempDir dir("vq");
        int allocated = 0;
        writeQueued(dir.file("queued.mp4"), c, &allocated);
        writeSynchronously(dir.file("direct.mp4"), c.size, c.pictures, c.shrink);
        EXPECT_LE(allocated, c.poolBuffers);
        const std::vector<uint8_t> queued = testutil::readBytes(dir.file("queued.mp4"));
        ASSERT_GT(queued.size(), 0u);
        EXPECT_TRUE(queued == testutil::readBytes(dir.file("direct.mp4")));

        // In order: each decoded picture shows its own block, each one further than the last.
        const std::vector<cv::Point> blocks = blocksOf(dir.file("queued.mp4"));
        ASSERT_EQ(blocks.size(), static_cast<size_t>(c.pictures));
        for (size_t i = 1; i < blocks.size(); ++i) EXPECT_GT(blocks[i].x, blocks[i - 1].x);
    }
}

// The composite of a detection goes to both videos, the second one shrinking it: both equal
// their synchronous forms, and the pool never needs more buffers than it was given.
TEST(Main_VideoQueue, OnePictureHandedToTwoVideos) {
    testutil::TempDir dir("vq2");
    const cv::Size size(400, 202);
    const int pictures = 11;
    video::PicturePool pool(size, CV_8UC3, 2);
    {
        cv::VideoWriter fullVideo(dir.file("full.mp4"), kFourcc, kFps, size, true);
        cv::VideoWriter halfVideo(dir.file("half.mp4"), kFourcc, kFps, videoSize(size, 0.5), true);
        // Declared after their videos, so that leaving the scope finishes them first.
        video::VideoQueue full, half;
        ASSERT_TRUE(full.start(fullVideo));
        ASSERT_TRUE(half.start(halfVideo, 0.5));
        for (int i = 0; i < pictures; ++i) {
            std::shared_ptr<cv::Mat> buffer = pool.take();
            drawPicture(*buffer, i);
            const video::Picture picture = std::move(buffer);
            full.write(picture);
            half.write(picture);
        }
        // Left without finish(): leaving the scope drains both queues.
    }
    EXPECT_EQ(pool.allocated(), 2);
    EXPECT_TRUE(pool.available());
    writeSynchronously(dir.file("full_direct.mp4"), size, pictures, 1.0);
    writeSynchronously(dir.file("half_direct.mp4"), size, pictures, 0.5);
    EXPECT_TRUE(testutil::readBytes(dir.file("full.mp4")) ==
                testutil::readBytes(dir.file("full_direct.mp4")));
    EXPECT_TRUE(testutil::readBytes(dir.file("half.mp4")) ==
                testutil::readBytes(dir.file("half_direct.mp4")));
    EXPECT_EQ(blocksOf(dir.file("full.mp4")).size(), static_cast<size_t>(pictures));
}

// A picture the encoder refuses (16-bit samples) makes the video fail: the error is caught on
// the queue's thread and kept, the pictures before it stay in a closed, readable video, and
// handing over more pictures than the queue holds never waits for a thread that stopped.
TEST(Main_VideoQueue, AFailingVideoKeepsWhatItWroteAndNeverBlocks) {
    testutil::TempDir dir("vqf");
    const cv::Size size(160, 120);
    cv::VideoWriter writer(dir.file("f.mp4"), kFourcc, kFps, size, true);
    video::VideoQueue queue;
    ASSERT_TRUE(queue.start(writer));
    for (int i = 0; i < 3; ++i) queue.write(std::make_shared<const cv::Mat>(pictureOf(size, i)));
    queue.write(std::make_shared<const cv::Mat>(size, CV_16UC3, cv::Scalar(1000, 2000, 3000)));
    for (int i = 3; i < 3 + 3 * video::VideoQueue::kDepth; ++i)
        queue.write(std::make_shared<const cv::Mat>(pictureOf(size, i)));
    EXPECT_FALSE(queue.finish());
    EXPECT_NE(queue.failure(), "");
    EXPECT_EQ(queue.failure().find('\n'), std::string::npos) << queue.failure();
    EXPECT_FALSE(queue.finish()) << "finishing twice keeps the verdict";
    writer.release();
    EXPECT_EQ(blocksOf(dir.file("f.mp4")).size(), 3u);
}

// Pictures dropped by a failed video go back to their pool, so the frame path never waits for
// a buffer that will not come back.
TEST(Main_VideoQueue, DroppedPicturesGiveTheirBuffersBack) {
    testutil::TempDir dir("vqd");
    const cv::Size size(160, 120);
    video::PicturePool pool(size, CV_8UC3, 2);
    cv::VideoWriter writer(dir.file("d.mp4"), kFourcc, kFps, size, true);
    video::VideoQueue queue;
    ASSERT_TRUE(queue.start(writer));
    queue.write(std::make_shared<const cv::Mat>(size, CV_16UC3));
    for (int i = 0; i < 10; ++i) {
        std::shared_ptr<cv::Mat> buffer = pool.take();
        drawPicture(*buffer, i);
        queue.write(std::move(buffer));
    }
    EXPECT_FALSE(queue.finish());
    EXPECT_TRUE(pool.available());
}

// A video that could not be opened gets no thread and drops what it is given at once.
TEST(Main_VideoQueue, AVideoThatCannotBeOpenedTakesNothing) {
    testutil::TempDir dir("vqo");
    // The library tries its other back-ends too and reports each refusal; the refusal is the case.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    cv::VideoWriter writer(dir.file("missing/folder/v.mp4"), kFourcc, kFps, cv::Size(64, 48), true);
    video::VideoQueue queue;
    EXPECT_FALSE(queue.start(writer));
    EXPECT_FALSE(queue.isRunning());
    for (int i = 0; i < 3 * video::VideoQueue::kDepth; ++i)
        queue.write(std::make_shared<const cv::Mat>(pictureOf(cv::Size(64, 48), i)));
    EXPECT_FALSE(queue.busy());
    EXPECT_TRUE(queue.finish());
    EXPECT_FALSE(testutil::exists(dir.file("missing/folder/v.mp4")));
}

// A picture may outlive the pool it came from (a queue finished after the pool went).
TEST(Main_VideoQueue, APictureOutlivesItsPool) {
    std::shared_ptr<cv::Mat> kept;
    {
        video::PicturePool pool(cv::Size(8, 6), CV_8UC3, 1);
        kept = pool.take();
        kept->setTo(cv::Scalar(1, 2, 3));
    }
    EXPECT_EQ(kept->at<cv::Vec3b>(5, 7), cv::Vec3b(1, 2, 3));
    kept.reset();
}

TEST(Main_VideoQueue, FrameWorkersLeaveACorePerEncodingVideoUpToAQuarter) {
    struct Row {
        int preferred, cores, encoding, expected;
    };
    const Row rows[] = {
        {15, 15, 0, 15}, {15, 15, 1, 14}, {15, 15, 2, 13}, {4, 15, 2, 4}, {13, 15, 2, 13},
        {14, 15, 2, 13}, {8, 8, 2, 6},    {4, 4, 1, 3},    {4, 4, 2, 3},  {3, 3, 2, 2},
        {2, 2, 1, 1},    {2, 2, 2, 1},    {1, 1, 2, 1},    {8, 4, 0, 4},  {15, 15, -1, 15},
    };
    for (const Row& r : rows)
        EXPECT_EQ(video::frameWorkers(r.preferred, r.cores, r.encoding), r.expected)
            << r.preferred << " preferred, " << r.cores << " cores, " << r.encoding << " encoding";
}

TEST(Main_VideoQueue, EncodersKeepCoresOfTheirOwnOnMoreThanTwo) {
    const int expected[][2] = {{1, 0}, {2, 0}, {3, 1},  {4, 1}, {5, 1},
                               {7, 1}, {8, 2}, {15, 2}, {64, 2}};
    for (const auto& [cores, kept] : expected)
        EXPECT_EQ(video::encoderCores(cores), kept) << cores << " cores";
}

TEST(Main_VideoReadBack, CountsTheIndexsPicturesAndDecodesTheLastFromItsKeyPicture) {
    testutil::TempDir dir("readback");
    // One picture, and more pictures than the writer puts between key pictures.
    for (int count : {1, 13, 30}) {
        const std::string path = dir.file("v" + std::to_string(count) + ".mp4");
        writeSynchronously(path, cv::Size(64, 48), count, 1.0);
        const video::ReadBack back = video::readBack(path.c_str());
        EXPECT_TRUE(back.opens) << count;
        EXPECT_EQ(back.pictures, count);
        EXPECT_TRUE(back.lastDecodes) << count;
    }
    // Cut before its index (as a full disk leaves it), not a video, no file: none opens.
    const std::string whole = testutil::readFile(dir.file("v30.mp4"));
    testutil::writeFile(dir.file("cut.mp4"), whole.substr(0, whole.size() / 2));
    testutil::writeFile(dir.file("text.mp4"), "not a video\n");
    for (const char* name : {"cut.mp4", "text.mp4", "absent.mp4"}) {
        const video::ReadBack back = video::readBack(dir.file(name).c_str());
        EXPECT_FALSE(back.opens) << name;
        EXPECT_FALSE(back.lastDecodes) << name;
    }
}
