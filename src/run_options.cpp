// The command line of a detection run: the classic form and the night form, parsed into
// runOptions before anything is opened.
#include "run_options.h"

#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The longest path formed, "<dir>/mask_rec.png", must fit the 256-byte path buffers.
constexpr size_t kLongestWorkDir = 242;

// One line on standard error for a command line that cannot be taken.
bool refuse(const std::string& what) {
    fprintf(stderr, "meteordetect: %s\n", what.c_str());
    // The result is the constant false, so a parser can write `return refuse(...)` and fail with
    // its line in one statement.
    return false;
}

// A path that cannot be examined counts as no directory; a symbolic link counts as what it points
// to.
bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What the classic form takes as a frame side: digits first (after blanks and a sign), and no
// slash or dash after them, so that a night named 2026-12-21 is never a width.
bool looksLikeSide(const char* text) {
    while (*text == ' ' || *text == '\t') ++text;
    // The sign is stepped over so that the dash search below starts at the digits: "-640" looks
    // like a side, and parseSide() then refuses it as below 1.
    if (*text == '+' || *text == '-') ++text;
    if (!isdigit(static_cast<unsigned char>(*text))) return false;
    return strpbrk(text, "/-") == nullptr;
}

// The classic form: three or four words, the first two a frame size, the first not a night.
bool isClassicForm(const std::vector<std::string>& words) {
    // An existing directory wins over its look: with a directory named 640 present, `640 480
    // workdir` is read as three nights.
    if (words.empty() || isDirectory(words[0])) return false;
    // The word count is left open here, so `640 480` is still classic and gets that form's word
    // count message instead of being taken as two nights.
    if (looksLikeSide(words[0].c_str())) return true;
    // The second word catches a mistyped width: `x640 480 workdir` stays classic, and parseSide()
    // names the width.
    return (words.size() == 3 || words.size() == 4) && looksLikeSide(words[1].c_str()) &&
           !isDirectory(words[1]);
}

