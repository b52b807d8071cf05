// The command line of the detector: both forms, every option's value, and the refusals, each
// one line on standard error that names what is wrong, before anything is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "run_options.h"
#include "testutil.h"

namespace {

using testutil::RunResult;
using testutil::TempDir;

// parseRunOptions on these words, the program's name first.
RunAction parse(std::vector<std::string> words, RunOptions& o) {
    // The name goes in before the pointers are taken, because an insertion can move the strings
    // and leave pointers to the old buffers dangling. `words` is a copy, so the caller's list
    // stays as it was.
    words.insert(words.begin(), "meteordetect");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    // As in `main`, a null pointer follows the last word. It is not counted: the count passed
    // below comes from `words`, so {"somewhere"} gives a count of 2 and three pointers.
    argv.push_back(nullptr);
    return parseRunOptions(static_cast<int>(words.size()), argv.data(), o);
}

TEST(Main_Options, BothFormsAndEveryOptionAreStored) {
    TempDir dir("opts");
    const std::string night = dir.path();
    // One object serves all the parses below, so the test also holds that no value of an earlier
    // command line survives into the next.
    RunOptions o;

    ASSERT_EQ(parse({"640", "480", night, "0.001"}, o), RunAction::run);
    EXPECT_TRUE(o.classicForm);
    EXPECT_EQ(o.width, 640);
    EXPECT_EQ(o.height, 480);
    EXPECT_EQ(o.nights, std::vector<std::string>{night});
    // The fourth word is compared in single precision, so a value that went through a float passes
    // too; the value of --threshold further down must match as a double.
    EXPECT_FLOAT_EQ(static_cast<float>(o.threshold), 0.001f);
    EXPECT_EQ(o.detector, DetectorKind::classic);

    // Options before the classic words; the night form's default detector does not apply.
    ASSERT_EQ(parse({"--detector", "adaptive", "--sigma=4.5", "1280", "720", night}, o),
              RunAction::run);
    EXPECT_TRUE(o.classicForm);
    EXPECT_EQ(o.detector, DetectorKind::adaptive);
    EXPECT_EQ(o.sigma, 4.5);
    // The first parse stored 0.001 in the same object, so -1 here shows that a threshold not given
    // goes back to its unset value.
    EXPECT_EQ(o.threshold, -1);
    ASSERT_EQ(parse({"--threshold", "0.004", "640", "480", night}, o), RunAction::run);
    EXPECT_EQ(o.threshold, 0.004);
    // The detector is classic again although the parse before chose adaptive: without --detector
    // the classic form falls back to its own default.
    EXPECT_EQ(o.detector, DetectorKind::classic);

    // The night form: nights named like dates, options before and after them.
    ASSERT_EQ(mkdir(dir.file("2026-12-20").c_str(), 0755), 0);
    // Only the first of the two dated directories was made, so a night need not exist yet to be
    // accepted. The bare -- ends the options, which is why --odd-name counts as a night and is not
    // refused as unknown.
    ASSERT_EQ(parse({"--output", "/tmp/out", dir.file("2026-12-20"), "--follow", "--idle", "90",
                     "--until", "05:30", "--exit-when-idle", "--astrometry", "--site",
                     "48.5,-9.25,512", "--no-report", dir.file("2026-12-21"), "--", "--odd-name"},
                    o),
              RunAction::run);
    EXPECT_FALSE(o.classicForm);
    EXPECT_EQ(o.detector, kNightFormDetector);
    // Nights keep the order in which they were typed, whatever options stand between them.
    EXPECT_EQ(o.nights, (std::vector<std::string>{dir.file("2026-12-20"), dir.file("2026-12-21"),
                                                  "--odd-name"}));
    EXPECT_EQ(o.outputDir, "/tmp/out");
    EXPECT_TRUE(o.follow);
    EXPECT_EQ(o.idleSeconds, 90);
    // The time is held as minutes after midnight: 05:30 is 5 * 60 + 30 = 330.
    EXPECT_EQ(o.untilMinuteUtc, 5 * 60 + 30);
    EXPECT_TRUE(o.exitWhenIdle);
    EXPECT_TRUE(o.astrometry);
    ASSERT_TRUE(o.haveSite);
    EXPECT_EQ(o.siteLatitude, 48.5);
    EXPECT_EQ(o.siteLongitude, -9.25);
    EXPECT_EQ(o.siteHeight, 512);
    EXPECT_FALSE(o.report);

    // Three directories are three nights, never a frame size; one word that is no number is a
    // night.
    ASSERT_EQ(mkdir(dir.file("640").c_str(), 0755), 0);
    ASSERT_EQ(parse({dir.file("640"), night, night}, o), RunAction::run);
    EXPECT_FALSE(o.classicForm);
    // The same directory given twice counts twice; repeated nights are not merged.
    EXPECT_EQ(o.nights.size(), 3u);
    ASSERT_EQ(parse({"somewhere"}, o), RunAction::run);
    EXPECT_FALSE(o.classicForm);

    // Help is answered even though no night follows; the same words without --help are refused in
    // the next test.
    EXPECT_EQ(parse({"--sigma", "3", "--help"}, o), RunAction::help);
    EXPECT_EQ(parse({night, "--version"}, o), RunAction::version);
}

TEST(Main_Options, EveryRefusalIsOneLineOnStandardErrorAndTouchesNothing) {
    TempDir dir("refused");
    const std::string night = dir.path();
    // `args` leaves out the program's name and `message` the "meteordetect: " prefix and the line
    // end, which the loop adds. The last case sits just past the limit: 243 bytes where 242 are
    // allowed.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--sigma", "0,01", night},
         "--sigma: '0,01' is not a number (the decimal mark is a point)"},
        {{"--threshold", "640x", night}, "--threshold: '640x' is not a number"},
        {{"--threshold", " 1", night}, "--threshold: ' 1' is not a number"},
        {{"--threshold", "inf", night}, "--threshold: 'inf' is not a number"},
        {{"--threshold", "-0.5", night}, "--threshold: -0.5 is below 0"},
        {{"--sigma", "0", night}, "--sigma: 0 is not above 0"},
        {{"--sigma"}, "--sigma needs a value"},
        {{"--detector", "fast", night}, "--detector: 'fast' is neither classic nor adaptive"},
        {{"--fast", night}, "unknown option '--fast' (meteordetect --help lists the options)"},
        {{"--follow=yes", night}, "--follow takes no value"},
        {{"--follow", "640", "480", night},
         "--follow: only in the night form (meteordetect [options] <night>...)"},
        {{"--output", "/tmp", "640", "480", night},
         "--output: only in the night form (meteordetect [options] <night>...)"},
        {{"--output", "", night}, "--output: the directory is empty"},
        {{"--idle", "30", night}, "--idle: only with --follow"},
        {{"--until", "05:00", night}, "--until: only with --follow"},
        {{"--exit-when-idle", night}, "--exit-when-idle: only with --follow"},
        {{"--follow", "--idle", "-1", night}, "--idle: -1 is not above 0 seconds"},
        {{"--follow", "--until", "24:00", night},
         "--until: '24:00' is not a time of day HH:MM (00:00 to 23:59)"},
        {{"--follow", "--until", "5:30", night},
         "--until: '5:30' is not a time of day HH:MM (00:00 to 23:59)"},
        {{"--site", "48.5", night}, "--site: '48.5' is not LAT,LON or LAT,LON,HEIGHT"},
        {{"--site", "48,5,9,2", night}, "--site: '48,5,9,2' is not LAT,LON or LAT,LON,HEIGHT"},
        {{"--site", "91,9", night}, "--site: latitude 91 is not from -90 to 90"},
        {{"--site", "45,-181", night}, "--site: longitude -181 is not from -180 to 180"},
        {{"--site", "45,9x", night}, "--site longitude: '9x' is not a number"},
        {{"--sigma", "3"}, "no night given (meteordetect [options] <night>...)"},
        {{"--sigma", "3", "640", night},
         "the classic form is <width> <height> <ser path> [detect threshold], not 2 words "
         "(meteordetect --help shows both forms)"},
        {{"--threshold", "0.1", "640", "480", night, "0.2"},
         "the detect threshold is given twice (--threshold and the fourth word)"},
        {{std::string(243, 'n')}, std::string(243, 'n') + ": longer than 242 bytes"},
    };
    for (const auto& c : cases) {
        // The built program itself is run here, not `parse`, since the exit status and the two
        // output streams are what is checked.
        const RunResult r = testutil::run(METEORDETECT_BIN, c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        // The whole stream is compared, so a second line or a changed word fails the case.
        EXPECT_EQ(r.err, "meteordetect: " + c.message + "\n");
        EXPECT_EQ(r.out, "");
    }
    // The cases that name a night share this directory, so one look after the loop covers them.
    EXPECT_FALSE(testutil::exists(dir.file("detect.csv")));
}

