#include "standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace programinfo {

bool openClosedStandardStreams() {
    bool all = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is this one: those below it are open by now.
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened < 0) {
            all = false;
        } else if (opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
    return all;
}

}  // namespace programinfo
