// skygen: writes synthetic night-sky recordings for trying the detector and for its tests.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "program_info.h"
#include "ser_writer.h"
#include "sky_live.h"
#include "sky_real.h"
#include "sky_scene.h"
#include "sky_stars.h"
#include "standard_streams.h"

namespace {

// The limits and defaults quoted here are plain text. The checks themselves sit in parseOptions
// and runField, so a changed range or a new option has to be edited in both places.
const char* const kUsage =
    "usage: skygen demo <dir>\n"
    "       skygen night <dir> [--width W] [--height H] [--frames N] [--recordings R]\n"
    "                          [--seed S] [--meteors M] [--no-masks] [--no-dark]\n"
    "       skygen field <path> --ra RA --dec DEC [--field DEG] [--roll DEG] [--distortion K]\n"
    "                           [--width W] [--height H] [--frames N] [--seed S]\n"
    "                           [--date YYYY-MM-DDTHH:MM:SS] [--faintest MAG]\n"
    "                           [--meteor RA1,DEC1,RA2,DEC2[,FIRST,FRAMES]]...\n"
    "       skygen ser <path> [--width W] [--height H] [--frames N] [--seed S] [--meteors M]\n"
    "                         [--fps F] [--dark] [--no-trailer] [--colour-id C] [--depth D]\n"
    "                         [--bits-at-top] [--no-count] [--time-kind-bits]\n"
    "       skygen real <dir> [--width W] [--height H] [--frames N] [--recordings R] [--seed S]\n"
    "                         [--meteors M] [--depth 8|16] [--gain G] [--read-noise E]\n"
    "demo:  two small recordings with five meteors and distractors, a monochrome 8-bit one\n"
    "       with one meteor, a dark recording and a detect mask, for a first run of the detector\n"
    "night: a bigger night (default 4 recordings of 100 frames of 1920x1080) with its dark.fts\n"
    "       and both masks\n"
    "ser:   one recording with meteors and distractors, or lens capped (--dark); as a camera\n"
    "       writes it: colour id C (0 mono, 8 RGGB, 9 GRBG, 10 GBRG, 11 BGGR), depth D bits\n"
    "       (1 to 8 in one byte, 9 to 16 in two; with --bits-at-top kept at the top of the\n"
    "       16), frame count 0 in the header (--no-count), the two top bits of the times set\n"
    "real:  a realistic night (default 4 monochrome 8-bit recordings of 256 frames of\n"
    "       1280x720, 3 meteors each) with the camera's noise, twinkling stars, hot samples,\n"
    "       hits, aircraft, satellites, clouds and twilight, and its truth.csv\n"
    "field: one monochrome recording of the real sky's stars (Tycho-2, from astrometry.net's\n"
    "       index files) seen by a camera pointing at RA, DEC (J2000 degrees) with a field of\n"
    "       DEG across (default 12), a roll and a radial distortion K (negative: barrel), and\n"
    "       meteors along the given sky tracks (default: from frame 3, 4 frames)\n";

// The parameter goes unused. It is there so that main can hand this function to answerInfoOption
// as a callback. The live command keeps its own usage text, which is appended here.
void printUsage(const char*) {
    std::fputs(kUsage, stdout);
    std::fputs(skygen::kLiveUsage, stdout);
}

// Returns 1 so that a caller can write return fail(...) and have the message and the exit status
// in one statement; main passes that status on unchanged.
int fail(const std::string& message) {
    std::fprintf(stderr, "skygen: %s\n", message.c_str());
    return 1;
}

// Accepts text only if all of it is one decimal number within lo to hi, both included. The value
// is written only on success, so on failure the caller's variable keeps what it held. A leading
// space is refused here because strtoll would skip it.
bool parseWhole(const std::string& text, long long lo, long long hi, long long* value) {
    if (text.empty() || text[0] == ' ') return false;
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look out of range.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // The end test refuses both trailing text and text without digits: "12x" stops at the x, and
    // "abc" stops at its first letter.
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *value = v;
    return true;
}

bool parseSeed(const std::string& text, uint64_t* value) {
    // A digit must come first because strtoull takes a minus sign and wraps: "-1" would otherwise
    // become 18446744073709551615.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *value = v;
    return true;
}

bool parseRate(const std::string& text, double* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod also reads "inf" and "nan" and returns infinity on overflow, so the finite test is
    // needed besides the range. The upper bound of 1e6 is itself accepted.
    if (*end != '\0' || !std::isfinite(v) || v <= 0 || v > 1e6) return false;
    *value = v;
    return true;
}

// What parseOptions fills in for night and ser. runNight passes on only the night member; the
// other fields matter to runSer alone, which copies them into its Sky.
struct Options {
    skygen::NightOptions night;
    double fps = 25.0;
    bool dark = false;
    bool trailer = true;
    skygen::Format format;
};

// Reads the options after the subcommand's path; `allowed` lists those the subcommand takes.
bool parseOptions(const std::vector<std::string>& args, const std::vector<std::string>& allowed,
                  Options* options, std::string* error) {
    // The list comes from the subcommand, so an option handled below can still be refused: night
    // does not list --fps and reports it as unknown.
    const auto isAllowed = [&allowed](const std::string& name) {
        for (const std::string& a : allowed)
            if (a == name) return true;
        return false;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (!isAllowed(name)) {
            *error = "unknown option '" + name + "'";
            return false;
        }
        // Options without a value are dealt with before the next argument is looked at, so one of
        // them may stand last on the command line. A new flag has to be added to this condition as
        // well as to the lines below, or it will be asked for a value.
        if (name == "--dark" || name == "--no-trailer" || name == "--no-masks" ||
            name == "--no-dark" || name == "--bits-at-top" || name == "--no-count" ||
            name == "--time-kind-bits") {
            if (name == "--dark") options->dark = true;
            if (name == "--no-trailer") options->trailer = false;
            if (name == "--no-masks") options->night.masks = false;
            if (name == "--no-dark") options->night.darkFits = false;
            if (name == "--bits-at-top") options->format.bitsAtTop = true;
            if (name == "--no-count") options->format.countInHeader = false;
            if (name == "--time-kind-bits") options->format.timeKindBits = true;
            continue;
        }
        if (i + 1 == args.size()) {
            *error = name + " needs a value";
            return false;
        }
        // The next argument is taken as the value whatever it looks like: in "--seed --dark" the
        // text "--dark" is the seed, which parseSeed then refuses.
        const std::string& text = args[++i];
        // The branches below store v before ok is tested, so a refused value leaves 0 in its
        // field. Both callers give up when this function returns false and never use those
        // options.
        long long v = 0;
        bool ok = true;
        std::string wanted;
        if (name == "--width" || name == "--height") {
            ok = parseWhole(text, 1, 32767, &v);
            wanted = "a whole number from 1 to 32767";
            (name == "--width" ? options->night.width : options->night.height) =
                static_cast<int>(v);
        } else if (name == "--frames") {
            ok = parseWhole(text, 1, 1000000, &v);
            wanted = "a whole number from 1 to 1000000";
            options->night.frames = static_cast<int>(v);
        } else if (name == "--recordings") {
            ok = parseWhole(text, 1, 999, &v);
            wanted = "a whole number from 1 to 999";
            options->night.recordings = static_cast<int>(v);
        } else if (name == "--meteors") {
            ok = parseWhole(text, 0, 100000, &v);
            wanted = "a whole number from 0 to 100000";
            options->night.meteors = static_cast<int>(v);
        } else if (name == "--seed") {
            ok = parseSeed(text, &options->night.seed);
            wanted = "a whole number from 0 to 18446744073709551615";
        } else if (name == "--colour-id") {
            // The bounds only keep the cast to int from changing the number; which ids make sense
            // is not checked here.
            ok = parseWhole(text, INT32_MIN, INT32_MAX, &v);
            wanted = "a whole number";
            options->format.colorId = static_cast<int>(v);
        } else if (name == "--depth") {
            ok = parseWhole(text, 1, 16, &v);
            wanted = "a whole number from 1 to 16";
            options->format.depth = static_cast<int>(v);
        } else if (name == "--fps") {
            ok = parseRate(text, &options->fps);
            wanted = "a frame rate above 0";
        }
        // For "--frames 0" the message reads: --frames needs a whole number from 1 to 1000000, not
        // '0'. An option that is allowed but has no branch above would arrive here with ok still
        // true and its value dropped.
        if (!ok) {
            *error = name + " needs " + wanted + ", not '" + text + "'";
            return false;
        }
    }
    return true;
}

int runDemo(const std::vector<std::string>& args) {
    if (args.size() != 1) return fail("demo takes exactly one work directory");
    skygen::Scene scene;
    std::string error;
    if (!skygen::writeDemo(args[0], &scene, &error)) return fail(error);
    std::printf("%s", skygen::describe(scene).c_str());
    return 0;
}

int runNight(const std::vector<std::string>& args) {
    // rfind with position 0 can match only at the start, so this is a prefix test. It catches a
    // forgotten directory, as in "night --width 640", before the option is used as a path.
    if (args.empty() || args[0].rfind("--", 0) == 0) return fail("night needs a work directory");
    Options options;
    std::string error;
    if (!parseOptions({args.begin() + 1, args.end()},
                      {"--width", "--height", "--frames", "--recordings", "--seed", "--meteors",
                       "--no-masks", "--no-dark"},
                      &options, &error))
        return fail(error);
    skygen::Scene scene;
    if (!skygen::writeNight(args[0], options.night, &scene, &error)) return fail(error);
    std::printf("%s", skygen::describe(scene).c_str());
    return 0;
}

// Builds the recording as the first one of a one-recording night, then changes the resulting Sky
// to match the options that describe the file. Unlike demo and night, it assembles the Scene for
// the printed description itself.
int runSer(const std::vector<std::string>& args) {
    if (args.empty() || args[0].rfind("--", 0) == 0) return fail("ser needs a file path");
    Options options;
    // Neither --recordings nor --no-masks is in the list below, so the command line cannot change
    // these two.
    options.night.recordings = 1;
    options.night.masks = false;
    std::string error;
    if (!parseOptions({args.begin() + 1, args.end()},
                      {"--width", "--height", "--frames", "--seed", "--meteors", "--fps", "--dark",
                       "--no-trailer", "--colour-id", "--depth", "--bits-at-top", "--no-count",
                       "--time-kind-bits"},
                      &options, &error))
        return fail(error);
    if (options.dark) options.night.meteors = 0;  // lens capped: nothing of the sky reaches it
    skygen::Sky sky;
    skygen::Scene scene;
    const std::string name = std::filesystem::path(args[0]).filename().string();
    if (!skygen::nightRecording(options.night, 0, &sky, &scene.distractors, &error, name))
        return fail(error);
    // These can only be set now, since nightRecording is given options.night and none of the other
    // options. They must be in place before writeSer reads the Sky.
    sky.fps = options.fps;
    sky.dark = options.dark;
    sky.trailer = options.trailer;
    sky.format = options.format;
    // nightRecording was not told about the dark option, so distractors it listed are removed to
    // keep them out of the description.
    if (sky.dark) scene.distractors.clear();
    if (!skygen::writeSer(args[0], sky, &error)) return fail(error);
    scene.files.push_back(args[0]);
    if (!sky.dark)
        for (const skygen::Meteor& m : sky.meteors) scene.meteors.push_back({args[0], m});
    std::printf("%s", skygen::describe(scene).c_str());
    return 0;
}

// "a,b,c,d[,e,f]": four to six numbers.
bool parseNumbers(const std::string& text, std::vector<double>* numbers) {
    // The count is left to the caller: empty text succeeds with no numbers, and runField tests for
    // one, four or six.
    numbers->clear();
    const char* at = text.c_str();
    while (*at) {
        char* end = nullptr;
        const double v = std::strtod(at, &end);
        // When strtod finds no number it leaves end where it began, so "1,,2" fails at the second
        // comma.
        if (end == at || !std::isfinite(v)) return false;
        numbers->push_back(v);
        // For "10,20" the first pass stops at the comma and moves on to the 2, and the second
        // stops at the terminator and ends the loop. Any other character after a number, as in
        // "10;20", is refused by the next line.
        at = *end == ',' ? end + 1 : end;
        if (*end && *end != ',') return false;
    }
    return true;
}

// Has its own option loop because each option here takes a value and the ranges differ from those
// in parseOptions: at least 16 for width and height, and at least 2 frames.
int runField(const std::vector<std::string>& args) {
    if (args.empty() || args[0].rfind("--", 0) == 0) return fail("field needs a file path");
    skygen::StarCamera camera;
    std::vector<skygen::SkyMeteor> meteors;
    double faintest = 9.5;
    int frames = 32;
    uint64_t seed = 1;
    int64_t start = serTicksOf(2026, 8, 12, 23, 0, 0, 0);
    bool pointed = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (i + 1 == args.size()) return fail(name + " needs a value");
        const std::string& text = args[++i];
        std::vector<double> v;
        long long whole = 0;
        // Tried on every value before the name is known, so failure here is normal for a date or a
        // meteor track. The --meteor branch parses again, and parseNumbers clears v first.
        const bool number = parseNumbers(text, &v) && v.size() == 1;
        // Each condition tests name and value together. A known option with a bad value, such as
        // "--dec 95", therefore matches nothing and ends in the last else, which covers both cases
        // with one message.
        if (name == "--ra" && number)
            camera.ra = v[0], pointed = true;
        else if (name == "--dec" && number && std::fabs(v[0]) <= 90)
            camera.dec = v[0];
        else if (name == "--field" && number && v[0] > 0 && v[0] < 170)
            camera.fieldDeg = v[0];
        else if (name == "--roll" && number)
            camera.rollDeg = v[0];
        else if (name == "--distortion" && number && std::fabs(v[0]) < 0.5)
            camera.distortion = v[0];
        else if (name == "--faintest" && number)
            faintest = v[0];
        else if ((name == "--width" || name == "--height") && parseWhole(text, 16, 32767, &whole))
            (name == "--width" ? camera.width : camera.height) = static_cast<int>(whole);
        else if (name == "--frames" && parseWhole(text, 2, 100000, &whole))
            frames = static_cast<int>(whole);
        else if (name == "--seed" && parseSeed(text, &seed)) {
        } else if (name == "--date") {
            int y, mo, d, h, mi, se;
            // Catches anything after the seconds: "2026-08-12T23:00:00Z" converts seven items
            // instead of six and is refused.
            char tail;
            if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d%c", &y, &mo, &d, &h, &mi, &se,
                            &tail) != 6)
                return fail("--date needs YYYY-MM-DDTHH:MM:SS, not '" + text + "'");
            start = serTicksOf(y, mo, d, h, mi, se, 0);
        } else if (name == "--meteor" && parseNumbers(text, &v) &&
                   (v.size() == 4 || v.size() == 6)) {
            skygen::SkyMeteor m;
            m.from = sky::unitOf(v[0], v[1]);
            m.to = sky::unitOf(v[2], v[3]);
            // With four numbers the timing stays at the defaults of SkyMeteor. With six, the casts
            // drop any fraction, so 3.7 becomes frame 3.
            if (v.size() == 6)
                m.firstFrame = static_cast<int>(v[4]), m.frames = static_cast<int>(v[5]);
            meteors.push_back(m);
        } else {
            return fail("unknown option or bad value: " + name + " " + text);
        }
    }
    if (!pointed) return fail("field needs --ra and --dec");
    // Loaded only after the whole command line has been accepted, so a mistyped option is reported
    // without reading the index files.
    Catalogue catalogue;
    std::string error;
    if (!loadCatalogue(astrometryIndexDir(), &catalogue, &error)) return fail(error);
    skygen::Sky sky;
    sky.frames = frames;
    sky.seed = seed;
    // The stars of this recording come from the catalogue through addStarField, so none are asked
    // for by number.
    sky.stars = 0;
    sky.format.colorId = 0;
    sky.startTicks = start;
    if (!skygen::addStarField(camera, catalogue, faintest, meteors, &sky, &error))
        return fail(error);
    if (!skygen::writeSer(args[0], sky, &error)) return fail(error);
    // Both counts are read from the Sky after addStarField has worked on it, not from the
    // catalogue or the requested tracks.
    std::printf("%s: %zu stars, %zu meteors\n", args[0].c_str(), sky.placedStars.size(),
                sky.meteors.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before any output or file: on POSIX a file opened while descriptor 1 is closed gets
    // that number, and text meant for standard output would end up inside it.
    programinfo::openClosedStandardStreams();
    // A filled status means the call has dealt with the command line, and its value becomes the
    // exit status before any subcommand is looked at.
    if (const auto status = programinfo::answerInfoOption(argc, argv, "skygen", printUsage))
        return *status;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return fail("no command given (demo, night, ser or real; --help shows the usage)");
    const std::string& command = args[0];
    // The command name is left out, so in each subcommand args[0] is its path or directory.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "demo") return runDemo(rest);
    if (command == "night") return runNight(rest);
    if (command == "ser") return runSer(rest);
    if (command == "real") return skygen::realMain(rest);
    if (command == "live") return skygen::runLive(rest);
    if (command == "field") return runField(rest);
    // Help that was asked for goes to standard output with status 0, while a missing or unknown
    // command goes through fail to standard error with status 1.
    if (command == "--help" || command == "-h" || command == "help") {
        printUsage(argv[0]);
        return 0;
    }
    return fail("unknown command '" + command +
                "' (demo, night, ser or real; --help shows the usage)");
}
