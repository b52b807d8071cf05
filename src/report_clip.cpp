// The report's clips through libavformat, libavcodec and libswscale. The encoder is set for
// small clips of a noisy sky: x264's fastest preset at a constant quality a little above its
// default, which looks as good as its default preset did and costs a tenth of it, on one
// thread, so that the bytes follow the pictures alone.
#include "report_clip.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cstdlib>

namespace report {

namespace {

struct Choice {
    const char* encoder;
    const char* muxer;
    const char* extension;
};

Choice choiceOf(ClipFormat format) {
    if (format == ClipFormat::h264) return {"libx264", "mp4", ".mp4"};
    return {"libvpx", "webm", ".webm"};
}

// The encoder's own settings; a setting the encoder does not know is left at its default.
void configure(AVCodecContext* c, ClipFormat format) {
    c->thread_count = 1;
    if (format == ClipFormat::h264) {
        av_opt_set(c->priv_data, "preset", "ultrafast", 0);
        av_opt_set(c->priv_data, "crf", "20", 0);
    } else {
        c->bit_rate = 8LL * c->width * c->height;
        av_opt_set(c->priv_data, "deadline", "realtime", 0);
        av_opt_set(c->priv_data, "cpu-used", "8", 0);
    }
}

// The libraries' own notes as the image library leaves them: errors only, unless its
// environment asks for more.
void quietLibraries() {
    if (!getenv("OPENCV_FFMPEG_DEBUG") && !getenv("OPENCV_FFMPEG_LOGLEVEL"))
        av_log_set_level(AV_LOG_ERROR);
}

}  // namespace

ClipFile::~ClipFile() {
    if (muxer_ && headerWritten_ && !failed_) close();
    release();
}

bool ClipFile::fail(const std::string& why) {
    if (!failed_) failure_ = why;
    failed_ = true;
    return false;
}

bool ClipFile::fail(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return fail(std::string(text));
}

bool ClipFile::open(const std::string& stem, cv::Size size, double rate,
                    std::initializer_list<ClipFormat> formats) {
    quietLibraries();
    for (const ClipFormat format : formats) {
        if (!avcodec_find_encoder_by_name(choiceOf(format).encoder)) continue;
        if (openAs(format, stem, size, rate)) return true;
        release();
        return false;
    }
    return fail("no H.264 or VP8 encoder");
}

bool ClipFile::openAs(ClipFormat format, const std::string& stem, cv::Size size, double rate) {
    const Choice choice = choiceOf(format);
    file_ = stem + choice.extension;
    const AVCodec* codec = avcodec_find_encoder_by_name(choice.encoder);
    int error = avformat_alloc_output_context2(&muxer_, nullptr, choice.muxer, file_.c_str());
    if (error < 0) return fail(error);
    // Without it the WebM muxer marks each file with a random number.
    muxer_->flags |= AVFMT_FLAG_BITEXACT;
    AVStream* stream = avformat_new_stream(muxer_, nullptr);
    encoder_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!stream || !encoder_ || !frame_ || !packet_) return fail(AVERROR(ENOMEM));
    stream_ = stream->index;
    encoder_->width = size.width;
    encoder_->height = size.height;
    encoder_->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder_->framerate = av_d2q(rate, 1000);
    encoder_->time_base = av_inv_q(encoder_->framerate);
    if (muxer_->oformat->flags & AVFMT_GLOBALHEADER) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    configure(encoder_, format);
    if ((error = avcodec_open2(encoder_, codec, nullptr)) < 0) return fail(error);
    if ((error = avcodec_parameters_from_context(stream->codecpar, encoder_)) < 0)
        return fail(error);
    stream->time_base = encoder_->time_base;
    frame_->format = encoder_->pix_fmt;
    frame_->width = size.width;
    frame_->height = size.height;
    if ((error = av_frame_get_buffer(frame_, 0)) < 0) return fail(error);
    converter_ = sws_getContext(size.width, size.height, AV_PIX_FMT_BGR24, size.width, size.height,
                                AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!converter_) return fail("no colour conversion to YUV 4:2:0");
    if ((error = avio_open(&muxer_->pb, file_.c_str(), AVIO_FLAG_WRITE)) < 0) return fail(error);
    if ((error = avformat_write_header(muxer_, nullptr)) < 0) return fail(error);
    headerWritten_ = true;
    return true;
}

bool ClipFile::write(const cv::Mat& picture) {
    if (failed_ || !headerWritten_) return false;
    if (picture.type() != CV_8UC3 || picture.cols != encoder_->width ||
        picture.rows != encoder_->height)
        return fail("a picture of another size or kind");
    int error = av_frame_make_writable(frame_);
    if (error < 0) return fail(error);
    const uint8_t* const planes[] = {picture.data};
    const int steps[] = {static_cast<int>(picture.step)};
    sws_scale(converter_, planes, steps, 0, picture.rows, frame_->data, frame_->linesize);
    frame_->pts = pictures_;
    if ((error = avcodec_send_frame(encoder_, frame_)) < 0) return fail(error);
    ++pictures_;
    return drain();
}

// Hands every packet the encoder has ready to the file.
bool ClipFile::drain() {
    for (;;) {
        const int got = avcodec_receive_packet(encoder_, packet_);
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
        if (got < 0) return fail(got);
        // Each picture lasts its frame's time: without it the file's last picture would last
        // none, and players leave it out.
        if (packet_->duration == 0) packet_->duration = 1;
        av_packet_rescale_ts(packet_, encoder_->time_base, muxer_->streams[stream_]->time_base);
        packet_->stream_index = stream_;
        const int error = av_interleaved_write_frame(muxer_, packet_);
        if (error < 0) return fail(error);
    }
}

bool ClipFile::close() {
    if (!muxer_ || !headerWritten_) {
        release();
        return false;
    }
    if (!failed_) finish();
    if (muxer_->pb) {
        const int error = avio_closep(&muxer_->pb);
        if (error < 0) fail(error);
    }
    release();
    return !failed_;
}

// What the encoder still holds, and the file's index.
void ClipFile::finish() {
    int error = avcodec_send_frame(encoder_, nullptr);
    if (error < 0) {
        fail(error);
        return;
    }
    if (!drain()) return;
    if ((error = av_write_trailer(muxer_)) < 0) fail(error);
}

void ClipFile::release() {
    if (muxer_ && muxer_->pb) avio_closep(&muxer_->pb);
    avformat_free_context(muxer_);
    muxer_ = nullptr;
    headerWritten_ = false;
    avcodec_free_context(&encoder_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    sws_freeContext(converter_);
    converter_ = nullptr;
}

}  // namespace report
