// solve-field reads the stars as a FITS binary table (X, Y and FLUX, pixels counted from 1, as
// FITS counts them) and writes the solution as a FITS header of world-coordinate cards.
#include "astrometry_solver.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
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

bool writeStarTable(const std::string& path, const std::vector<ImageStar>& stars) {
    std::string primary =
        card("SIMPLE", "T") + card("BITPIX", "8") + card("NAXIS", "0") + card("EXTEND", "T");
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

// Runs the program with its output into `log`; its exit status, or -1 when it did not run.
int runProgram(const std::vector<std::string>& args, const std::string& log) {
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
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

std::string decimal(double v) {
    char text[32];
    snprintf(text, sizeof text, "%.3f", v);
    return text;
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
    const bool solver = !onPath("solve-field").empty();
    const bool index = solver && indexFilesThere(astrometryIndexDir());
    if (solver && index) return "";
    return std::string("sky positions need astrometry.net") +
           (solver ? " index files in " + astrometryIndexDir() : "") +
           ": install the Debian packages astrometry.net astrometry-data-tycho2-10-19; "
           "running without sky positions";
}

bool solveStars(const std::vector<ImageStar>& stars, int width, int height, double lowDeg,
                double highDeg, int seconds, TanSolution* tan, std::string* why) {
    const std::string program = onPath("solve-field");
    if (program.empty()) {
        *why = "solve-field not found";
        return false;
    }
    const char* tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/meteordetect-solve-XXXXXX";
    if (!mkdtemp(dir.data())) {
        *why = std::string("no temporary folder: ") + strerror(errno);
        return false;
    }
    const std::string xy = dir + "/stars.xy";
    bool solved = false;
    if (!writeStarTable(xy, stars)) {
        *why = "cannot write the star list";
    } else {
        const std::vector<std::string> args = {program,
                                               "--overwrite",
                                               "--no-plots",
                                               "--no-tweak",
                                               "--no-remove-lines",
                                               "--uniformize",
                                               "0",
                                               "--cpulimit",
                                               std::to_string(seconds),
                                               "--width",
                                               std::to_string(width),
                                               "--height",
                                               std::to_string(height),
                                               "--x-column",
                                               "X",
                                               "--y-column",
                                               "Y",
                                               "--sort-column",
                                               "FLUX",
                                               "--scale-units",
                                               "degwidth",
                                               "--scale-low",
                                               decimal(lowDeg),
                                               "--scale-high",
                                               decimal(highDeg),
                                               "--dir",
                                               dir,
                                               "--out",
                                               "field",
                                               "--new-fits",
                                               "none",
                                               "--corr",
                                               "none",
                                               "--rdls",
                                               "none",
                                               "--match",
                                               "none",
                                               "--index-xyls",
                                               "none",
                                               "--temp-dir",
                                               dir,
                                               xy};
        const int status = runProgram(args, dir + "/solve.log");
        solved = status == 0 && readSolution(dir + "/field.wcs", tan);
        if (!solved) *why = status < 0 ? "solve-field did not run" : "field not identified";
    }
    removeFolder(dir);
    return solved;
}
