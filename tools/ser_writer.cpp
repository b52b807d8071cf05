/*
 * Appends the parts of a SER recording to one open file and remembers the first failure until the
 * file is closed. create opens the file and writes the header; the write methods then append in
 * the order they are called, so the samples have to go in before the time stamps. Once failed_ is
 * set they return false without touching the file, and finish turns the errno_ kept with it into a
 * message. The free functions at the end build time stamps and headers, or write a whole file in
 * one call through the same class.
 */
#include "ser_writer.h"

#include <cerrno>
#include <cstring>

namespace {

void setError(std::string* error, const std::string& message) {
    if (error) *error = message;
}

}  // namespace

SerWriter::~SerWriter() {
    // Still open only when finish was not called, as finish sets file_ to null; the result of this
    // close is not reported.
    if (file_) std::fclose(file_);
}

bool SerWriter::create(const std::string& path, const SerHeader& header, std::string* error) {
    // A writer may be used again without finish: the earlier file is closed here, and failed_
    // starts afresh for the new one.
    if (file_) std::fclose(file_);
    path_ = path;
    failed_ = false;
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        setError(error, "cannot create " + path + ": " + std::strerror(errno));
        return false;
    }
    unsigned char bytes[kSerHeaderSize];
    serFormatHeader(header, bytes);
    if (std::fwrite(bytes, sizeof bytes, 1, file_) != 1) {
        // The file stays open and `error` is left as it was; finish gives the reason.
        failed_ = true;
        // Copied at once, because later library calls, the fclose in finish among them, may change
        // errno.
        errno_ = errno;
    }
    return !failed_;
}

bool SerWriter::writeSamples(const uint16_t* samples, size_t count) {
    if (!file_ || failed_) return false;
    // An empty vector may hand over a null pointer, so nothing is read from `samples` here.
    if (count == 0) return true;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const bool written = std::fwrite(samples, 2, count, file_) == count;
#else
    std::vector<uint8_t> bytes(count * 2);
    for (size_t i = 0; i < count; ++i) {
        // Low byte first: the sample 0x1234 is stored as 0x34, 0x12.
        bytes[2 * i] = static_cast<uint8_t>(samples[i]);
        bytes[2 * i + 1] = static_cast<uint8_t>(samples[i] >> 8);
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size();
#endif
    if (!written) {
        failed_ = true;
        errno_ = errno;
    }
    return written;
}

bool SerWriter::writeBytes(const uint8_t* bytes, size_t count) {
    if (!file_ || failed_) return false;
    if (count == 0) return true;
    if (std::fwrite(bytes, 1, count, file_) != count) {
        failed_ = true;
        errno_ = errno;
    }
    return !failed_;
}

bool SerWriter::writeTimestamps(const int64_t* ticks, size_t count) {
    if (!file_ || failed_) return false;
    if (count == 0) return true;
    std::vector<uint8_t> bytes(count * kSerTimestampSize);
    for (size_t i = 0; i < count; ++i)
        serFormatTimestamp(ticks[i], bytes.data() + kSerTimestampSize * i);
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
        failed_ = true;
        errno_ = errno;
    }
    return !failed_;
}

bool SerWriter::flush() {
    if (!file_ || failed_) return false;
    // stdio buffers the appended bytes, so a full disk may show up only here, after writes that
    // returned true.
    if (std::fflush(file_) != 0) {
        failed_ = true;
        errno_ = errno;
    }
    return !failed_;
}

bool SerWriter::writeFrameCount(int32_t count) {
    if (!flush()) return false;
    unsigned char bytes[4];
    // Low byte first: 300 (0x12C) gives 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<unsigned char>(static_cast<uint32_t>(count) >> (8 * i));
    // The second seek returns to the end; without it the next append would overwrite the header
    // fields behind the count.
    if (std::fseek(file_, serfield::frameCount, SEEK_SET) != 0 ||
        std::fwrite(bytes, 1, sizeof bytes, file_) != sizeof bytes ||
        std::fseek(file_, 0, SEEK_END) != 0 || std::fflush(file_) != 0) {
        failed_ = true;
        errno_ = errno;
    }
    return !failed_;
}

bool SerWriter::finish(std::string* error) {
    if (!file_) return false;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!failed_ && closed) return true;
    // An earlier failed write is the cause to report; the errno of the close counts only when all
    // writes went well.
    const int reason = failed_ ? errno_ : errno;
    setError(error, "cannot write " + path_ + ": " + std::strerror(reason));
    return false;
}

int64_t serTicksOf(int year, int month, int day, int hour, int minute, int second,
                   int microsecond) {
    // Days from 0001-01-01 by Howard Hinnant's days-from-civil on March-based years.
    const int64_t y = int64_t{year} - (month <= 2 ? 1 : 0);
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Days since 1 March, which puts the leap day last in the year: 2 January has month index 10,
    // so (1530 + 2) / 5 + 2 - 1 = 307, and in year 1 that makes day 307 - 306 = 1.
    const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t days = era * 146097 + doe - 306;  // 0000-03-01 is day -306
    return days * 864000000000 + hour * 36000000000LL + minute * 600000000LL + second * 10000000LL +
           microsecond * 10LL;
}

std::vector<uint8_t> serHeaderBytes(const SerHeader& header) {
    std::vector<uint8_t> bytes(kSerHeaderSize);
    serFormatHeader(header, bytes.data());
    return bytes;
}

SerHeader serHeaderOf(int32_t width, int32_t height, int32_t pixelDepth, int32_t frameCount) {
    SerHeader header;
    header.imageWidth = width;
    header.imageHeight = height;
    header.pixelDepth = pixelDepth;
    header.frameCount = frameCount;
    return header;
}

bool writeSerFile(const std::string& path, const SerHeader& header,
                  const std::vector<std::vector<uint16_t>>& frames,
                  const std::vector<int64_t>& timestamps, std::string* error) {
    SerWriter out;
    if (!out.create(path, header, error)) return false;
    // The results can be ignored: a failure stays in failed_, the later writes do nothing, and
    // finish returns false.
    for (const std::vector<uint16_t>& frame : frames) out.writeSamples(frame.data(), frame.size());
    out.writeTimestamps(timestamps.data(), timestamps.size());
    return out.finish(error);
}
