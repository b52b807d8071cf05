#include "fits.h"

#include <regex.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

fits Fits;

char* FtsHeader = nullptr;
unsigned char* FtsImage = nullptr;
int FtsSize = 0;
char sensorname[18];
char obs_time[64];

namespace {

constexpr int kBlockSize = 2880;
constexpr int kCardSize = 80;
constexpr int kCardCount = kBlockSize / kCardSize;
constexpr int kValueColumn = 10;  // columns 11 to 30 hold a card's value
constexpr int kValueWidth = 20;

// The byte size given to the last InitFits: WriteFTS never copies more samples than that.
int ftsImageBytes = 0;

// ---- reader ----

bool fitsInPath(const char* path) { return strnlen(path, sizeof Fits.path) < sizeof Fits.path; }

// The signed 32-bit size that `stat` reports, as the console shows it.
int fileSizeForConsole(off_t size) { return static_cast<int>(static_cast<uint32_t>(size)); }

bool readHeaderBlock(const char* path) {
    FILE* file = fopen(path, "rb");
    if (!file) {
        fprintf(stderr, "%s: open: %s\n", path, strerror(errno));
        return false;
    }
    const size_t items = fread(Fits.header, sizeof Fits.header, 1, file);
    fclose(file);
    return items == 1;
}

// A card value as an integer: leading blanks skipped, text without digits gives 0, values
// beyond the 32-bit range are held at its ends.
long cardInteger(const char* name) {
    char value[kValueWidth + 1];
    getFitsValue(const_cast<char*>(name), value);
    const long parsed = strtol(value, nullptr, 10);
    if (parsed > INT_MAX) return INT_MAX;
    if (parsed < INT_MIN) return INT_MIN;
    return parsed;
}

// NAXIS1 x NAXIS2 x BITPIX / 8, or -1 when that leaves the signed 32-bit range; -1 then takes
// the same failure path as every other size that is not a positive even number of bytes.
int imageBytes(long width, long height, long bitpix) {
    long long bits = 0;
    if (__builtin_mul_overflow(static_cast<long long>(width), height, &bits) ||
        __builtin_mul_overflow(bits, bitpix, &bits))
        return -1;
    const long long bytes = bits / 8;
    if (bytes > INT_MAX || bytes < INT_MIN) return -1;
    return static_cast<int>(bytes);
}

void swapBytePairs(unsigned char* bytes, int size) {
    for (int i = 0; i + 1 < size; i += 2) {
        const unsigned char high = bytes[i];
        bytes[i] = bytes[i + 1];
        bytes[i + 1] = high;
    }
}

// Unsigned 16-bit samples stored the standard way, as signed numbers with an offset of 32768,
// become their physical values when the top bit is flipped.
void addOffset32768(unsigned char* samples, int size) {
    for (int i = 0; i + 1 < size; i += 2) samples[i + 1] ^= 0x80;
}

// The value text without the blanks around it.
void trimmedValue(const char* name, char* text, int size) {
    char value[kValueWidth + 1];
    getFitsValue(const_cast<char*>(name), value);
    const char* begin = value;
    while (*begin == ' ') ++begin;
    int length = static_cast<int>(strlen(begin));
    while (length > 0 && begin[length - 1] == ' ') --length;
    snprintf(text, size, "%.*s", length, begin);
}

// A floating-point card value (BZERO 32768, 32768.0 and 3.2768E4 are one number; FITS also
// writes the exponent with D); false when the card is absent or holds no number.
bool cardNumber(const char* name, double* number) {
    char text[kValueWidth + 1];
    trimmedValue(name, text, sizeof text);
    if (strcmp(text, "Unknown") == 0) return false;
    for (char* c = text; *c; ++c)
        if (*c == 'D' || *c == 'd') *c = 'E';
    char* end = nullptr;
    *number = strtod(text, &end);
    if (end == text) return false;
    while (*end == ' ') ++end;
    return *end == '\0' || *end == '/';
}

bool cardAbsent(const char* name) {
    char value[kValueWidth + 1];
    getFitsValue(const_cast<char*>(name), value);
    return strcmp(value, "Unknown") == 0;
}

enum class SampleOffset { kNone, k32768, kUnsupported };

// How the header says the 16-bit samples map to physical values.
SampleOffset sampleOffset(char* reason, int size) {
    double zero = 0, scale = 1;
    const bool zeroOk =
        cardAbsent("BZERO") || (cardNumber("BZERO", &zero) && (zero == 0 || zero == 32768));
    const bool scaleOk = cardAbsent("BSCALE") || (cardNumber("BSCALE", &scale) && scale == 1);
    char text[kValueWidth + 1];
    if (!zeroOk) {
        trimmedValue("BZERO", text, sizeof text);
        snprintf(reason, size, "BZERO %s is not supported", text);
        return SampleOffset::kUnsupported;
    }
    if (!scaleOk) {
        trimmedValue("BSCALE", text, sizeof text);
        snprintf(reason, size, "BSCALE %s is not supported", text);
        return SampleOffset::kUnsupported;
    }
    return zero == 32768 ? SampleOffset::k32768 : SampleOffset::kNone;
}

// The card whose keyword (columns 1 to 8) is exactly `keyword`, or null: "NAXIS" must not be
// taken from a NAXIS1 card that happens to come first.
const char* exactCard(const char* keyword) {
    char field[9];
    snprintf(field, sizeof field, "%-8s", keyword);
    for (int card = 0; card < kCardCount; ++card) {
        const char* text = Fits.header + card * kCardSize;
        if (memcmp(text, field, 8) == 0) return text;
    }
    return nullptr;
}

// The value of a card as trimmed text: columns 11 to 30 without the blanks around them.
void trimmedCardValue(const char* card, char* text, int size) {
    const char* begin = card + kValueColumn;
    int length = kValueWidth;
    while (length > 0 && *begin == ' ') ++begin, --length;
    while (length > 0 && begin[length - 1] == ' ') --length;
    snprintf(text, size, "%.*s", length, begin);
}

// A whole number and nothing but blanks or a comment after it.
bool wholeNumber(const char* text, long* number) {
    char* end = nullptr;
    errno = 0;
    *number = strtol(text, &end, 10);
    if (end == text || errno == ERANGE) return false;
    while (*end == ' ') ++end;
    return *end == '\0' || *end == '/';
}

// The reason, if any, why the integer card `name` does not hold a value the image needs:
// `wanted` that exact value, or any positive value when `wanted` is 0.
bool integerCardRefused(const char* name, const char* cardText, long wanted, char* reason,
                        int size) {
    if (!cardText) {
        snprintf(reason, size, "%s missing", name);
        return true;
    }
    char text[kValueWidth + 1];
    trimmedCardValue(cardText, text, sizeof text);
    long number = 0;
    if (!wholeNumber(text, &number)) {
        snprintf(reason, size, "%s %s is not a whole number", name, text);
        return true;
    }
    if (wanted == 0 && number <= 0) {
        snprintf(reason, size, "%s %ld is not positive", name, number);
        return true;
    }
    if (wanted != 0 && number != wanted) {
        snprintf(reason, size, "%s %ld is not supported", name, number);
        return true;
    }
    return false;
}

// The first card that begins with `name`, as getFitsValue and the image size take it.
const char* prefixCard(const char* name) {
    const size_t length = strlen(name);
    for (int card = 0; card < kCardCount; ++card) {
        const char* text = Fits.header + card * kCardSize;
        if (memcmp(text, name, length) == 0) return text;
    }
    return nullptr;
}

bool randomGroups() {
    const char* card = exactCard("GROUPS");
    if (!card) return false;
    char text[kValueWidth + 1];
    trimmedCardValue(card, text, sizeof text);
    return text[0] == 'T';
}

// perror("read") with a cause that fits: the system's own error, or one that names the fault.
unsigned char* readFailure(int cause) {
    if (cause != 0) errno = cause;
    perror("read");
    return nullptr;
}

// The `size` bytes after the header block, or null after the failure line. A file too short for
// them fails before any memory is taken, whatever size its header claims.
unsigned char* readImageData(FILE* file, int size) {
    errno = 0;
    if (fseek(file, 0, SEEK_END) != 0) return readFailure(0);
    const long length = ftell(file);
    if (length < 0) return readFailure(0);
    if (length - kBlockSize < size) return readFailure(ENODATA);
    unsigned char* samples = static_cast<unsigned char*>(malloc(static_cast<size_t>(size)));
    if (!samples) {
        perror("malloc error");
        return nullptr;
    }
    const bool whole = fseek(file, kBlockSize, SEEK_SET) == 0 &&
                       fread(samples, static_cast<size_t>(size), 1, file) == 1;
    if (!whole) {
        free(samples);
        return readFailure(ferror(file) ? errno : ENODATA);
    }
    return samples;
}

// ---- writer ----

// A card is the first 80 characters of its text, blank-padded: the 81st character of a formatted
// card, the blank that fills out its comment's width, is dropped.
void writeCard(char* card, const char* text) {
    const size_t length = strnlen(text, kCardSize);
    memcpy(card, text, length);
    memset(card + length, ' ', kCardSize - length);
}

void writeIntegerCard(char* card, const char* keyword, int value, const char* comment) {
    char line[128];
    snprintf(line, sizeof line, "%-8s= %19d / %-49s", keyword, value, comment);
    writeCard(card, line);
}

void buildHeader(char* header, int naxis1, int naxis2) {
    memset(header, ' ', kBlockSize);
    writeCard(header + 0 * kCardSize, "SIMPLE  =                   T / Created by Dravoquintel");
    writeIntegerCard(header + 1 * kCardSize, "BITPIX", 16, "number of bits per data pixel");
    writeIntegerCard(header + 2 * kCardSize, "NAXIS", 2, "number of data axes");
    writeIntegerCard(header + 3 * kCardSize, "NAXIS1", naxis1, "length of data axis 1");
    writeIntegerCard(header + 4 * kCardSize, "NAXIS2", naxis2, "length of data axis 2");
    writeIntegerCard(header + 5 * kCardSize, "BZERO", 0, "data range offset");
    writeIntegerCard(header + 6 * kCardSize, "BSCALE", 1, "lscaling factor");
    char line[128];
    snprintf(line, sizeof line, "SENSOR  = '%-17s' / %-49s", sensorname, "image sensor name");
    writeCard(header + 7 * kCardSize, line);
    writeCard(header + 8 * kCardSize, "END");
}

// The leftmost "imx" and the digits after it, as a start offset and a length; false when the
// text holds none.
bool findSensorModel(const char* text, regoff_t* start, regoff_t* length) {
    if (!text) return false;
    regex_t expression;
    if (regcomp(&expression, "(imx[0-9]+)", REG_EXTENDED | REG_NEWLINE) != 0) return false;
    regmatch_t match[2];
    const bool found = regexec(&expression, text, 2, match, 0) == 0 && match[1].rm_so >= 0;
    regfree(&expression);
    if (!found) return false;
    *start = match[1].rm_so;
    *length = match[1].rm_eo - match[1].rm_so;
    return true;
}

// The bytes of an image of `length` bytes that fit the InitFits size: whole samples only.
int bytesToCopy(int length) {
    const int bytes = length < ftsImageBytes ? length : ftsImageBytes;
    return bytes & ~1;
}

bool writeAll(FILE* file, const void* bytes, int size) {
    return size <= 0 || fwrite(bytes, static_cast<size_t>(size), 1, file) == 1;
}

}  // namespace