// Without options a wrong count of classic words prints the usage on standard output as it
// always has, and standard error says what is wrong.
TEST(Main_Options, AWrongCountOfClassicWordsSaysWhatIsWrong) {
    // The usage repeats the path the program was started by, while the error line below has the
    // fixed name meteordetect.
    const std::string bin = METEORDETECT_BIN;
    const std::string usage = "usage:" + bin + " <width> <height> <ser path> [detect threshold]\n" +
                              "example: " + bin + " 1024 1024 workdir 0.001\n";
    // The counts lie on both sides of the accepted three or four words: 0, 1 and 5. A lone number
    // such as 640 is taken as an unfinished classic form, where a lone "somewhere" is a night.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, "no night given (meteordetect --help shows both forms)"},
        {{"640"},
         "the classic form is <width> <height> <ser path> [detect threshold], not 1 word "
         "(meteordetect --help shows both forms)"},
        {{"640", "480", "n", "0.1", "x"},
         "the classic form is <width> <height> <ser path> [detect threshold], not 5 words "
         "(meteordetect --help shows both forms)"},
    };
    for (const auto& c : cases) {
        const RunResult r = testutil::run(bin, c.args);
        EXPECT_EQ(r.status, 1);
        // With an option among the words, as in the test above, standard output stays empty
        // instead.
        EXPECT_EQ(r.out, usage);
        EXPECT_EQ(r.err, "meteordetect: " + c.err + "\n");
    }
}

}  // namespace
