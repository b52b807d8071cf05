/*
 * Turns the truth rows of generated recordings into CSV lines and back. Writing formats each row
 * and quotes the texts that need it; reading checks the header, splits each line and parses it
 * strictly, so that the first malformed row ends the read. NAN and the empty field stand for each
 * other in both directions. The titles, the order of the fields in truthLine and the indices in
 * parseRow describe one layout and have to change together.
 */
#include "sky_truth.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace skygen {

const char* const kTruthHeader =
    "Kind,Recording,First Frame,Last Frame,Start x,Start y,End x,End y,Magnitude,Seconds,Note";

namespace {

// One for each title in kTruthHeader; parseRow uses the indices 0 to 10.
constexpr size_t kTruthFields = 11;

std::string quoted(const std::string& field) {
    if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
    std::string text = "\"";
    for (char c : field) {
        // A quote inside the field is doubled, so a"b becomes "a""b".
        if (c == '"') text += '"';
        text += c;
    }
    return text + "\"";
}

std::string number(double value, const char* pattern) {
    if (std::isnan(value)) return "";
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

bool parseInt(const std::string& text, int* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtol reports overflow through errno but leaves it alone on success, so an older error has
    // to be cleared first.
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < -2147483647L || v > 2147483647L) return false;
    *value = static_cast<int>(v);
    return true;
}

// An empty field is NAN.
bool parseReal(const std::string& text, double* value) {
    if (text.empty()) {
        *value = NAN;
        return true;
    }
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Overflow comes back as infinity and a written "nan" as NAN; both are refused, which leaves
    // the empty field as the one way to NAN.
    if (*end != '\0' || !std::isfinite(v)) return false;
    *value = v;
    return true;
}

bool parseRow(const std::vector<std::string>& f, TruthRow* row) {
    if (f.size() != kTruthFields || f[0].empty() || f[1].empty()) return false;
    row->kind = f[0];
    row->recording = f[1];
    row->note = f[10];
    // The chain stops at the first bad field with the row partly filled. Seconds, unlike the
    // positions and the magnitude, may not be empty.
    return parseInt(f[2], &row->firstFrame) && parseInt(f[3], &row->lastFrame) &&
           parseReal(f[4], &row->x0) && parseReal(f[5], &row->y0) && parseReal(f[6], &row->x1) &&
           parseReal(f[7], &row->y1) && parseReal(f[8], &row->magnitude) &&
           parseReal(f[9], &row->seconds) && !std::isnan(row->seconds);
}

}  // namespace

std::string formatText(const char* pattern, ...) {
    char text[512];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

std::string truthLine(const TruthRow& row) {
    return quoted(row.kind) + "," + quoted(row.recording) + "," + std::to_string(row.firstFrame) +
           "," + std::to_string(row.lastFrame) + "," + number(row.x0, "%.1f") + "," +
           number(row.y0, "%.1f") + "," + number(row.x1, "%.1f") + "," + number(row.y1, "%.1f") +
           "," + number(row.magnitude, "%.2f") + "," + number(row.seconds, "%.6f") + "," +
           quoted(row.note);
}

bool writeTruth(const std::string& path, const std::vector<TruthRow>& rows, std::string* error) {
    FILE* file = std::fopen(path.c_str(), "w");
    bool ok = file != nullptr;
    if (ok) ok = std::fprintf(file, "%s\n", kTruthHeader) > 0;
    for (size_t i = 0; ok && i < rows.size(); ++i)
        ok = std::fprintf(file, "%s\n", truthLine(rows[i]).c_str()) > 0;
    // Kept before fclose, which may overwrite errno; if it is 0, the message falls back on EIO.
    const int reason = errno;
    // Buffered text may reach the disk only now, so a full disk can first show here.
    if (file && std::fclose(file) != 0) ok = false;
    if (!ok && error) *error = "cannot write " + path + ": " + std::strerror(reason ? reason : EIO);
    return ok;
}

std::vector<std::string> splitCsvLine(const std::string& line) {
    // Starting with one field makes an empty line one empty field, and a trailing comma adds an
    // empty last one.
    std::vector<std::string> fields(1);
    bool inQuotes = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (inQuotes) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else if (c == '"') {
                inQuotes = false;
            } else {
                fields.back() += c;
            }
        } else if (c == '"') {
            inQuotes = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else if (c != '\r') {
            // Carriage returns outside quotes are dropped, so lines ending in CRLF read the same.
            fields.back() += c;
        }
    }
    return fields;
}

bool readTruth(const std::string& path, std::vector<TruthRow>* rows, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        if (error) *error = path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    if (!std::getline(in, line) || splitCsvLine(line) != splitCsvLine(kTruthHeader)) {
        if (error) *error = path + ": not a truth table (its first line is no header)";
        return false;
    }
    // Cleared only once the header fits: a missing or foreign file leaves the caller's rows alone,
    // while a bad row later leaves those read before it.
    rows->clear();
    for (int number = 2; std::getline(in, line); ++number) {
        if (line.empty()) continue;
        TruthRow row;
        if (!parseRow(splitCsvLine(line), &row)) {
            if (error) *error = path + ": line " + std::to_string(number) + " is not a truth row";
            return false;
        }
        rows->push_back(row);
    }
    return true;
}

}  // namespace skygen