int getFisHeader(char* path) {
    if (!fitsInPath(path)) {
        Fits.path[0] = '\0';
        printf("FITS path longer than %zu characters\n", sizeof Fits.path - 1);
        return 0;
    }
    strcpy(Fits.path, path);
    printf("Path    %s\n", Fits.path);
    struct stat status;
    if (stat(Fits.path, &status) != 0) {
        perror("stat");
        return 0;
    }
    const int size = fileSizeForConsole(status.st_size);
    printf("FitsSize %d bytes\n", size);
    printf("FitsSize %d Blocks\n", size / kBlockSize);
    return readHeaderBlock(Fits.path) ? 1 : 0;
}

int readFitsHeader(const char* path) {
    if (!fitsInPath(path)) return 0;
    strcpy(Fits.path, path);
    FILE* file = fopen(path, "rb");
    if (!file) return 0;
    const size_t items = fread(Fits.header, sizeof Fits.header, 1, file);
    fclose(file);
    return items == 1 ? 1 : 0;
}

void getFitsValue(char* name, char* value) {
    strcpy(value, "Unknown");
    const size_t length = strlen(name);
    if (length > static_cast<size_t>(kCardSize)) return;
    for (int card = 0; card < kCardCount; ++card) {
        const char* text = Fits.header + card * kCardSize;
        if (memcmp(text, name, length) == 0) {
            memcpy(value, text + kValueColumn, kValueWidth);
            value[kValueWidth] = '\0';
            return;
        }
    }
}

