// The night report through the real detector: its pictures and clips for every recording
// format, what its page says about the recordings, and that only a run with meteors leaves
// one (an earlier run's report goes with the meteors it showed).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "report_clip.h"
#include "report_queue.h"
#include "ser_writer.h"
#include "sky_render.h"
#include "testutil.h"

namespace {

using testutil::RunResult;
using testutil::TempDir;

constexpr int W = 640, H = 480;

RunResult detect(const std::string& dir) {
    return testutil::run(METEORDETECT_BIN, {std::to_string(W), std::to_string(H), dir},
                         {"OMP_WAIT_POLICY=passive"});
}

// Twelve frames with two meteors, detected in frames 3 and 4 and in frames 8 and 9.
skygen::Sky twoMeteorSky() {
    skygen::Sky sky;
    sky.frames = 12;
    sky.seed = 5;
    sky.stars = 40;
    sky.hotPixels = 0;
    sky.meteors = {{2, 3, 100, 120.5, 0, 60, 3, 20, 12000},
                   {7, 3, 300, 330.5, 0, 60, 3, 20, 12000}};
    return sky;
}

int framesOfVideo(const std::string& path) {
    cv::VideoCapture clip(path);
    int n = 0;
    for (cv::Mat picture; clip.read(picture);) ++n;
    return n;
}

std::vector<std::string> reportFiles(const std::string& dir) {
    std::vector<std::string> names;
    for (const char* name : {"meteor-0001.png", "meteor-0001.mp4", "meteor-0002.png",
                             "meteor-0002.mp4", "summary.png"})
        if (testutil::exists(dir + "/report/" + name)) names.push_back(name);
    return names;
}

}  // namespace

