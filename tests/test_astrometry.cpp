// Sky positions of a run with astrometry: generated star fields of the real sky, whose camera
// is known, calibrated by the run from their own stars; the meteors' sky positions against the
// camera's truth, their showers, a recording without stars, and a machine without the solver.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "astrometry_catalogue.h"
#include "astrometry_lens.h"
#include "astrometry_solver.h"
#include "ser_writer.h"
#include "sky_stars.h"
#include "testutil.h"

namespace {

using testutil::RunResult;
using testutil::TempDir;

using Row = std::vector<std::string>;

// The table's header names and rows, split at commas (no field holds one).
std::vector<Row> tableOf(const std::string& text) {
    std::vector<Row> rows;
    Row row(1);
    for (char c : text) {
        if (c == '\n') {
            rows.push_back(row);
            row.assign(1, "");
        } else if (c == ',') {
            row.emplace_back();
        } else if (c != '"') {
            row.back() += c;
        }
    }
    return rows;
}

size_t columnOf(const Row& header, const std::string& title) {
    for (size_t i = 0; i < header.size(); ++i)
        if (header[i] == title) return i;
    ADD_FAILURE() << "no column " << title;
    return 0;
}

double number(const std::string& field) { return std::strtod(field.c_str(), nullptr); }

// The detector with sky positions (and a site in London), `env` added to its environment and
// `options` in front.
RunResult detectWithSky(const std::string& dir, int width, int height, bool site = false,
                        const std::vector<std::string>& env = {},
                        const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = options;
    args.push_back("--astrometry");
    if (site) args.insert(args.end(), {"--site", "51.5,-0.1"});
    args.insert(args.end(), {std::to_string(width), std::to_string(height), dir});
    return testutil::run(METEORDETECT_BIN, args, env);
}

const Catalogue& catalogue() {
    static Catalogue c;
    static bool read = false;
    if (!read) {
        std::string error;
        read = loadCatalogue(astrometryIndexDir(), &c, &error);
    }
    return c;
}

bool solverThere() {
    const std::string missing = solverMissing();
    if (!missing.empty()) printf("skipped: %s\n", missing.c_str());
    return missing.empty();
}

// A point `degrees` further from `at` along a direction: away from `from` (or square to it).
sky::Vec3 moved(const sky::Vec3& at, const sky::Vec3& from, double degrees, bool across) {
    const sky::Vec3 toward = sky::plus(from, sky::scaled(at, -sky::dot(from, at)));
    sky::Vec3 away = sky::normalised(sky::scaled(toward, -1));
    if (across) away = sky::cross(at, away);
    const double a = degrees * sky::kDeg;
    return sky::plus(sky::scaled(at, std::cos(a)), sky::scaled(away, std::sin(a)));
}

// A moderate field on the night of the Perseids' peak: 12 degrees across, turned and with a
// barrel distortion of 4 % at the corners.
skygen::StarCamera moderateField() {
    skygen::StarCamera c;
    c.ra = 40;
    c.dec = 45;
    c.fieldDeg = 12;
    c.rollDeg = 15;
    c.distortion = -0.04;
    return c;
}

const sky::Vec3 kPerseidRadiant = sky::unitOf(48.3, 58.0);  // on 2026-08-12

// The recording begins `minutes` after 23:00; its stars reach magnitude `faintest`.
skygen::Sky fieldSky(const skygen::StarCamera& camera,
                     const std::vector<skygen::SkyMeteor>& meteors, bool stars, int minutes = 0,
                     double faintest = 9.5) {
    skygen::Sky sky;
    sky.frames = 32;
    sky.stars = 0;
    sky.hotPixels = 10;
    sky.format.colorId = 0;
    sky.startTicks = serTicksOf(2026, 8, 12, 23, minutes, 0, 0);
    std::string error;
    EXPECT_TRUE(
        skygen::addStarField(camera, catalogue(), stars ? faintest : -99, meteors, &sky, &error))
        << error;
    return sky;
}

// Both ends of a meteor's row against where the camera looks at those pixels, arcminutes.
void expectPlaced(const Row& h, const Row& row, const skygen::StarCamera& camera) {
    for (const char* end : {"First", "Last"}) {
        const std::string e = end;
        const double x = number(row[columnOf(h, e + " ax")]);
        const double y = number(row[columnOf(h, e + " ay")]);
        const sky::Vec3 truth = skygen::cameraDirectionOf(camera, x, y);
        const sky::Vec3 solved = sky::unitOf(number(row[columnOf(h, e + " RA deg")]),
                                             number(row[columnOf(h, e + " Dec deg")]));
        EXPECT_LT(sky::degreesBetween(truth, solved) * 60, 1.0) << e << " at " << x << ", " << y;
    }
}

// The camera fixed to the ground, `minutes` later: the sky turned westwards under it (about
// the pole of J2000 here; the pole of the date lies 9 minutes of arc from it, which over a few
// minutes of time moves the field by well under a tenth of an arcminute).
skygen::StarCamera later(skygen::StarCamera camera, int minutes) {
    camera.ra += 360.98564736629 * minutes / 1440.0;
    return camera;
}

TEST(Astrometry_SkyPositions, GeneratedMeteorsLandWithinAnArcminuteAndShowTheirShower) {
    if (!solverThere()) GTEST_SKIP() << "astrometry.net is not installed";
    TempDir dir("astro");
    const skygen::StarCamera camera = moderateField();
    // At the centre a Perseid, half-way out a meteor square to the radiant, near a corner one
    // moving towards it.
    const sky::Vec3 centre = skygen::cameraDirectionOf(camera, 400, 300);
    const sky::Vec3 middle = skygen::cameraDirectionOf(camera, 200, 160);
    const sky::Vec3 corner = skygen::cameraDirectionOf(camera, 690, 520);
    const std::vector<skygen::SkyMeteor> meteors = {
        {centre, moved(centre, kPerseidRadiant, 1.0, false), 3, 4},
        {middle, moved(middle, kPerseidRadiant, 1.0, true), 12, 4},
        {corner, moved(corner, kPerseidRadiant, -0.9, false), 21, 4}};
    std::string error;
    ASSERT_TRUE(skygen::writeSer(dir.file("field.ser"), fieldSky(camera, meteors, true), &error))
        << error;

    const RunResult r = detectWithSky(dir.path(), camera.width, camera.height);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("field.ser: solved, "), std::string::npos) << r.out;
    const std::vector<Row> table = tableOf(testutil::readFile(dir.file("meteors.csv")));
    ASSERT_EQ(table.size(), 4u) << r.out;
    const Row& h = table[0];
    const std::vector<std::string> showers = {"PER", "sporadic", "sporadic"};
    for (size_t m = 0; m < 3; ++m) {
        const Row& row = table[m + 1];
        SCOPED_TRACE("meteor " + std::to_string(m + 1));
        expectPlaced(h, row, camera);
        EXPECT_EQ(row[columnOf(h, "Shower")], showers[m]);
    }
    // The report's cards show the shower and where the ends are on the sky.
    const std::string page = testutil::readFile(dir.file("report.html"));
    EXPECT_NE(page.find("<th>Shower</th><td>PER</td>"), std::string::npos);
    EXPECT_NE(page.find("<th>Sky, first</th><td>RA " + table[1][columnOf(h, "First RA deg")]),
              std::string::npos);
}

