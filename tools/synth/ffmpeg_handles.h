// Owning handles for the FFmpeg objects of the synthetic source and the tool.
#ifndef CAPMUX_TOOLS_SYNTH_FFMPEG_HANDLES_H_
#define CAPMUX_TOOLS_SYNTH_FFMPEG_HANDLES_H_

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace capmux::synth {

struct CodecContextDeleter {
  void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct FrameDeleter {
  void operator()(AVFrame* p) const { av_frame_free(&p); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
// For contexts from avformat_open_input.
struct InputFormatDeleter {
  void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
// For contexts from avformat_alloc_output_context2; closes the file too.
struct OutputFormatDeleter {
  void operator()(AVFormatContext* p) const {
    if (p->oformat && !(p->oformat->flags & AVFMT_NOFILE)) avio_closep(&p->pb);
    avformat_free_context(p);
  }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using InputFormatPtr = std::unique_ptr<AVFormatContext, InputFormatDeleter>;
using OutputFormatPtr = std::unique_ptr<AVFormatContext, OutputFormatDeleter>;

// What an encoder needs before its settings: the encoder found by name, its
// context, a frame to fill and a packet to receive. False with `error` set
// when the encoder is missing or memory runs out.
inline bool AllocateEncoder(const char* name, CodecContextPtr& ctx, FramePtr& frame, PacketPtr& packet,
                            std::string& error) {
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (codec == nullptr) {
    error = std::string("encoder not available: ") + name;
    return false;
  }
  ctx.reset(avcodec_alloc_context3(codec));
  frame.reset(av_frame_alloc());
  packet.reset(av_packet_alloc());
  if (!ctx || !frame || !packet) {
    error = "out of memory";
    return false;
  }
  return true;
}

inline std::string ErrorString(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof(buf));
  return buf;
}

}  // namespace capmux::synth

#endif  // CAPMUX_TOOLS_SYNTH_FFMPEG_HANDLES_H_