// Whatever the depth and the mosaic, a still shows a dark sky with bright things on it (an
// unstretched 8-bit frame would be nearly black, one stretched wrongly white), and each clip
// holds the meteor's frames and four on either side within the recording.
TEST(Report_Media, EveryFormatGivesStretchedStillsAndWholeClips) {
    const struct {
        const char* what;
        skygen::Format format;
    } cases[] = {
        {"mono, 8 bits", {0, 8, false, true, false}},
        {"mono, 16 bits", {0, 16, false, true, false}},
        {"RGGB, 8 bits", {8, 8, false, true, false}},
        {"RGGB, 16 bits", {8, 16, false, true, false}},
        {"BGGR, 12 bits at the bottom", {11, 12, false, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("report");
        skygen::Sky sky = twoMeteorSky();
        sky.format = c.format;
        ASSERT_TRUE(skygen::writeSer(dir.file("n.ser"), sky));
        const RunResult r = detect(dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("report"), std::string::npos) << r.err;
        ASSERT_TRUE(testutil::exists(dir.file("report.html")));
        for (const char* still : {"report/meteor-0001.png", "report/meteor-0002.png"}) {
            const cv::Mat picture = cv::imread(dir.file(still), cv::IMREAD_GRAYSCALE);
            ASSERT_FALSE(picture.empty()) << still;
            std::vector<unsigned char> v(picture.begin<unsigned char>(),
                                         picture.end<unsigned char>());
            std::sort(v.begin(), v.end());
            EXPECT_LT(v[v.size() / 2], 60) << still << ": the sky is not dark";
            EXPECT_GT(v[v.size() * 995 / 1000], 150) << still << ": nothing bright on it";
        }
        // Meteor 1: frames 3 and 4, the clip 0 to 8; meteor 2: 8 and 9, the clip 4 to 11.
        EXPECT_EQ(framesOfVideo(dir.file("report/meteor-0001.mp4")), 9);
        EXPECT_EQ(framesOfVideo(dir.file("report/meteor-0002.mp4")), 8);
        EXPECT_FALSE(cv::imread(dir.file("report/summary.png")).empty());
    }
}

// Pictures of an awkward size, each with a bright block at a place of its own, come back from
// the clip's file in their order, of their size and close to what was written, in each format;
// the same pictures make the same bytes.
TEST(Report_Clip, PicturesComeBackInTheirOrderInEveryFormat) {
    const cv::Size size(98, 66);
    std::vector<cv::Mat> pictures;
    for (int i = 0; i < 7; ++i) {
        cv::Mat p(size, CV_8UC3, cv::Scalar(20, 30, 40));
        cv::rectangle(p, cv::Rect(4 + 12 * i, 6 + 5 * i, 10, 10), cv::Scalar(250, 240, 230),
                      cv::FILLED);
        pictures.push_back(p);
    }
    const struct {
        report::ClipFormat format;
        const char* extension;
    } cases[] = {{report::ClipFormat::h264, ".mp4"}, {report::ClipFormat::vp8, ".webm"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        TempDir dir("clip");
        std::vector<std::string> bytes;
        for (const char* stem : {"a", "b"}) {
            report::ClipFile clip;
            ASSERT_TRUE(clip.open(dir.file(stem), size, 5.0, {c.format})) << clip.failure();
            EXPECT_EQ(clip.file(), dir.file(stem) + c.extension);
            for (const cv::Mat& p : pictures) EXPECT_TRUE(clip.write(p)) << clip.failure();
            EXPECT_TRUE(clip.close()) << clip.failure();
            EXPECT_EQ(clip.pictures(), 7);
            bytes.push_back(testutil::readFile(clip.file()));
        }
        EXPECT_TRUE(bytes[0] == bytes[1]) << "the same pictures gave other bytes";
        cv::VideoCapture back(dir.file(std::string("a") + c.extension));
        int n = 0;
        for (cv::Mat p; back.read(p); ++n) {
            ASSERT_LT(n, 7);
            ASSERT_EQ(p.size(), size);
            EXPECT_GT(cv::PSNR(p, pictures[n]), 30.0) << "picture " << n;
            cv::Point brightest;
            cv::Mat grey;
            cv::cvtColor(p, grey, cv::COLOR_BGR2GRAY);
            cv::minMaxLoc(cv::Mat(grey, cv::Rect(0, 0, size.width, size.height)), nullptr, nullptr,
                          nullptr, &brightest);
            EXPECT_TRUE(cv::Rect(4 + 12 * n, 6 + 5 * n, 10, 10).contains(brightest))
                << "picture " << n << " out of its place";
        }
        EXPECT_EQ(n, 7);
    }
}

// A clip that cannot be written says why and answers false from then on: a folder that is not
// there, a picture of another size than the clip's.
TEST(Report_Clip, FailuresAreNamed) {
    TempDir dir("clip");
    report::ClipFile missing;
    EXPECT_FALSE(missing.open(dir.file("none/a"), cv::Size(32, 32), 5.0));
    EXPECT_EQ(missing.failure(), "No such file or directory");
    EXPECT_FALSE(missing.write(cv::Mat(32, 32, CV_8UC3, cv::Scalar::all(0))));
    EXPECT_FALSE(missing.close());

    report::ClipFile clip;
    ASSERT_TRUE(clip.open(dir.file("b"), cv::Size(32, 32), 5.0)) << clip.failure();
    EXPECT_FALSE(clip.write(cv::Mat(32, 34, CV_8UC3, cv::Scalar::all(0))));
    EXPECT_EQ(clip.failure(), "a picture of another size or kind");
    EXPECT_FALSE(clip.write(cv::Mat(32, 32, CV_8UC3, cv::Scalar::all(0))));
    EXPECT_FALSE(clip.close());
}

// Meteors handed to the queue come back in their order, their crops let go, and their stills
// and clips are the same bytes made on the queue's thread as made by the caller.
TEST(Report_Queue, JobsAreMadeInTheirOrderTheSameBesideAsHere) {
    const auto jobsFor = [](const std::string& folder) {
        std::vector<report::MediaJob> jobs;
        for (int i = 0; i < 5; ++i) {
            report::MediaJob job;
            job.index = static_cast<std::size_t>(i);
            job.folder = folder;
            job.meteor.track.number = i + 1;
            job.meteor.track.firstFrame = 4;
            job.meteor.track.lastFrame = 6;
            job.meteor.track.firstAx = 10;
            job.meteor.track.firstAy = 12 + i;
            job.meteor.track.lastAx = 50;
            job.meteor.track.lastAy = 30;
            job.frames.mosaic = SerMosaic::rggb;
            job.frames.crop = cv::Rect(0, 0, 66, 50);
            job.frames.first = 0;
            job.frames.last = 10;
            for (int k = 0; k <= 10; ++k) {
                cv::Mat part(50, 66, CV_16UC1, cv::Scalar(3000 + 100 * i));
                cv::line(part, cv::Point(10, 12 + i), cv::Point(5 * k, 30), cv::Scalar(60000), 2);
                job.frames.parts.push_back(part);
            }
            jobs.push_back(job);
        }
        return jobs;
    };
    TempDir beside("queue"), here("queue");
    report::MediaQueue threaded, inCaller;
    for (report::MediaJob& job : jobsFor(beside.path())) threaded.post(std::move(job), true);
    for (report::MediaJob& job : jobsFor(here.path())) inCaller.post(std::move(job), false);
    const std::vector<report::MediaJob> made = threaded.finish();
    const std::vector<report::MediaJob> madeHere = inCaller.finish();
    ASSERT_EQ(made.size(), 5u);
    ASSERT_EQ(madeHere.size(), 5u);
    for (std::size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE("job " + std::to_string(i));
        EXPECT_EQ(made[i].index, i);
        EXPECT_TRUE(made[i].frames.parts.empty());
        EXPECT_EQ(made[i].meteor.clipFrames, 11);
        const std::string stem = "meteor-000" + std::to_string(i + 1);
        EXPECT_EQ(made[i].meteor.still, stem + ".png");
        EXPECT_EQ(made[i].meteor.clip, stem + ".mp4");
        EXPECT_EQ(madeHere[i].meteor.still, made[i].meteor.still);
        EXPECT_EQ(madeHere[i].meteor.clip, made[i].meteor.clip);
        for (const std::string& name : {made[i].meteor.still, made[i].meteor.clip}) {
            EXPECT_TRUE(testutil::readFile(beside.file(name)) ==
                        testutil::readFile(here.file(name)))
                << name << " differs";
        }
    }
    EXPECT_TRUE(threaded.finish().empty());
}

// A night of two recordings gives the same clips, byte for byte, with one worker and with
// several, and on one core, where they are made on the frame path, as on many, where they are
// made beside it. The encoder once read parts of its buffers it never wrote, so that the clips
// of the second recording followed what the heap held after the first; MALLOC_PERTURB_ fills
// every block the many-worker run is given, as another worker count's heap would.
TEST(Report_Media, ClipsAreTheSameForOneAndSeveralWorkers) {
    const auto clipsWith = [](const std::vector<std::string>& env, bool oneCore) {
        TempDir dir("report");
        skygen::Sky later = twoMeteorSky();
        later.seed = 8;
        EXPECT_TRUE(skygen::writeSer(dir.file("a.ser"), twoMeteorSky()));
        EXPECT_TRUE(skygen::writeSer(dir.file("b.ser"), later));
        const RunResult r = oneCore ? testutil::run("/usr/bin/taskset",
                                                    {"-c", "0", METEORDETECT_BIN, dir.path()}, env)
                                    : testutil::run(METEORDETECT_BIN, {dir.path()}, env);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> clips;
        for (const char* name :
             {"meteor-0001.mp4", "meteor-0002.mp4", "meteor-0003.mp4", "meteor-0004.mp4"})
            clips.push_back(testutil::readFile(dir.file(std::string("report/") + name)));
        return clips;
    };
    const std::vector<std::string> one = clipsWith({"OMP_NUM_THREADS=1"}, false);
    const struct {
        const char* what;
        std::vector<std::string> clips;
    } others[] = {
        {"several workers", clipsWith({"OMP_NUM_THREADS=5", "MALLOC_PERTURB_=165"}, false)},
        {"one core", clipsWith({}, true)},
    };
    for (const auto& other : others) {
        ASSERT_EQ(one.size(), other.clips.size());
        for (size_t i = 0; i < one.size(); ++i) {
            SCOPED_TRACE(std::string(other.what) + ", meteor " + std::to_string(i + 1));
            EXPECT_FALSE(one[i].empty());
            EXPECT_TRUE(one[i] == other.clips[i]) << "the clips differ";
        }
    }
}

// The page names every recording, the one skipped with the console's reason, and shows each
// meteor's figures as meteors.csv has them.
TEST(Report_Page, NamesSkippedRecordingsAndShowsTheTablesFigures) {
    TempDir dir("report");
    ASSERT_TRUE(skygen::writeSer(dir.file("a.ser"), twoMeteorSky()));
    skygen::Sky small = twoMeteorSky();
    small.width = 320;
    small.height = 240;
    small.meteors.clear();
    ASSERT_TRUE(skygen::writeSer(dir.file("b.ser"), small));
    ASSERT_EQ(detect(dir.path()).status, 0);
    const std::string page = testutil::readFile(dir.file("report.html"));
    EXPECT_NE(page.find(dir.file("a.ser")), std::string::npos);
    EXPECT_NE(page.find("skipped: image size 320 x 240 differs from 640 x 480: recording skipped"),
              std::string::npos);
    EXPECT_NE(page.find("1 examined, 1 skipped"), std::string::npos);
    // Length, direction and speed of each row (columns 15 to 17) appear as the table writes them.
    const std::string table = testutil::readFile(dir.file("meteors.csv"));
    size_t rows = 0;
    for (size_t at = table.find('\n') + 1; at < table.size(); at = table.find('\n', at) + 1) {
        std::vector<std::string> cells;
        std::string line = table.substr(at, table.find('\n', at) - at);
        for (size_t from = 0, comma; (comma = line.find(',', from)) != std::string::npos;
             from = comma + 1)
            cells.push_back(line.substr(from, comma - from));
        ASSERT_EQ(cells.size(), 17u) << line;
        for (size_t i : {14, 15, 16})
            EXPECT_NE(page.find("<td>" + cells[i] + "</td>"), std::string::npos) << cells[i];
        ++rows;
    }
    EXPECT_EQ(rows, 2u);
}

// A run that fails after it has made its pictures puts the earlier report back whole: the page
// and every picture and clip it shows, as they were.
TEST(Report_Page, AFailedRunLeavesTheEarlierReportAsItWas) {
    TempDir dir("report");
    ASSERT_TRUE(skygen::writeSer(dir.file("n.ser"), twoMeteorSky()));
    ASSERT_EQ(detect(dir.path()).status, 0);
    std::map<std::string, std::string> earlier;
    for (const std::string& name : reportFiles(dir.path()))
        earlier[name] = testutil::readFile(dir.file("report/" + name));
    earlier["report.html"] = testutil::readFile(dir.file("report.html"));
    ASSERT_EQ(earlier.size(), 6u);

    skygen::Sky other = twoMeteorSky();
    other.seed = 9;
    other.meteors.pop_back();
    ASSERT_TRUE(skygen::writeSer(dir.file("n.ser"), other));
    ASSERT_EQ(unlink(dir.file("meteors.csv").c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", dir.file("meteors.csv").c_str()), 0);
    EXPECT_EQ(detect(dir.path()).status, 1);
    std::map<std::string, std::string> after;
    for (const std::string& name : reportFiles(dir.path()))
        after[name] = testutil::readFile(dir.file("report/" + name));
    after["report.html"] = testutil::readFile(dir.file("report.html"));
    EXPECT_TRUE(after == earlier) << "the failed run's pictures stayed";
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("report")))
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
}

// A run with fewer meteors takes the pictures of the others away, one without meteors the whole
// report; files in report/ that the report did not make stay, and with them the folder.
TEST(Report_Page, OnlyTheLastRunsMeteorsAreShown) {
    TempDir dir("report");
    skygen::Sky sky = twoMeteorSky();
    ASSERT_TRUE(skygen::writeSer(dir.file("n.ser"), sky));
    ASSERT_EQ(detect(dir.path()).status, 0);
    EXPECT_EQ(reportFiles(dir.path()).size(), 5u);

    sky.meteors.pop_back();
    ASSERT_TRUE(skygen::writeSer(dir.file("n.ser"), sky));
    ASSERT_EQ(detect(dir.path()).status, 0);
    EXPECT_EQ(reportFiles(dir.path()),
              (std::vector<std::string>{"meteor-0001.png", "meteor-0001.mp4", "summary.png"}));

    testutil::writeFile(dir.file("report/notes.txt"), "mine");
    sky.meteors.clear();
    ASSERT_TRUE(skygen::writeSer(dir.file("n.ser"), sky));
    ASSERT_EQ(detect(dir.path()).status, 0);
    EXPECT_FALSE(testutil::exists(dir.file("report.html")));
    EXPECT_TRUE(reportFiles(dir.path()).empty());
    EXPECT_EQ(testutil::readFile(dir.file("report/notes.txt")), "mine");

    testutil::run("/bin/rm", {dir.file("report/notes.txt")});
    ASSERT_TRUE(skygen::writeSer(dir.file("n.ser"), twoMeteorSky()));
    ASSERT_EQ(detect(dir.path()).status, 0);
    sky.meteors.clear();
    ASSERT_TRUE(skygen::writeSer(dir.file("n.ser"), sky));
    ASSERT_EQ(detect(dir.path()).status, 0);
    EXPECT_FALSE(testutil::exists(dir.file("report")));
}

// Where report/ cannot be made (a file of that name is there), the run says so once, writes no
// page that would show nothing, keeps every other output and ends with status 1.
TEST(Report_Page, AFolderThatCannotBeMadeIsNamedOnce) {
    TempDir dir("report");
    ASSERT_TRUE(skygen::writeSer(dir.file("a.ser"), twoMeteorSky()));
    ASSERT_TRUE(skygen::writeSer(dir.file("b.ser"), twoMeteorSky()));
    testutil::writeFile(dir.file("report"), "not a folder");
    const RunResult r = detect(dir.path());
    EXPECT_EQ(r.status, 1);
    const std::string line = dir.file("report") + ": Not a directory\n";
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(line), r.err.rfind(line)) << r.err;
    EXPECT_FALSE(testutil::exists(dir.file("report.html")));
    EXPECT_EQ(testutil::readFile(dir.file("report")), "not a folder");
    EXPECT_NE(testutil::readFile(dir.file("meteors.csv")).find("0004,"), std::string::npos);
    EXPECT_FALSE(cv::imread(dir.file("detect.png")).empty());
}