int getFitsImageSize() {
    const long bitpix = cardInteger("BITPIX");
    const long width = cardInteger("NAXIS1");
    const long height = cardInteger("NAXIS2");
    Fits.imageSize = imageBytes(width, height, bitpix);
    return Fits.imageSize;
}

int getFits(char* path) {
    if (!getFisHeader(path)) return 0;
    getFitsImageSize();
    getFitsImage();
    return 1;
}

unsigned char* loadFitsImage() {
    if (Fits.imageData) return Fits.imageData;
    const int size = Fits.imageSize;
    if (size <= 0 || size % 2 != 0) return readFailure(EINVAL);
    FILE* file = fopen(Fits.path, "rb");
    if (!file) return readFailure(0);
    unsigned char* samples = readImageData(file, size);
    fclose(file);
    if (!samples) return nullptr;
    Fits.imageData = samples;
    changeEndian(&Fits);
    char ignored[64];
    if (cardInteger("BITPIX") == 16 &&
        sampleOffset(ignored, sizeof ignored) == SampleOffset::k32768)
        addOffset32768(Fits.imageData, size);
    return Fits.imageData;
}

unsigned char* getFitsImage() {
    unsigned char* samples = loadFitsImage();
    if (!samples) exit(1);
    return samples;
}

void changeEndian(fits* record) {
    if (!record->imageData || record->imageSize <= 0) return;
    swapBytePairs(record->imageData, record->imageSize);
}

