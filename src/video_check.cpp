#include "video_check.h"

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace video {

namespace {

struct Opened {
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    ~Opened() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&decoder);
        avformat_close_input(&format);
    }
};

// One thread: the check is done once per video, and a decoder's own threads would be started
// for a dozen pictures.
bool openDecoder(Opened& v, const AVStream* stream) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) return false;
    v.decoder = avcodec_alloc_context3(codec);
    if (!v.decoder || avcodec_parameters_to_context(v.decoder, stream->codecpar) < 0) return false;
    v.decoder->thread_count = 1;
    v.packet = av_packet_alloc();
    v.frame = av_frame_alloc();
    return v.packet && v.frame && avcodec_open2(v.decoder, codec, nullptr) == 0;
}

// Whether a picture with the time stamp `last` comes out of the decoder.
bool drainFor(Opened& v, std::int64_t last) {
    bool found = false;
    while (avcodec_receive_frame(v.decoder, v.frame) == 0) {
        found = found || v.frame->best_effort_timestamp == last;
        av_frame_unref(v.frame);
    }
    return found;
}

// Decodes from the key picture at or before the last picture to the end of the file.
bool lastPictureDecodes(Opened& v, int index, std::int64_t last) {
    if (av_seek_frame(v.format, index, last, AVSEEK_FLAG_BACKWARD) < 0) return false;
    bool found = false;
    while (av_read_frame(v.format, v.packet) >= 0) {
        if (v.packet->stream_index == index && avcodec_send_packet(v.decoder, v.packet) == 0)
            found = drainFor(v, last) || found;
        av_packet_unref(v.packet);
    }
    avcodec_send_packet(v.decoder, nullptr);
    return drainFor(v, last) || found;
}

}  // namespace

ReadBack readBack(const char* path) {
    av_log_set_level(AV_LOG_QUIET);
    ReadBack back;
    Opened v;
    if (avformat_open_input(&v.format, path, nullptr, nullptr) != 0) return back;
    const int index = av_find_best_stream(v.format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return back;
    AVStream* stream = v.format->streams[index];
    if (!openDecoder(v, stream)) return back;
    back.opens = true;
    back.pictures = static_cast<int>(stream->nb_frames);
    const int entries = avformat_index_get_entries_count(stream);
    if (entries <= 0) return back;
    const AVIndexEntry* lastEntry = avformat_index_get_entry(stream, entries - 1);
    back.lastDecodes = lastEntry && lastPictureDecodes(v, index, lastEntry->timestamp);
    return back;
}

}  // namespace video
