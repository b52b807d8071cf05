// astrometry-engine reads the stars as a FITS binary table (X, Y and FLUX, pixels counted from
// 1, as FITS counts them, brightest first) whose primary header says what to do: the picture's
// size, the range of scales, how many stars to build figures from, the processor time and where
// the answer goes, a FITS header of world-coordinate cards. solve-field writes such a file and
// runs the engine on it through a shell; writing it here spares a run two programs started
// (about half of the solver's cost on a field of real stars).
#include "astrometry_solver.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "astrometry_catalogue.h"
#include "astrometry_fitsfile.h"

extern char** environ;

namespace {

// A FITS card of 80 characters: a keyword with a value (texts quoted), or END.
std::string card(const std::string& key, const std::string& value, bool text = false) {
    std::string c = key;
    c.resize(8, ' ');
    c += "= ";
    std::string v = text ? "'" + value + "'" : value;
    if (!text && v.size() < 20) v = std::string(20 - v.size(), ' ') + v;
    c += v;
    c.resize(80, ' ');
    return c;
}

void padTo2880(std::string& s, char fill) { s.resize((s.size() + 2879) / 2880 * 2880, fill); }

void putBigFloat(std::string& s, float v) {
    std::uint32_t bits;
    memcpy(&bits, &v, sizeof bits);
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(bits >> shift));
}

std::string decimal(double v) {
    char text[32];
    snprintf(text, sizeof text, "%.6f", v);
    return text;
}

// The job's cards: scales in seconds of arc per pixel, the depth as the range of stars (by
// brightness) that figures are built from, the answer's file.
std::string jobCards(const SolveJob& job, int seconds, const std::string& wcs,
                     const std::string& solved) {
    std::string c =
        card("IMAGEW", std::to_string(job.width)) + card("IMAGEH", std::to_string(job.height)) +
        card("ANRUN", "T") + card("ANCLIM", std::to_string(seconds)) + card("ANXCOL", "X", true) +
        card("ANYCOL", "Y", true) + card("ANVERUNI", "T") + card("ANVERDUP", "F") +
        card("ANAPPL1", decimal(job.lowDeg * 3600 / job.width)) +
        card("ANAPPU1", decimal(job.highDeg * 3600 / job.width)) + card("ANTWEAK", "F") +
        card("ANSOLVED", solved, true) + card("ANWCS", wcs, true);
    if (job.depth > 0) c += card("ANDPL1", "1") + card("ANDPU1", std::to_string(job.depth));
    return c;
}

bool writeStarTable(const std::string& path, const std::vector<ImageStar>& stars,
                    const std::string& jobCards) {
    std::string primary = card("SIMPLE", "T") + card("BITPIX", "8") + card("NAXIS", "0") +
                          card("EXTEND", "T") + jobCards;
    primary += std::string("END").append(77, ' ');
    padTo2880(primary, ' ');
    std::string table =
        card("XTENSION", "BINTABLE", true) + card("BITPIX", "8") + card("NAXIS", "2") +
        card("NAXIS1", "12") + card("NAXIS2", std::to_string(stars.size())) + card("PCOUNT", "0") +
        card("GCOUNT", "1") + card("TFIELDS", "3") + card("TTYPE1", "X", true) +
        card("TFORM1", "E", true) + card("TTYPE2", "Y", true) + card("TFORM2", "E", true) +
        card("TTYPE3", "FLUX", true) + card("TFORM3", "E", true);
    table += std::string("END").append(77, ' ');
    padTo2880(table, ' ');
    std::string rows;
    for (const ImageStar& s : stars) {
        putBigFloat(rows, static_cast<float>(s.x + 1));
        putBigFloat(rows, static_cast<float>(s.y + 1));
        putBigFloat(rows, static_cast<float>(s.flux));
    }
    padTo2880(rows, '\0');
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const std::string all = primary + table + rows;
    const bool ok = fwrite(all.data(), 1, all.size(), f) == all.size();
    return fclose(f) == 0 && ok;
}