int fitsSamplesUsable(char* reason, int size) {
    if (size < 0) size = 0;
    if (!Fits.imageData) {
        snprintf(reason, size, "no image loaded");
        return 0;
    }
    const long bitpix = cardInteger("BITPIX");
    if (bitpix != 16) {
        char text[kValueWidth + 1];
        trimmedValue("BITPIX", text, sizeof text);
        snprintf(reason, size, "BITPIX %s is not supported", text);
        return 0;
    }
    if (sampleOffset(reason, size) == SampleOffset::kUnsupported) return 0;
    if (size > 0) reason[0] = '\0';
    return 1;
}

int fitsImageUsable(char* reason, int size) {
    if (size < 0) size = 0;
    if (randomGroups()) {
        snprintf(reason, size, "random groups are not supported");
        return 0;
    }
    const char* naxis = exactCard("NAXIS");
    long axes = 0;
    char text[kValueWidth + 1] = "";
    if (naxis) trimmedCardValue(naxis, text, sizeof text);
    if (naxis && wholeNumber(text, &axes) && axes == 0) {
        snprintf(reason, size, "no image in the primary header (NAXIS 0)");
        return 0;
    }
    // The axes and the depth are looked up as the image size is computed from them.
    if (integerCardRefused("NAXIS", naxis, 2, reason, size) ||
        integerCardRefused("NAXIS1", prefixCard("NAXIS1"), 0, reason, size) ||
        integerCardRefused("NAXIS2", prefixCard("NAXIS2"), 0, reason, size) ||
        integerCardRefused("BITPIX", prefixCard("BITPIX"), 16, reason, size))
        return 0;
    if (sampleOffset(reason, size) == SampleOffset::kUnsupported) return 0;
    if (size > 0) reason[0] = '\0';
    return 1;
}