TEST(Astrometry_SkyPositions, RecordingsOfAnyLengthAndDepthGatherTheirSkyImageWhole) {
    if (!solverThere()) GTEST_SKIP() << "astrometry.net is not installed";
    // The sky image takes neighbouring frames in pairs: 9 frames end in one alone; 195 frames
    // take a pair every 4 frames of the first half and stop at 48 frames. An 8-bit camera's
    // frames are summed in 16-bit samples. The frames are added as either detector's pass
    // cleans them.
    struct Case {
        int frames, depth;
        const char* detector;
    };
    for (const Case c : {Case{9, 16, "classic"}, Case{195, 16, "classic"}, Case{9, 8, "classic"},
                         Case{195, 8, "classic"}, Case{195, 8, "adaptive"}}) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames of " + std::to_string(c.depth) +
                     " bits, " + c.detector);
        TempDir dir("astro");
        skygen::StarCamera camera = moderateField();
        camera.width = 480, camera.height = 360, camera.fieldDeg = 8;
        const sky::Vec3 centre = skygen::cameraDirectionOf(camera, 240, 180);
        skygen::Sky sky =
            fieldSky(camera, {{centre, moved(centre, kPerseidRadiant, 0.6, true), 3, 4}}, true);
        ASSERT_EQ(sky.frames, 32);
        sky.frames = c.frames;
        sky.format.depth = c.depth;
        std::string error;
        ASSERT_TRUE(skygen::writeSer(dir.file("field.ser"), sky, &error)) << error;
        const RunResult r = detectWithSky(dir.path(), camera.width, camera.height, false, {},
                                          {"--detector", c.detector});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("field.ser: solved, "), std::string::npos) << r.out;
        const std::vector<Row> table = tableOf(testutil::readFile(dir.file("meteors.csv")));
        ASSERT_EQ(table.size(), 2u) << r.out;
        expectPlaced(table[0], table[1], camera);
    }
}

