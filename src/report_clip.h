// A clip of the night report written with the FFmpeg libraries themselves: the image library's
// video writer leaves the encoder at its slow default settings, which made a clip's encoding
// most of the report's cost. Not for use outside the report.
#pragma once

#include <opencv2/core.hpp>
#include <string>

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace report {

// The clip's container and codec: H.264 in MP4, which every current browser plays, and VP8 in
// WebM where the libraries have no H.264 encoder.
enum class ClipFormat { h264, vp8 };

// Pictures of one size encoded into one file, the same bytes for the same pictures on every
// machine and every timing (the encoder runs on the calling thread alone):
//
//   ClipFile clip;
//   if (clip.open("report/meteor-0001", {240, 480}, 5.0)) {   // report/meteor-0001.mp4
//       for (const cv::Mat& picture : pictures) clip.write(picture);
//       clip.close();
//   }
//
// Each call answers false once the clip failed; failure() then names why ("no H.264 or VP8
// encoder", "No space left on device"); nothing is printed.
class ClipFile {
  public:
    ClipFile() = default;
    ~ClipFile();
    ClipFile(const ClipFile&) = delete;
    ClipFile& operator=(const ClipFile&) = delete;

    // Opens `stem` + ".mp4" (or ".webm", see ClipFormat) for pictures of `size` (even sides) at
    // `rate` pictures a second; the first of `formats` that the libraries can write is taken.
    bool open(const std::string& stem, cv::Size size, double rate,
              std::initializer_list<ClipFormat> formats = {ClipFormat::h264, ClipFormat::vp8});
    // Appends a picture of 8-bit BGR samples of the opened size.
    bool write(const cv::Mat& picture);
    // Encodes what the encoder still holds and finishes the file. True when the whole clip was
    // written.
    bool close();

    const std::string& file() const { return file_; }
    const std::string& failure() const { return failure_; }
    int pictures() const { return pictures_; }

  private:
    bool fail(const std::string& why);
    bool fail(int error);
    bool openAs(ClipFormat format, const std::string& stem, cv::Size size, double rate);
    bool drain();
    void finish();
    void release();

    AVFormatContext* muxer_ = nullptr;
    AVCodecContext* encoder_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* converter_ = nullptr;
    int stream_ = 0;
    bool headerWritten_ = false;
    bool failed_ = false;
    int pictures_ = 0;
    std::string file_, failure_;
};

}  // namespace report
