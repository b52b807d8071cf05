/*
 * Quotes single fields and writes rows to a descriptor, cutting a regular file back when a row
 * breaks off part-way.
 */
#include "csv_rows.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace csv {

std::string field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

namespace {

void undoPartialRow(int fd, off_t rowStart) {
    struct stat st;
    if (rowStart < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    // Truncating does not move the file offset, so without the seek the next row could land beyond
    // a gap of zero bytes.
    if (ftruncate(fd, rowStart) == 0) lseek(fd, rowStart, SEEK_SET);
}

}  // namespace

bool appendWholeRow(int fd, const std::string& row) {
    const off_t rowStart = lseek(fd, 0, SEEK_CUR);
    size_t done = 0;
    while (done < row.size()) {
        const ssize_t n = write(fd, row.data() + done, row.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved before the undo, whose own calls may change errno; a write that returns 0 sets
            // none, hence EIO.
            const int cause = n < 0 ? errno : EIO;
            if (done > 0) undoPartialRow(fd, rowStart);
            errno = cause;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace csv