TEST(Astrometry_SkyPositions, RecordingWithoutStarsSaysSoAndBorrowsTheNightsCalibration) {
    if (!solverThere()) GTEST_SKIP() << "astrometry.net is not installed";
    TempDir dir("astro");
    const skygen::StarCamera camera = moderateField();
    const sky::Vec3 centre = skygen::cameraDirectionOf(camera, 400, 300);
    const std::vector<skygen::SkyMeteor> meteors = {
        {centre, moved(centre, kPerseidRadiant, 1.0, false), 5, 4}};
    std::string error;
    // The clouded recording comes first: its meteor waits for the next one's calibration.
    ASSERT_TRUE(
        skygen::writeSer(dir.file("a-clouded.ser"), fieldSky(camera, meteors, false), &error));
    ASSERT_TRUE(skygen::writeSer(dir.file("b-clear.ser"), fieldSky(camera, meteors, true), &error));

    const RunResult r = detectWithSky(dir.path(), camera.width, camera.height, true);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("a-clouded.ser: not solved (too few stars"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("no calibration of this night yet"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("b-clear.ser: solved, "), std::string::npos) << r.out;
    const std::vector<Row> table = tableOf(testutil::readFile(dir.file("meteors.csv")));
    ASSERT_EQ(table.size(), 3u) << r.out;
    const Row& h = table[0];
    EXPECT_EQ(h.back(), "Shower");
    // Both rows are placed alike: the same pixels under the same calibration.
    for (const char* title : {"First RA deg", "First Dec deg", "First Az deg", "Last El deg"}) {
        EXPECT_FALSE(table[1][columnOf(h, title)].empty()) << title;
        EXPECT_NEAR(number(table[1][columnOf(h, title)]), number(table[2][columnOf(h, title)]),
                    0.05)
            << title;
    }
}

TEST(Astrometry_SkyPositions, LaterRecordingsStartFromTheCalibrationTurnedWithTheSky) {
    if (!solverThere()) GTEST_SKIP() << "astrometry.net is not installed";
    TempDir dir("astro");
    // A fixed camera at 23:00, 23:05 and, clouded, 23:10: the second is fitted again from the
    // first, the third borrows; each meteor at the centre of its own moment's sky.
    const int minutes[3] = {0, 5, 10};
    const char* names[3] = {"a.ser", "b.ser", "c-clouded.ser"};
    std::vector<skygen::StarCamera> cameras;
    std::string error;
    for (int i = 0; i < 3; ++i) {
        cameras.push_back(later(moderateField(), minutes[i]));
        const sky::Vec3 centre = skygen::cameraDirectionOf(cameras[i], 400, 300);
        const std::vector<skygen::SkyMeteor> meteor = {
            {centre, moved(centre, kPerseidRadiant, 1.0, true), 6, 4}};
        ASSERT_TRUE(skygen::writeSer(dir.file(names[i]),
                                     fieldSky(cameras[i], meteor, i < 2, minutes[i]), &error))
            << error;
    }
    const RunResult r = detectWithSky(dir.path(), 800, 600);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("a.ser: solved, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("b.ser: solved from the calibration of " + dir.file("a.ser") + ", "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("c-clouded.ser: not solved (too few stars"), std::string::npos) << r.out;
    const std::vector<Row> table = tableOf(testutil::readFile(dir.file("meteors.csv")));
    ASSERT_EQ(table.size(), 4u) << r.out;
    for (size_t m = 0; m < 3; ++m) {
        SCOPED_TRACE(names[m]);
        expectPlaced(table[0], table[m + 1], cameras[m]);
    }
}

TEST(Astrometry_SkyPositions, AMovedCameraIsIdentifiedAfreshNotFittedFromTheEarlierOne) {
    if (!solverThere()) GTEST_SKIP() << "astrometry.net is not installed";
    TempDir dir("astro");
    skygen::StarCamera moved = later(moderateField(), 1);
    moved.ra += 20;
    moved.dec -= 10;
    std::string error;
    ASSERT_TRUE(skygen::writeSer(dir.file("a.ser"), fieldSky(moderateField(), {}, true), &error));
    ASSERT_TRUE(skygen::writeSer(dir.file("b.ser"), fieldSky(moved, {}, true, 1), &error));
    const RunResult r = detectWithSky(dir.path(), 800, 600);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("a.ser: solved, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("b.ser: solved, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("centre RA 60."), std::string::npos) << r.out;
}

// astrometry-engine on the PATH in front of the real one: the real one runs, then each call's
// processor-time bound (of the process the run started) and its range of scales and depth are
// written to engine.log in `dir`.
std::string engineSpy(const TempDir& dir) {
    const std::string bin = dir.file("bin");
    mkdir(bin.c_str(), 0700);
    const std::string script =
        "#!/bin/sh\n"
        "for a in \"$@\"; do axy=$a; done\n"
        "PATH=${PATH#*:} astrometry-engine \"$@\"\n"
        "status=$?\n"
        "{ echo \"bound $(ulimit -t)\"\n"
        "  head -c 2880 \"$axy\" | fold -w 80 | grep -E '^(ANAPPL1|ANAPPU1|ANDPU1)'\n"
        "} >> " +
        dir.file("engine.log") +
        "\n"
        "exit $status\n";
    testutil::writeFile(bin + "/astrometry-engine", script);
    chmod((bin + "/astrometry-engine").c_str(), 0700);
    return "PATH=" + bin + ":" + getenv("PATH");
}

// The number on the card `key` of the log's call `call` (0 first), -1 where it has none.
double engineCard(const std::string& log, int call, const std::string& key) {
    size_t at = 0;
    for (int c = 0; c <= call; ++c) at = log.find("bound ", at) + 1;
    const size_t end = log.find("bound ", at);
    const size_t card = log.find(key, at);
    if (card == std::string::npos || card > end) return -1;
    return number(log.substr(log.find('=', card) + 1));
}

TEST(Astrometry_Solver, ALaterFieldIsSearchedAtTheCamerasScaleAndEverySearchIsBounded) {
    if (!solverThere()) GTEST_SKIP() << "astrometry.net is not installed";
    TempDir dir("astro");
    const std::string path = engineSpy(dir);
    // The second recording's stars lie where no catalogue has them (a sky the solver cannot
    // identify): after the first recording's calibration it is searched only at that scale.
    skygen::Sky unknown = fieldSky(moderateField(), {}, false, 1);
    unknown.stars = 150;
    std::string error;
    ASSERT_TRUE(skygen::writeSer(dir.file("a.ser"), fieldSky(moderateField(), {}, true), &error));
    ASSERT_TRUE(skygen::writeSer(dir.file("b.ser"), unknown, &error));
    const RunResult r = detectWithSky(dir.path(), 800, 600, false, {path});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("a.ser: solved, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("b.ser: not solved (field not identified): borrows the calibration of"),
              std::string::npos)
        << r.out;
    const std::string log = testutil::readFile(dir.file("engine.log"));
    ASSERT_EQ(std::count(log.begin(), log.end(), 'b'), 2) << log;  // "bound" twice
    EXPECT_EQ(log.find("bound unlimited"), std::string::npos) << log;
    // The first search: every scale from half a degree to 100 across the central 400 samples,
    // every star. The second: about the 6 degrees the first found, its brightest 10 stars.
    EXPECT_NEAR(engineCard(log, 0, "ANAPPL1"), 0.5 * 3600 / 400, 1e-6) << log;
    EXPECT_EQ(engineCard(log, 0, "ANDPU1"), -1) << log;
    const double low = engineCard(log, 1, "ANAPPL1"), high = engineCard(log, 1, "ANAPPU1");
    EXPECT_LT(low, 6.0 * 3600 / 400) << log;
    EXPECT_GT(high, 6.0 * 3600 / 400) << log;
    EXPECT_LT(high / low, 1.6) << log;
    EXPECT_EQ(engineCard(log, 1, "ANDPU1"), 10) << log;
}

TEST(Astrometry_Solver, APoorerSkyOfTheSameCameraIsFittedAgainAndAMovedCameraIdentifiedAfresh) {
    if (!solverThere()) GTEST_SKIP() << "astrometry.net is not installed";
    // A minute after a clear recording: one whose sky shows stars only to magnitude 8 (thin
    // cloud, a brighter sky), a fifth as many, with the camera where it was: it matches as
    // large a share of them and needs no solver. The camera moved by a degree and a half (100
    // pixels) under a clear sky matches only stars near a catalogue star by chance, and its
    // field is identified afresh.
    struct Case {
        const char* name;
        double movedDeg, faintest;
        bool fitted;
    };
    for (const Case c :
         {Case{"same camera", 0, 8.0, true}, Case{"moved camera", 1.5, 9.5, false}}) {
        SCOPED_TRACE(c.name);
        TempDir dir("astro");
        const std::string path = engineSpy(dir);
        skygen::StarCamera poorer = later(moderateField(), 1);
        poorer.ra += c.movedDeg;
        const sky::Vec3 centre = skygen::cameraDirectionOf(poorer, 420, 280);
        const std::vector<skygen::SkyMeteor> meteor = {
            {centre, moved(centre, kPerseidRadiant, 1.0, true), 6, 4}};
        std::string error;
        ASSERT_TRUE(
            skygen::writeSer(dir.file("a.ser"), fieldSky(moderateField(), {}, true), &error));
        ASSERT_TRUE(skygen::writeSer(dir.file("b.ser"),
                                     fieldSky(poorer, meteor, true, 1, c.faintest), &error));
        const RunResult r = detectWithSky(dir.path(), 800, 600, false, {path});
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string how =
            c.fitted ? "solved from the calibration of " + dir.file("a.ser") + ", " : "solved, ";
        EXPECT_NE(r.out.find("b.ser: " + how), std::string::npos) << r.out;
        const std::string log = testutil::readFile(dir.file("engine.log"));
        EXPECT_EQ(std::count(log.begin(), log.end(), 'b'), c.fitted ? 1 : 2) << log;
        const std::vector<Row> table = tableOf(testutil::readFile(dir.file("meteors.csv")));
        ASSERT_EQ(table.size(), 2u) << r.out;
        expectPlaced(table[0], table[1], poorer);
    }
}

TEST(Astrometry_Catalogue, AWholeIndexFileIsReadAndOneCutShortRefused) {
    const std::string whole = astrometryIndexDir() + "/index-tycho2-19.littleendian.fits";
    const std::string bytes = testutil::readFile(whole);
    if (bytes.empty()) GTEST_SKIP() << "no index file " << whole;
    struct Case {
        size_t length;
        bool read, magnitudes;
    };
    // Whole; without the last block, that of the magnitudes (each star then of magnitude 10);
    // cut at half, within the stars' tree.
    for (const Case c : {Case{bytes.size(), true, true}, Case{bytes.size() - 2880, true, false},
                         Case{bytes.size() / 2, false, false}}) {
        SCOPED_TRACE(std::to_string(c.length) + " of " + std::to_string(bytes.size()) + " bytes");
        TempDir dir("index");
        testutil::writeFile(dir.file("index-cut.fits"), bytes.substr(0, c.length));
        Catalogue cut;
        std::string error;
        EXPECT_EQ(loadCatalogue(dir.path(), &cut, &error), c.read) << error;
        Catalogue refused;
        EXPECT_EQ(openCatalogue(dir.path(), &refused, &error), c.read) << error;
        if (!c.read) {
            EXPECT_NE(error.find("no astrometry.net index file with stars in"), std::string::npos);
            continue;
        }
        ASSERT_GT(cut.stars.size(), 1000u);
        for (const CatalogueStar& star : cut.stars)
            ASSERT_NEAR(sky::dot(star.direction, star.direction), 1.0, 1e-12);
        // The whole sky, brightest first (the brightest of Tycho-2 below magnitude 1).
        const std::vector<CatalogueStar> bright =
            brightestNear(cut, sky::unitOf(0, 90), 180, cut.stars.size());
        ASSERT_EQ(bright.size(), cut.stars.size());
        EXPECT_EQ(bright.front().magnitude < 1.0f, c.magnitudes) << bright.front().magnitude;
        EXPECT_EQ(bright.back().magnitude == 10.0f, !c.magnitudes) << bright.back().magnitude;
        for (size_t i = 1; i < bright.size(); ++i)
            ASSERT_LE(bright[i - 1].magnitude, bright[i].magnitude);
        // Read as asked for, the same stars in the same order.
        Catalogue lazy;
        ASSERT_TRUE(openCatalogue(dir.path(), &lazy, &error)) << error;
        const std::vector<CatalogueStar> asked =
            brightestNear(lazy, sky::unitOf(0, 90), 180, cut.stars.size());
        ASSERT_EQ(asked.size(), bright.size());
        for (size_t i = 0; i < asked.size(); ++i)
            ASSERT_TRUE(asked[i].magnitude == bright[i].magnitude &&
                        asked[i].direction.x == bright[i].direction.x &&
                        asked[i].direction.y == bright[i].direction.y &&
                        asked[i].direction.z == bright[i].direction.z)
                << i;
    }
}

TEST(Astrometry_Catalogue, OneReadAsItIsAskedForGivesWhatTheWholeOneGivesFromAnyThread) {
    const Catalogue& whole = catalogue();
    if (whole.stars.empty()) GTEST_SKIP() << "no index files in " << astrometryIndexDir();
    // A wide field reaching only the brightest bands, narrow ones reaching the faintest (and
    // past the first read), the same wide one again, the pole, nothing, the whole sky.
    struct Query {
        double ra, dec, radius;
        size_t count;
    };
    const std::vector<Query> queries = {{128, 18, 50, 1500},
                                        {30, 40, 6, 1500},
                                        {250, -60, 2, 400},
                                        {128, 18, 50, 1500},
                                        {0, 90, 20, 3000},
                                        {77, 7, 10, 0},
                                        {0, 0, 180, whole.stars.size()}};
    const auto same = [](const std::vector<CatalogueStar>& a, const std::vector<CatalogueStar>& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i].magnitude != b[i].magnitude || a[i].direction.x != b[i].direction.x ||
                a[i].direction.y != b[i].direction.y || a[i].direction.z != b[i].direction.z)
                return false;
        return true;
    };
    const auto asked = [&](const Catalogue& c, const Query& q) {
        return brightestNear(c, sky::unitOf(q.ra, q.dec), q.radius, q.count);
    };
    Catalogue lazy;
    std::string error;
    ASSERT_TRUE(openCatalogue(astrometryIndexDir(), &lazy, &error)) << error;
    EXPECT_EQ(lazy.file, whole.file);
    EXPECT_TRUE(lazy.stars.empty());
    EXPECT_EQ(lazy.bands, whole.bands);
    for (const Query& q : queries) {
        SCOPED_TRACE("RA " + std::to_string(q.ra) + " Dec " + std::to_string(q.dec));
        const std::vector<CatalogueStar> expected = asked(whole, q);
        EXPECT_EQ(expected.size(), std::min(q.count, expected.size()));
        EXPECT_TRUE(same(asked(lazy, q), expected));
    }
    // Four threads asking a fresh one at once, each in another order.
    Catalogue shared;
    ASSERT_TRUE(openCatalogue(astrometryIndexDir(), &shared, &error)) << error;
    std::vector<int> agreed(4, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < agreed.size(); ++t)
        threads.emplace_back([&, t] {
            for (size_t k = 0; k < queries.size(); ++k) {
                const Query& q = queries[(k + 2 * t) % queries.size()];
                agreed[t] += same(asked(shared, q), asked(whole, q));
            }
        });
    for (std::thread& t : threads) t.join();
    for (const int n : agreed) EXPECT_EQ(n, static_cast<int>(queries.size()));
    // A folder without index files is refused as by the whole read.
    TempDir empty("index");
    EXPECT_FALSE(openCatalogue(empty.path(), &lazy, &error));
    EXPECT_NE(error.find("no astrometry.net index file with stars in"), std::string::npos);
}

TEST(Astrometry_Lens, EveryShapeIsFittedBackExactlyFromStarsOfAKnownLens) {
    // Stars at scattered pixels of a lens of each shape (every term given a part, the radial
    // ones that repeat general terms too), the catalogue their exact directions: fitted again
    // from that lens, each shape must give it back everywhere, corners included.
    constexpr int kWidth = 1280, kHeight = 720;
    struct Case {
        int order, radial;
    };
    for (const Case c : {Case{1, 1}, Case{2, 1}, Case{3, 2}, Case{3, 3}, Case{4, 2}, Case{5, 3}}) {
        SCOPED_TRACE("order " + std::to_string(c.order) + ", radial " + std::to_string(c.radial));
        LensModel truth;
        truth.centre = sky::unitOf(200, 35);
        truth.cx = (kWidth - 1) / 2.0, truth.cy = (kHeight - 1) / 2.0;
        truth.norm = std::hypot(truth.cx, truth.cy);
        truth.order = c.order, truth.radial = c.radial;
        const int general = (c.order + 1) * (c.order + 2) / 2;
        const int terms = general + 2 * (c.radial - std::max(1, c.order / 2) + 1);
        truth.xi.assign(static_cast<size_t>(terms), 0.0);
        truth.eta = truth.xi;
        truth.xi[1] = truth.eta[2] = 34.5;
        truth.xi[2] = 0.4, truth.eta[1] = -0.4;
        for (int k = 3; k < terms; ++k) {
            truth.xi[static_cast<size_t>(k)] = 0.9 * std::sin(k + 1.0);
            truth.eta[static_cast<size_t>(k)] = 0.7 * std::cos(3.0 * k);
        }
        cv::RNG rng(5);
        std::vector<ImageStar> stars;
        Catalogue cat;
        for (int i = 0; i < 300; ++i) {
            const double x = rng.uniform(0.0, kWidth - 1.0), y = rng.uniform(0.0, kHeight - 1.0);
            stars.push_back({x, y, 1000.0 - i});
            cat.stars.push_back({lensPixelToSky(truth, x, y), 5.0f + 0.01f * i});
        }
        const SkyCalibration cal = refitLens(
            stars, kWidth, kHeight, truth,
            [&](double x, double y) { return lensPixelToSky(truth, x, y); }, cat);
        ASSERT_TRUE(cal.solved) << cal.why;
        EXPECT_EQ(cal.starsMatched, 300);
        EXPECT_LT(cal.residualPixels, 1e-6);
        double worst = 0;
        for (int gy = 0; gy <= 8; ++gy)
            for (int gx = 0; gx <= 8; ++gx) {
                const double x = gx * (kWidth - 1) / 8.0, y = gy * (kHeight - 1) / 8.0;
                worst = std::max(worst, sky::degreesBetween(lensPixelToSky(cal.model, x, y),
                                                            lensPixelToSky(truth, x, y)));
            }
        EXPECT_LT(worst, 1e-7) << "degrees";
    }
}

TEST(Astrometry_Missing, WithoutTheSolverOneLineSaysWhatToInstallAndTheRunGoesOn) {
    TempDir dir("astro");
    const skygen::StarCamera camera = moderateField();
    const sky::Vec3 centre = skygen::cameraDirectionOf(camera, 400, 300);
    skygen::Sky sky;
    sky.frames = 12;
    sky.format.colorId = 0;
    std::string error;
    if (catalogue().stars.empty()) {
        // Without the index files the field has random stars; the meteor is still there.
        sky.width = camera.width, sky.height = camera.height;
        skygen::Meteor m;
        m.x = 300, m.y = 300, m.speed = 15, m.length = 20, m.firstFrame = 4;
        sky.meteors.push_back(m);
    } else {
        sky = fieldSky(camera, {{centre, moved(centre, kPerseidRadiant, 1.0, false), 4, 4}}, true);
        sky.frames = 12;
    }
    ASSERT_TRUE(skygen::writeSer(dir.file("field.ser"), sky, &error)) << error;
    const RunResult r =
        detectWithSky(dir.path(), camera.width, camera.height, false, {"PATH=/nowhere"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("sky positions need astrometry.net: install the Debian packages "
                         "astrometry.net astrometry-data-tycho2-10-19; running without sky "
                         "positions\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("sky of"), std::string::npos) << r.out;
    const std::vector<Row> table = tableOf(testutil::readFile(dir.file("meteors.csv")));
    ASSERT_EQ(table.size(), 2u) << r.out;
    const Row& h = table[0];
    EXPECT_EQ(table[1].size(), h.size());
    EXPECT_EQ(table[1][columnOf(h, "First RA deg")], "");
    EXPECT_EQ(table[1][columnOf(h, "Shower")], "");
}

}  // namespace