// A number typed wholly: "0.01" and "1e-3", never "0,01", "640x", " 5", "nan" or "inf".
bool wholeNumber(const std::string& text, double* value) {
    // Both cases would get past strtod: it skips leading blanks, and from an empty text it
    // converts nothing, leaves `end` on the terminator and returns 0, which would turn
    // `--threshold=` into a threshold of 0.
    if (text.empty() || isspace(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    const double parsed = strtod(text.c_str(), &end);
    // "640x" stops at the x, short of the terminator; "1e999" is read to its end but overflows to
    // infinity, which the second test refuses.
    if (*end != '\0' || !std::isfinite(parsed)) return false;
    *value = parsed;
    return true;
}

std::string notANumber(const std::string& option, const std::string& text) {
    std::string line = option + ": '" + text + "' is not a number";
    // `--sigma 0,01` gets this hint; a part of --site cannot, as its text was already split at the
    // commas.
    if (text.find(',') != std::string::npos) line += " (the decimal mark is a point)";
    return line;
}

bool parseNumber(const std::string& option, const std::string& text, double* value) {
    return wholeNumber(text, value) || refuse(notANumber(option, text));
}

// HH:MM, 00:00 to 23:59, as minutes after midnight.
bool parseClock(const std::string& text, int* minutes) {
    // The size test comes first so that the characters indexed after it exist.
    const bool shaped = text.size() == 5 && text[2] == ':' && isdigit((unsigned char)text[0]) &&
                        isdigit((unsigned char)text[1]) && isdigit((unsigned char)text[3]) &&
                        isdigit((unsigned char)text[4]);
    const int hour = shaped ? std::atoi(text.substr(0, 2).c_str()) : -1;
    const int minute = shaped ? std::atoi(text.substr(3, 2).c_str()) : -1;
    // "9:30" fails the shape and "24:00" the hour. "21:30" becomes 21 * 60 + 30 = 1290, so the
    // result runs from 0 to 1439.
    if (!shaped || hour > 23 || minute > 59)
        return refuse("--until: '" + text + "' is not a time of day HH:MM (00:00 to 23:59)");
    *minutes = hour * 60 + minute;
    return true;
}

std::vector<std::string> splitAtCommas(const std::string& text) {
    std::vector<std::string> parts;
    size_t from = 0;
    // Empty parts are kept: "48.1,,200" gives "48.1", "" and "200", and the empty one is then
    // refused as a number instead of the height sliding into the longitude's place.
    for (size_t comma; (comma = text.find(',', from)) != std::string::npos; from = comma + 1)
        parts.push_back(text.substr(from, comma - from));
    parts.push_back(text.substr(from));
    return parts;
}

// LAT,LON[,HEIGHT]: degrees north and east, metres above sea level.
bool parseSite(const std::string& text, RunOptions& o) {
    const std::vector<std::string> parts = splitAtCommas(text);
    if (parts.size() != 2 && parts.size() != 3)
        return refuse("--site: '" + text + "' is not LAT,LON or LAT,LON,HEIGHT");
    // A height left out stays 0. The count checked above keeps the loop inside these three places.
    double values[3] = {0, 0, 0};
    const char* names[3] = {"--site latitude", "--site longitude", "--site height"};
    // Blanks after a comma are not taken: in "48.1, 11.6" the second part starts with one, and
    // wholeNumber() refuses it.
    for (size_t i = 0; i < parts.size(); ++i)
        if (!parseNumber(names[i], parts[i], &values[i])) return false;
    if (std::fabs(values[0]) > 90)
        return refuse("--site: latitude " + parts[0] + " is not from -90 to 90");
    if (std::fabs(values[1]) > 180)
        return refuse("--site: longitude " + parts[1] + " is not from -180 to 180");
    // `o` is touched after the checks have passed, so a refused site leaves no half-set position.
    o.haveSite = true;
    o.siteLatitude = values[0];
    o.siteLongitude = values[1];
    o.siteHeight = values[2];
    return true;
}

// Which options were typed. The values in RunOptions cannot show that when one equals its default,
// and the checks of the form, the night form's own detector and the classic fourth word depend on
// it.
struct OptionUse {
    bool detector = false, threshold = false, output = false, idle = false, until = false;
};

// Options that take a value; every other option is a switch.
bool takesValue(const std::string& name) {
    // This list must agree with applyOption(): a value option missing here would reach it with an
    // empty value, and its "--name=value" would be refused.
    for (const char* option :
         {"--detector", "--sigma", "--threshold", "--output", "--idle", "--until", "--site"})
        if (name == option) return true;
    return false;
}

// One option with its value (empty for a switch) into `o`; false after its line.
bool applyOption(const std::string& name, const std::string& value, RunOptions& o, OptionUse& used,
                 RunAction& action) {
    // Options go into `o` in the order typed, so of `--sigma 4 --sigma 6` the 6 stays.
    double number = 0;
    if (name == "--help") {
        action = RunAction::help;
    } else if (name == "--version") {
        // Help outranks version in either order.
        if (action != RunAction::help) action = RunAction::version;
    } else if (name == "--detector") {
        used.detector = true;
        if (value == "classic")
            o.detector = DetectorKind::classic;
        else if (value == "adaptive")
            o.detector = DetectorKind::adaptive;
        else
            return refuse("--detector: '" + value + "' is neither classic nor adaptive");
    } else if (name == "--sigma") {
        if (!parseNumber(name, value, &number)) return false;
        if (number <= 0) return refuse("--sigma: " + value + " is not above 0");
        o.sigma = number;
    } else if (name == "--threshold") {
        if (!parseNumber(name, value, &number)) return false;
        if (number < 0) return refuse("--threshold: " + value + " is below 0");
        o.threshold = number;
        used.threshold = true;
    } else if (name == "--output") {
        // outputDirOf() reads an empty outputDir as no --output at all, so `--output=` would
        // otherwise write into the night itself.
        if (value.empty()) return refuse("--output: the directory is empty");
        o.outputDir = value;
        used.output = true;
    } else if (name == "--follow") {
        o.follow = true;
    } else if (name == "--idle") {
        if (!parseNumber(name, value, &number)) return false;
        if (number <= 0) return refuse("--idle: " + value + " is not above 0 seconds");
        o.idleSeconds = number;
        used.idle = true;
    } else if (name == "--until") {
        if (!parseClock(value, &o.untilMinuteUtc)) return false;
        used.until = true;
    } else if (name == "--exit-when-idle") {
        o.exitWhenIdle = true;
    } else if (name == "--astrometry") {
        o.astrometry = true;
    } else if (name == "--site") {
        if (!parseSite(value, o)) return false;
    } else if (name == "--no-report") {
        o.report = false;
    } else {
        return refuse("unknown option '" + name + "' (meteordetect --help lists the options)");
    }
    return true;
}

// The option at words[i] (and its value, as "--name=value" or the next word); advances i past
// what it took.
bool takeOption(const std::vector<std::string>& words, size_t& i, RunOptions& o, OptionUse& used,
                RunAction& action) {
    std::string name = words[i], value;
    // The first equals sign splits the word, so `--output=a=b` names the directory "a=b".
    const size_t equals = name.find('=');
    const bool inlineValue = equals != std::string::npos;
    if (inlineValue) {
        value = name.substr(equals + 1);
        name.resize(equals);
    }
    if (takesValue(name) && !inlineValue) {
        if (i + 1 >= words.size()) return refuse(name + " needs a value");
        // The next word is the value whatever it starts with: `--site -33.9,18.4` works, and
        // `--sigma --follow` is refused as not a number.
        value = words[++i];
    } else if (!takesValue(name) && inlineValue) {
        return refuse(name + " takes no value");
    }
    ++i;
    return applyOption(name, value, o, used, action);
}

// The bare "--" is left out because parseRunOptions() takes it as the end of the options. A word
// with a single dash is no option either and can be a night.
bool isOption(const std::string& word) { return word.size() > 2 && word.compare(0, 2, "--") == 0; }

// Width and height keep the low 16 bits of the parsed value; only 1 to 32767 can size a frame.
bool parseSide(const char* name, const char* text, int* side) {
    const long parsed = strtol(text, nullptr, 10);
    // The range is tested on the long, before the cast to short: 65537 is refused rather than cut
    // to 1. A text without digits parses as 0 and is refused too, while "640x480" gives 640, as
    // strtol stops at the x.
    if (parsed < 1 || parsed > 32767) {
        fprintf(stderr, "%s: '%s' is not a number from 1 to 32767\n", name, text);
        return false;
    }
    *side = static_cast<short>(parsed);
    return true;
}

bool parseClassicThreshold(const char* text, double* threshold) {
    char* end = nullptr;
    const double parsed = strtod(text, &end);
    // Looser than wholeNumber(): it is enough that `end` moved, so "0.001x" gives 0.001.
    if (end == text || std::isnan(parsed)) {
        fprintf(stderr, "detect threshold: '%s' is not a number\n", text);
        return false;
    }
    *threshold = static_cast<float>(parsed);
    return true;
}

// `<width> <height> <ser path> [detect threshold]`, read as it always has been.
bool takeClassicWords(const std::vector<std::string>& words, const OptionUse& used, RunOptions& o) {
    // Needs the three or four words that parseRunOptions() has counted. The first bad side ends
    // the test, so one line is printed even when both are wrong.
    if (!parseSide("width", words[0].c_str(), &o.width) ||
        !parseSide("height", words[1].c_str(), &o.height))
        return false;
    if (words[2].size() > kLongestWorkDir) {
        fprintf(stderr, "ser path: longer than %zu bytes\n", kLongestWorkDir);
        return false;
    }
    o.nights = {words[2]};
    // Without a fourth word the threshold stays as --threshold or the default left it.
    if (words.size() < 4) return true;
    if (used.threshold)
        return refuse("the detect threshold is given twice (--threshold and the fourth word)");
    return parseClassicThreshold(words[3].c_str(), &o.threshold);
}

// What only the night form or only a followed night can do, and a threshold that would make
// the classic detector find nothing.
bool formAllowsOptions(const RunOptions& o, const OptionUse& used) {
    // Reads the detector, so it must be settled before this call. The ceiling itself is refused as
    // well; the adaptive detector has no such limit here.
    if (o.detector == DetectorKind::classic && o.threshold >= kMeteorRateCeiling) {
        char line[160];
        snprintf(line, sizeof line,
                 "detect threshold %g: not below %g, the share above which no frame is a meteor",
                 o.threshold, kMeteorRateCeiling);
        return refuse(line);
    }
    const char* nightForm = "only in the night form (meteordetect [options] <night>...)";
    if (o.classicForm && o.follow) return refuse(std::string("--follow: ") + nightForm);
    if (o.classicForm && used.output) return refuse(std::string("--output: ") + nightForm);
    // The typed flag is tested, not the value: `--idle 30` without --follow is refused although 30
    // is the default.
    if (!o.follow) {
        if (used.idle) return refuse("--idle: only with --follow");
        if (used.until) return refuse("--until: only with --follow");
        if (o.exitWhenIdle) return refuse("--exit-when-idle: only with --follow");
    }
    return true;
}

bool takeNights(const std::vector<std::string>& words, RunOptions& o) {
    if (words.empty()) return refuse("no night given (meteordetect [options] <night>...)");
    for (const std::string& night : words) {
        if (night.empty()) return refuse("a night's directory is empty text");
        if (night.size() > kLongestWorkDir)
            return refuse(night + ": longer than " + std::to_string(kLongestWorkDir) + " bytes");
    }
    o.nights = words;
    return true;
}

void printClassicUsage(const char* program) {
    printf("usage:%s <width> <height> <ser path> [detect threshold]\n", program);
    printf("example: %s 1024 1024 workdir 0.001\n", program);
}

}  // namespace

// Leading options are applied first, then the words left decide the form, and each form makes its
// own checks. A refusal has already printed its line. `o` may be half filled unless the answer is
// RunAction::run.
RunAction parseRunOptions(int argc, char** argv, RunOptions& o) {
    o = RunOptions{};
    // Skips the program's name, so argc must be at least 1.
    const std::vector<std::string> words(argv + 1, argv + argc);
    OptionUse used;
    RunAction action = RunAction::run;
    size_t i = 0;
    bool anyOption = false;
    while (i < words.size() && isOption(words[i])) {
        anyOption = true;
        if (!takeOption(words, i, o, used, action)) return RunAction::refused;
    }
    if (i < words.size() && words[i] == "--") ++i;
    // Asked before the words are looked at, so `--help` alone is not refused for want of a night.
    // An unknown option after it still is, in the loop above.
    if (action != RunAction::run) return action;
    const std::vector<std::string> rest(words.begin() + static_cast<long>(i), words.end());
    // No words and no options also count as classic, which brings up the usage below; `--sigma 4`
    // alone goes to the night form and is refused in takeNights().
    o.classicForm = isClassicForm(rest) || (!anyOption && rest.empty());
    if (o.classicForm) {
        if (rest.size() != 3 && rest.size() != 4) {
            // Without options, as it always was: the usage on standard output; what is wrong
            // on standard error.
            if (!anyOption) printClassicUsage(argv[0]);
            if (rest.empty())
                refuse("no night given (meteordetect --help shows both forms)");
            else
                refuse("the classic form is <width> <height> <ser path> [detect threshold], not " +
                       std::to_string(rest.size()) + (rest.size() == 1 ? " word" : " words") +
                       " (meteordetect --help shows both forms)");
            return RunAction::refused;
        }
        // Options must come before the classic words: in `640 480 workdir --follow` the last word
        // is read as the threshold and refused.
        if (!takeClassicWords(rest, used, o)) return RunAction::refused;
        return formAllowsOptions(o, used) ? RunAction::run : RunAction::refused;
    }
    // The night form: options may also follow the nights, up to a "--".
    std::vector<std::string> nights;
    // In `-- --odd` the loop starts behind the "--", and --odd must stay a night.
    bool optionsEnded = i > 0 && words[i - 1] == "--";
    while (i < words.size()) {
        // Just the "--" that ends the options is dropped; a later one is kept as a night.
        if (!optionsEnded && words[i] == "--") {
            optionsEnded = true;
            ++i;
        } else if (!optionsEnded && isOption(words[i])) {
            // An option between nights holds for all of them: `a --sigma 4 b` examines both with
            // 4.
            if (!takeOption(words, i, o, used, action)) return RunAction::refused;
        } else {
            nights.push_back(words[i++]);
        }
    }
    if (action != RunAction::run) return action;
    // Must come before formAllowsOptions(), whose threshold ceiling depends on the detector.
    if (!used.detector) o.detector = kNightFormDetector;
    if (!formAllowsOptions(o, used) || !takeNights(nights, o)) return RunAction::refused;
    return RunAction::run;
}

void printRunHelp(const char* program) {
    // Taken from the constant that parseRunOptions() uses, so the help follows a change of it. The
    // other defaults below are typed text and have to be changed by hand.
    const char* detector = kNightFormDetector == DetectorKind::classic ? "classic" : "adaptive";
    printf("usage: %s [options] <night>...\n", program);
    printf("       %s [--detector classic|adaptive] [--sigma K] [--threshold T]\n", program);
    printf("           <width> <height> <ser path> [detect threshold]\n");
    // The text is itself a printf format, so a percent sign added to it has to be doubled.
    printf(
        "Finds meteors in every SER recording of each night's work directory; the frame size\n"
        "comes from each recording's header. The second form is the classic one: one work\n"
        "directory of recordings of the size typed, the classic detector unless --detector\n"
        "says otherwise.\n");
    printf("options:\n");
    printf("  --detector classic|adaptive  the detector (default in the night form: %s)\n",
           detector);
    printf(
        "  --sigma K           adaptive detector: a sample is brightened where it exceeds the\n"
        "                      mean of the last frames by K times the noise measured at its\n"
        "                      brightness (default 5; lower finds fainter meteors and more "
        "noise)\n");
    printf(
        "  --threshold T       classic: the least share of brightened samples, in percent of\n"
        "                      the frame (default 0.002); adaptive: the least share of the\n"
        "                      frame that a meteor's largest object covers (default 0: any)\n");
    printf("  --output DIR        write each night's outputs into DIR/<night's name>/\n");
    printf("  --follow            follow a night that is still being recorded\n");
    printf(
        "  --idle SECONDS      with --follow: a night without a new frame for this long is\n"
        "                      idle (default 30)\n");
    printf("  --until HH:MM       with --follow: stop following at this UTC time\n");
    printf("  --exit-when-idle    with --follow: end once the night is idle\n");
    printf("  --astrometry        sky positions of the meteors from the recordings' stars\n");
    printf("  --site LAT,LON[,HEIGHT]  the station: degrees north, east, metres\n");
    printf("  --no-report         no night report (report.html, report/)\n");
    printf("  --help, --version   this text; the version\n");
    printf("example: %s /data/2026-12-21\n", program);
    printf("example: %s 1024 1024 workdir 0.001\n", program);
}
