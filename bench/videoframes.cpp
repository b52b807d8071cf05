// Prints, for each video given, its path, the number of frames that decode from it and their
// size, so that two runs' videos can be compared by their content's shape. A missing video
// prints "absent".
#include <cstdio>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>

namespace {

void describe(const char* path) {
    cv::VideoCapture video(path);
    if (!video.isOpened()) {
        printf("%s absent\n", path);
        return;
    }
    cv::Mat frame;
    long frames = 0;
    int width = 0, height = 0;
    while (video.read(frame)) {
        if (frames == 0) {
            width = frame.cols;
            height = frame.rows;
        }
        ++frames;
    }
    printf("%s %ld frames of %d x %d\n", path, frames, width, height);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: videoframes <video>...\n");
        return 2;
    }
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
    for (int i = 1; i < argc; ++i) describe(argv[i]);
    return 0;
}