int InitFits(int size, int naxis1, int naxis2, char* text) {
    const long long blocks = size > 0 ? (size / kBlockSize + (size % kBlockSize > 0 ? 1 : 0)) : 0;
    const long long rounded = blocks * kBlockSize;
    free(FtsImage);
    free(FtsHeader);
    FtsImage = nullptr;
    FtsHeader = nullptr;
    FtsSize = 0;
    ftsImageBytes = 0;
    if (rounded > INT_MAX) {
        errno = ENOMEM;
        perror("malloc error");
        exit(1);
    }
    FtsSize = static_cast<int>(rounded);
    FtsImage = static_cast<unsigned char*>(calloc(FtsSize > 0 ? FtsSize : 1, 1));
    FtsHeader = static_cast<char*>(malloc(kBlockSize));
    if (!FtsImage || !FtsHeader) {
        perror("malloc error");
        exit(1);
    }
    ftsImageBytes = size > 0 ? size : 0;

    // A model longer than the 17 characters of the SENSOR card is cut to 17.
    sensorname[0] = '\0';
    regoff_t start = 0, length = 0;
    if (findSensorModel(text, &start, &length)) {
        const int kept = length < 17 ? static_cast<int>(length) : 17;
        memcpy(sensorname, text + start, kept);
        sensorname[kept] = '\0';
    }
    buildHeader(FtsHeader, naxis1, naxis2);
    return 0;
}

void EndianChange(unsigned char* dst, unsigned char* src, int length, int depth) {
    if (depth != 10 && depth != 12 && depth != 16) return;
    // An odd last byte has no partner and is not copied.
    for (int i = 0; i + 1 < length; i += 2) {
        dst[i] = src[i + 1];
        dst[i + 1] = src[i];
    }
}

int writeFtsFile(unsigned char* image, int length, int depth, const char* path) {
    if (!FtsHeader || !FtsImage) {
        printf("%s: no FITS image prepared\n", path);
        return 0;
    }
    // Only whole samples within the InitFits size are taken: min(length, size) rounded down to
    // an even number of bytes; the rest of the buffer keeps what it holds.
    EndianChange(FtsImage, image, bytesToCopy(length), depth);
    FILE* file = fopen(path, "wb");
    if (!file) {
        perror(path);
        return 0;
    }
    // The header is flushed on its own so that a short write is blamed on the right part.
    if (!writeAll(file, FtsHeader, kBlockSize) || fflush(file) != 0) {
        printf("header write error\n");
        fclose(file);
        return 0;
    }
    const bool imageWritten = writeAll(file, FtsImage, FtsSize);
    if (fclose(file) != 0 || !imageWritten) {
        printf("image write error\n");
        return 0;
    }
    return 1;
}

int WriteFTS(unsigned char* image, int length, int depth, char* path) {
    if (!writeFtsFile(image, length, depth, path)) exit(1);
    return 0;
}

void GetSensorName(char* text, char* name) {
    if (!name) return;
    name[0] = '\0';
    regoff_t start = 0, length = 0;
    if (!findSensorModel(text, &start, &length)) return;
    memcpy(name, text + start, static_cast<size_t>(length));
    name[length] = '\0';
}

char* CreateObsTime() {
    // One clock read gives both the seconds and the microseconds, so the two always agree.
    struct timeval now;
    gettimeofday(&now, nullptr);
    const time_t seconds = now.tv_sec;
    struct tm local;
    localtime_r(&seconds, &local);
    const long offset = local.tm_gmtoff;
    const long magnitude = offset < 0 ? -offset : offset;
    snprintf(obs_time, sizeof obs_time, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld%c%02ld:%02ld",
             local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
             local.tm_sec, static_cast<long>(now.tv_usec), offset < 0 ? '-' : '+', magnitude / 3600,
             magnitude % 3600 / 60);
    return obs_time;
}