// The program's path on $PATH, "" when it is on none of its folders.
std::string onPath(const char* program) {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "";
    size_t at = 0;
    while (at <= dirs.size()) {
        const size_t end = dirs.find(':', at);
        const std::string dir = dirs.substr(at, end == std::string::npos ? end : end - at);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return "";
}

void removeFolder(const std::string& dir) {
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(dir.c_str());
}

// Runs the program with its output into `log`, ended by the system after `seconds` of processor
// time (the engine's own limit is looked at only now and then: a field it cannot identify kept
// it searching for half as long again, and with a narrow range of scales six times as long);
// its exit status (128 and the signal's number when a signal ended it), or -1 when it did not
// run.
int runProgram(const std::vector<std::string>& args, const std::string& log, int seconds) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int started = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return -1;
    // Set once it runs: the processor time it has had by then counts too. (A fork to set it
    // before would copy the run's page tables, and its pages written meanwhile.)
    const rlimit bound = {static_cast<rlim_t>(seconds), static_cast<rlim_t>(seconds) + 1};
    prlimit(pid, RLIMIT_CPU, &bound, nullptr);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool readSolution(const std::string& path, TanSolution* tan) {
    std::string error;
    const std::vector<FitsUnit> units = readFitsUnits(path, &error);
    if (units.empty() || fitsCard(units[0], "CTYPE1").rfind("RA---TAN", 0) != 0) return false;
    const FitsUnit& u = units[0];
    tan->raDeg = fitsCardNumber(u, "CRVAL1", 0);
    tan->decDeg = fitsCardNumber(u, "CRVAL2", 0);
    tan->crpixX = fitsCardNumber(u, "CRPIX1", 1) - 1;
    tan->crpixY = fitsCardNumber(u, "CRPIX2", 1) - 1;
    const char* names[4] = {"CD1_1", "CD1_2", "CD2_1", "CD2_2"};
    for (int i = 0; i < 4; ++i) tan->cd[i] = fitsCardNumber(u, names[i], 0);
    return tanScale(*tan) > 0;
}

bool writeText(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return false;
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

}  // namespace

sky::Vec3 tanPixelToSky(const TanSolution& tan, double x, double y) {
    const double dx = x - tan.crpixX, dy = y - tan.crpixY;
    // Intermediate world coordinates: degrees on the tangent plane, x towards the east.
    const double u = (tan.cd[0] * dx + tan.cd[1] * dy) * sky::kDeg;
    const double v = (tan.cd[2] * dx + tan.cd[3] * dy) * sky::kDeg;
    const sky::ArcFrame f = sky::arcFrame(sky::unitOf(tan.raDeg, tan.decDeg));
    return sky::normalised(
        sky::plus(f.centre, sky::plus(sky::scaled(f.east, u), sky::scaled(f.north, v))));
}

double tanScale(const TanSolution& tan) {
    return std::sqrt(std::fabs(tan.cd[0] * tan.cd[3] - tan.cd[1] * tan.cd[2]));
}

std::string solverMissing() {
    const bool solver = !onPath("astrometry-engine").empty();
    const bool index = solver && indexFilesThere(astrometryIndexDir());
    if (solver && index) return "";
    return std::string("sky positions need astrometry.net") +
           (solver ? " index files in " + astrometryIndexDir() : "") +
           ": install the Debian packages astrometry.net astrometry-data-tycho2-10-19; "
           "running without sky positions";
}

bool solveStars(const std::vector<ImageStar>& stars, const SolveJob& job, int seconds,
                TanSolution* tan, std::string* why) {
    const std::string program = onPath("astrometry-engine");
    if (program.empty()) {
        *why = "astrometry-engine not found";
        return false;
    }
    const char* tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/meteordetect-solve-XXXXXX";
    if (!mkdtemp(dir.data())) {
        *why = std::string("no temporary folder: ") + strerror(errno);
        return false;
    }
    const std::string axy = dir + "/stars.axy", config = dir + "/engine.cfg";
    const std::string wcs = dir + "/field.wcs";
    bool solved = false;
    // The engine reads the index files of the folder the catalogue comes from.
    if (!writeStarTable(axy, stars, jobCards(job, seconds, wcs, dir + "/field.solved")) ||
        !writeText(config, "add_path " + astrometryIndexDir() + "\nautoindex\n")) {
        *why = "cannot write the star list";
    } else {
        const int status = runProgram({program, "-c", config, axy}, dir + "/solve.log", seconds);
        solved = status == 0 && readSolution(wcs, tan);
        if (!solved) *why = status < 0 ? "astrometry-engine did not run" : "field not identified";
    }
    removeFolder(dir);
    return solved;
}
