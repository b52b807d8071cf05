// The night report's page, report.html: a header with what the run examined, a timeline of the
// night as an inline SVG, one card per meteor, and the summary picture. Everything it shows
// lies in report/ beside it; it needs no script and nothing from elsewhere.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "astrometry_run.h"
#include "report_private.h"
#include "run_options.h"
#include "timestamp.h"

namespace {

// Time stamps in this file count steps of 100 ns, so ten million of them make a second.
constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kTicksPerMinute = 60 * kTicksPerSecond;
// The timeline counts meteors per ten minutes, in at most this many bars (a night of several
// days, or wild time stamps, get wider bars in steps of ten minutes).
constexpr std::int64_t kBinTicks = 10 * kTicksPerMinute;
// 288 bars of ten minutes span 48 hours.
constexpr std::int64_t kMostBins = 288;
// 1970-01-01 in ticks, for the run's own start.
constexpr std::int64_t kUnixEpochTicks = 621355968000000000;

// Paths, table fields and file names pass through here before they enter the HTML. The double
// quote is replaced too, because the result also stands inside attributes such as src and id; a
// single quote stays as it is, so those attributes must keep their double quotes.
std::string escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// `fmt` must hold exactly one conversion, for a double; a result longer than 63 characters is cut.
std::string format(const char* fmt, double a) {
    char text[64];
    snprintf(text, sizeof text, fmt, a);
    return text;
}

std::string number(long long n) { return std::to_string(n); }

// Without the date only hours and minutes are given, short enough for the axis labels of the
// timeline.
std::string dateTime(std::int64_t ticks, bool withDate = true) {
    int y, mo, d, h, mi, s, us;
    timestamp2date(static_cast<long>(ticks), &y, &mo, &d, &h, &mi, &s, &us);
    char text[64];
    if (withDate)
        snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
    else
        snprintf(text, sizeof text, "%02d:%02d", h, mi);
    return text;
}

// Below two minutes a duration keeps tenths of a second; from there it is rounded to whole
// minutes, and hours appear from 120 minutes on. Example: 5400 s gives "90 min"; 9000 s is 150
// minutes and gives "2 h 30 min".
std::string span(double seconds) {
    if (seconds < 120) return format("%.1f s", seconds);
    const long long minutes = std::llround(seconds / 60);
    if (minutes < 120) return number(minutes) + " min";
    return number(minutes / 60) + " h " + number(minutes % 60) + " min";
}

// Trailing slashes go first, or nothing would be left after the last one: "/data/night/" is cut to
// "/data/night" and gives "night".
std::string baseName(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An id other than 0, 9, 10 and 11 takes the last branch, so a further mosaic needs a case of its
// own here.
std::string mosaicName(int colorId, int depth) {
    const char* kind = colorId == 0    ? "mono"
                       : colorId == 9  ? "GRBG"
                       : colorId == 10 ? "GBRG"
                       : colorId == 11 ? "BGGR"
                                       : "RGGB";
    return std::string(kind) + ", " + number(depth) + " bits";
}

// header() repeats this condition, negated, for its table rows; change both together, or the
// counts and the rows disagree.
bool examined(const ReportRecording& r) { return r.skipped.empty() && r.examined > 0; }

// The time the examined recordings cover: from the earliest first frame to the latest last.
struct Covered {
    // Both times count only when `any` is true; zero alone does not mark a missing time.
    std::int64_t first = 0, last = 0;
    bool any = false;
};

// The first entry accepted sets both ends whatever its values, and later ones only widen them. The
// header's duration and the timeline's axis both come from here, so they agree.
Covered coveredOf(const ReportNight& night) {
    Covered c;
    for (const ReportRecording& r : night.recordings) {
        if (!examined(r)) continue;
        if (!c.any || r.firstTicks < c.first) c.first = r.firstTicks;
        if (!c.any || r.lastTicks > c.last) c.last = r.lastTicks;
        c.any = true;
    }
    // Meteors widen the span as well, so none starts before the left end of the timeline, and a
    // night with meteors has an axis even when no recording passes examined().
    for (const ReportMeteor& m : night.meteors) {
        if (!c.any || m.track.firstTicks < c.first) c.first = m.track.firstTicks;
        if (!c.any || m.track.lastTicks > c.last) c.last = m.track.lastTicks;
        c.any = true;
    }
    return c;
}

// The page takes this text unescaped into its style element. The class names must match those
// written by timeline(), header() and card(): the axis, for one, has no stroke of its own and
// would not be drawn without its rule.
const char kStyle[] = R"(
body{margin:0;background:#0d1117;color:#d6dde6;font:15px/1.45 system-ui,sans-serif}
main{max-width:1240px;margin:0 auto;padding:16px 20px 40px}
h1{font-size:24px;margin:8px 0 4px}h2{font-size:18px;margin:0 0 8px}
a{color:#8cc4ff}.lede{color:#9fb0c2;margin:0 0 12px}
dl.facts{display:grid;grid-template-columns:max-content 1fr;gap:2px 16px;margin:0 0 12px}
dt{color:#9fb0c2}dd{margin:0}
table{border-collapse:collapse}td,th{padding:2px 8px 2px 0;text-align:left;vertical-align:top}
th{color:#9fb0c2;font-weight:normal}
.recordings td{border-top:1px solid #222b36}.skipped{color:#e0a060}
section{margin:22px 0}
svg.timeline{width:100%;height:auto;background:#111821;border-radius:6px}
svg .bar{fill:#ffb84d}svg .span{fill:#3d6fa8}svg text{fill:#9fb0c2;font-size:11px}
svg .axis{stroke:#3a4654}
.meteor{background:#141b24;border-radius:8px;padding:12px 14px;margin:14px 0}
.media{display:flex;flex-wrap:wrap;gap:14px}
figure{margin:0;max-width:100%}figcaption{color:#9fb0c2;font-size:13px}
img.still,video.clip{display:block;max-width:100%;height:auto;background:#000;border-radius:4px}
img.summary{display:block;max-width:100%;height:auto}
.figures{align-self:flex-start}
)";

// Meteors per bin and the recordings as spans along the covered time.
std::string timeline(const ReportNight& night) {
    const Covered c = coveredOf(night);
    // Without a single time there is no axis to draw; the page then keeps the section's heading
    // and caption alone.
    if (!c.any) return "";
    std::int64_t bin = kBinTicks;
    // The start is rounded down to a full ten minutes; adding kBinTicks before the second
    // remainder keeps it rounding down for negative ticks too. Example: 21:03 to 21:47 starts at
    // 21:00 and gives 47 / 10 + 1 = 5 bins.
    const std::int64_t t0 = c.first - ((c.first % kBinTicks) + kBinTicks) % kBinTicks;
    while ((c.last - t0) / bin + 1 > kMostBins) bin += kBinTicks;
    // The one added is the bin that holds the last moment itself. Example: 72 hours from a full
    // ten minutes would need 433 bins, so the loop widens them to twenty minutes and 217 remain.
    const std::int64_t bins = (c.last - t0) / bin + 1;
    std::vector<int> counts(static_cast<size_t>(bins), 0);
    // A meteor counts once, in the bin where it starts; the clamp keeps the index inside `counts`
    // for a time outside the axis.
    for (const ReportMeteor& m : night.meteors)
        ++counts[static_cast<size_t>(
            std::clamp<std::int64_t>((m.track.firstTicks - t0) / bin, 0, bins - 1))];
    // The floor of 1 gives the scale a label in a night without meteors and keeps the divisor of
    // the bar heights above zero.
    const int most = std::max(1, *std::max_element(counts.begin(), counts.end()));

    // These are units of the viewBox written out below, 960 by 150, and must change with it: bars
    // stand on y = 100, recordings lie from 108 to 118, labels at 140.
    const double width = 960, left = 40, right = 10, barTop = 10, barHeight = 90;
    const double plot = width - left - right, spanY = barTop + barHeight + 8;
    // Maps t0 to x = 40 and the end of the last bin, not the last time stamp, to x = 950.
    const auto xOf = [&](std::int64_t ticks) {
        return left + plot * static_cast<double>(ticks - t0) / static_cast<double>(bins * bin);
    };
    std::string svg =
        "<svg class=\"timeline\" viewBox=\"0 0 960 150\" role=\"img\" "
        "aria-label=\"meteors per " +
        number(bin / kTicksPerMinute) + " minutes\">\n";
    svg += "<line class=\"axis\" x1=\"" + format("%.1f", left) + "\" y1=\"" +
           format("%.1f", barTop + barHeight) + "\" x2=\"" + format("%.1f", width - right) +
           "\" y2=\"" + format("%.1f", barTop + barHeight) + "\"/>\n";
    svg += "<text x=\"4\" y=\"" + format("%.0f", barTop + 10) + "\">" + number(most) + "</text>\n";
    for (std::int64_t i = 0; i < bins; ++i) {
        const int n = counts[static_cast<size_t>(i)];
        if (n == 0) continue;
        // The fullest bin takes the whole height. With `most` 4, a single meteor gives 90 * 1 / 4
        // = 22.5, drawn from y = 77.5 since SVG counts y downwards.
        const double h = barHeight * n / most;
        // One unit of the width is left as a gap to the next bar; at 288 bins a bar is still about
        // 2.2 wide.
        const double x = xOf(t0 + i * bin), w = std::max(1.0, xOf(t0 + (i + 1) * bin) - x - 1);
        svg += "<rect class=\"bar\" data-count=\"" + number(n) + "\" x=\"" + format("%.1f", x) +
               "\" y=\"" + format("%.1f", barTop + barHeight - h) + "\" width=\"" +
               format("%.1f", w) + "\" height=\"" + format("%.1f", h) + "\"><title>" +
               dateTime(t0 + i * bin) + ": " + number(n) + (n == 1 ? " meteor" : " meteors") +
               "</title></rect>\n";
    }
    for (const ReportRecording& r : night.recordings) {
        if (!examined(r)) continue;
        // The least width keeps a short recording visible: 30 s on a ten-hour axis would be only
        // 0.8 wide.
        const double x = xOf(r.firstTicks), w = std::max(2.0, xOf(r.lastTicks) - x);
        svg += "<rect class=\"span\" x=\"" + format("%.1f", x) + "\" y=\"" + format("%.1f", spanY) +
               "\" width=\"" + format("%.1f", w) + "\" height=\"10\"><title>" + escaped(r.path) +
               "</title></rect>\n";
    }
    const std::int64_t labels = std::min<std::int64_t>(bins, 8);
    for (std::int64_t i = 0; i <= labels; ++i) {
        // Multiplying before dividing spreads the labels evenly while each stays on a bin's edge:
        // 20 bins and 8 steps give the edges 0, 2, 5, 7, 10 and so on to 20.
        const std::int64_t at = t0 + (bins * i / labels) * bin;
        // The label at the right end would begin at x = 950 and run out of the picture, so it is
        // held at 926.
        svg += "<text x=\"" + format("%.1f", std::min(xOf(at), width - 34)) + "\" y=\"140\">" +
               dateTime(at, false) + "</text>\n";
    }
    return svg + "</svg>\n";
}

std::string header(const ReportNight& night, double seconds) {
    int examinedCount = 0, skippedCount = 0;
    long long frames = 0;
    for (const ReportRecording& r : night.recordings) {
        if (examined(r))
            ++examinedCount;
        else
            ++skippedCount;
        frames += r.examined;
    }
    const Covered c = coveredOf(night);
    const size_t meteors = night.meteors.size();
    std::string h = "<header>\n<h1>Meteors of " + escaped(baseName(night.nightDir)) + "</h1>\n";
    h += "<p class=\"lede\">" + number(static_cast<long long>(meteors)) +
         (meteors == 1 ? " meteor" : " meteors") + " in " + number(examinedCount) +
         (examinedCount == 1 ? " recording" : " recordings") + "</p>\n<dl class=\"facts\">\n";
    h += "<dt>Night</dt><dd>" + escaped(night.nightDir) + "</dd>\n";
    h += "<dt>Recordings</dt><dd>" + number(examinedCount) + " examined, " + number(skippedCount) +
         " skipped</dd>\n";
    if (c.any)
        h += "<dt>Time covered</dt><dd>" + dateTime(c.first) + " to " + dateTime(c.last) +
             " UTC (" + span(static_cast<double>(c.last - c.first) / kTicksPerSecond) + ")</dd>\n";
    h += "<dt>Frames examined</dt><dd>" + number(frames) + "</dd>\n";
    const bool adaptive = runOptions.detector == DetectorKind::adaptive;
    h += "<dt>Detector</dt><dd>" + std::string(adaptive ? "adaptive" : "classic") +
         ", detection threshold " + format("%g", night.threshold) + " % of the frame";
    if (adaptive && runOptions.sigma > 0) h += ", sigma " + format("%g", runOptions.sigma);
    // The start is kept in Unix seconds, while dateTime() takes ticks, hence the shift to the
    // other epoch.
    h += "</dd>\n<dt>Run</dt><dd>started " +
         dateTime(kUnixEpochTicks + night.startedUnix * kTicksPerSecond) + " UTC, took " +
         format("%.1f s", seconds) + "</dd>\n</dl>\n";
    h += "<table class=\"recordings\">\n<tr><th>Recording</th><th>Frames</th><th>Format</th>"
         "<th>From</th><th>To</th><th>Meteors</th></tr>\n";
    for (const ReportRecording& r : night.recordings) {
        h += "<tr><td>" + escaped(r.path) + "</td>";
        // One cell spans the five remaining columns, since such a recording has no examined frames
        // to describe.
        if (!r.skipped.empty() || r.examined == 0) {
            h += "<td colspan=\"5\" class=\"skipped\">skipped: " +
                 escaped(r.skipped.empty() ? "no frames" : r.skipped) + "</td></tr>\n";
            continue;
        }
        long long own = 0;
        // Meteors belong to a recording by exact equality of the path strings; each match adds 1.
        for (const ReportMeteor& m : night.meteors) own += m.track.path == r.path;
        h += "<td>" + number(r.examined) + "</td><td>" + number(r.width) + " x " +
             number(r.height) + ", " + mosaicName(r.colorId, r.depth) + "</td><td>" +
             dateTime(r.firstTicks) + "</td><td>" + dateTime(r.lastTicks) + "</td><td>" +
             number(own) + "</td></tr>\n";
    }
    return h + "</table>\n</header>\n";
}

// Only the value is escaped, so `name` must already be valid HTML, as the literals in card() are.
std::string figure(const char* name, const std::string& value) {
    return "<tr><th>" + std::string(name) + "</th><td>" + escaped(value) + "</td></tr>\n";
}

std::string card(const ReportMeteor& m) {
    std::vector<std::string> f = m.fields;
    // A short row is filled up with empty fields, so that f[0] to f[17] below exist; this is a
    // copy, and the night's own row stays as it was.
    f.resize(18);
    const std::string id = "meteor-" + f[0];
    std::string c = "<article class=\"meteor\" id=\"" + escaped(id) + "\">\n<h2>Meteor " +
                    escaped(f[0]) + " <small>" + escaped(f[5] + " " + f[6]) + "</small></h2>\n";
    c += "<div class=\"media\">\n";
    if (!m.still.empty())
        c += "<figure style=\"width:" + number(m.stillWidth) +
             "px\"><img class=\"still\" src=\"report/" + escaped(m.still) + "\" width=\"" +
             number(m.stillWidth) + "\" height=\"" + number(m.stillHeight) + "\" alt=\"meteor " +
             escaped(f[0]) + " stacked\"><figcaption>frames " + escaped(f[2] + " to " + f[3]) +
             " stacked; green ring: start, red ring: end</figcaption></figure>\n";
    // The clip is shown as large as the still, which it is cut like.
    const int w = m.stillWidth ? m.stillWidth : m.clipWidth;
    // Width and height both depend on stillWidth, so that they come from the same picture.
    const int h = m.stillWidth ? m.stillHeight : m.clipHeight;
    // Browsers commonly let a video start by itself only when it is muted, so `autoplay` relies on
    // `muted`.
    if (!m.clip.empty())
        c += "<figure style=\"width:" + number(w) + "px\"><video class=\"clip\" src=\"report/" +
             escaped(m.clip) + "\" data-frames=\"" + number(m.clipFrames) + "\" data-rate=\"" +
             format("%g", m.clipRate) + "\" width=\"" + number(w) + "\" height=\"" + number(h) +
             "\" controls muted loop autoplay playsinline preload=\"auto\"></video><figcaption>"
             "frames " +
             number(m.clipFirst) + " to " + number(m.clipLast) + " at " + format("%g", m.clipRate) +
             " frames/s</figcaption></figure>\n";
    c += "<table class=\"figures\">\n";
    c += figure("Recording", f[1]);
    c += figure("Frames in recording", f[2] + " to " + f[3] + " (" + f[4] + " detected)");
    c += figure("First", f[5] + " " + f[6]);
    c += figure("Last", f[7] + " " + f[8]);
    c += figure("Duration s", f[9]);
    c += figure("From x, y", f[10] + ", " + f[11]);
    c += figure("To x, y", f[12] + ", " + f[13]);
    c += figure("Length pix", f[14]);
    c += figure("Direction deg", f[15].empty() ? "none (did not move)" : f[15]);
    c += figure("Speed pix/s", f[16].empty() ? "none (one time stamp)" : f[16]);
    c += figure("Peak detection rate", f[17]);
    const MeteorSky sky = meteorSky(m.track);
    // The shower's text decides for all three rows: when it is empty, the positions are left out
    // too.
    if (!sky.shower.empty()) {
        c += figure("Sky, first", sky.first);
        c += figure("Sky, last", sky.last);
        c += figure("Shower", sky.shower);
    }
    return c + "</table>\n</div>\n</article>\n";
}

// Builds the whole page in memory, so that writeReportPage() has its full size to check the write
// against.
std::string page(const ReportNight& night, double seconds) {
    std::string p =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>Meteors of " +
        escaped(baseName(night.nightDir)) + "</title>\n<style>" + kStyle +
        "</style>\n</head>\n<body>\n<main>\n";
    p += header(night, seconds);
    p += "<section class=\"night\">\n<h2>The night</h2>\n" + timeline(night) +
         "<p class=\"lede\">Bars: meteors per ten minutes; blue: the recordings.</p>\n</section>\n";
    p += "<section class=\"cards\">\n";
    for (const ReportMeteor& m : night.meteors) p += card(m);
    p += "</section>\n<section class=\"all\">\n<h2>All meteors</h2>\n"
         "<img class=\"summary\" src=\"report/summary.png\" alt=\"every meteor's track, "
         "numbered\">\n</section>\n</main>\n</body>\n</html>\n";
    return p;
}

}  // namespace

bool writeReportPage(const ReportNight& night, double seconds, const std::string& path) {
    const std::string text = page(night, seconds);
    // Written beside and renamed, so that the page is always a whole one.
    const std::string part = path + ".part";
    FILE* fp = fopen(part.c_str(), "w");
    // A file that did not open and a write cut short both count as failures.
    bool ok = fp && fwrite(text.data(), 1, text.size(), fp) == text.size();
    // fclose stands before `ok` so that the file is closed after a failed write too; buffered text
    // may be written only now, so its result counts.
    if (fp) ok = fclose(fp) == 0 && ok;
    // Until this rename an earlier page at `path` stays untouched.
    if (ok && rename(part.c_str(), path.c_str()) == 0) return true;
    fprintf(stderr, "%s: %s\n", path.c_str(), strerror(errno ? errno : EIO));
    // Removed only after the message, so that unlink cannot change the errno it reports.
    if (fp) unlink(part.c_str());
    return false;
}
