#include "synth/video_encoder.h"

#include "synth/test_picture.h"

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

namespace capmux::synth {

namespace {

constexpr AVRational kTickBase{1, static_cast<int>(kTicksPerSecond)};

bool Failed(int err, const std::string& what, std::string& error) {
  if (err >= 0) return false;
  error = what + ": " + ErrorString(err);
  return true;
}

std::string CheckSettings(const VideoSettings& s) {
  if (s.width <= 0 || s.height <= 0 || s.width % 2 || s.height % 2) return "width and height must be even and positive";
  if (s.fps <= 0) return "frame rate must be positive";
  if (s.gop <= 0 || s.bFrames < 0 || s.threads < 0 || s.sliceMaxSize < 0) return "bad encoder settings";
  return {};
}

}  // namespace

bool VideoEncoder::Open(const VideoSettings& settings, std::string& error) {
  settings_ = settings;
  error = CheckSettings(settings);
  if (!error.empty()) return false;
  const bool h264 = settings.codec == VideoCodec::kH264;
  const char* name = h264 ? "libx264" : "mjpeg";
  if (!AllocateEncoder(name, ctx_, frame_, packet_, error)) return false;
  const AVPixelFormat format = h264 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUVJ420P;
  ctx_->width = settings.width;
  ctx_->height = settings.height;
  ctx_->pix_fmt = format;
  ctx_->time_base = {1, settings.fps};
  ctx_->framerate = {settings.fps, 1};
  ctx_->thread_count = settings.threads;
  if (h264) {
    ctx_->gop_size = settings.gop;
    ctx_->max_b_frames = settings.bFrames;
    if (!settings.inBandParameterSets) ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // No scene cuts keeps key frames where the gop puts them; one thread
    // also makes the bytes reproducible. log=1 keeps x264's chatter quiet.
    std::string params = settings.threads == 1
                             ? "threads=1:lookahead-threads=1:sliced-threads=0:scenecut=0:log=1"
                             : "scenecut=0:log=1";
    if (settings.sliceMaxSize > 0) params += ":slice-max-size=" + std::to_string(settings.sliceMaxSize);
    if (Failed(av_opt_set(ctx_->priv_data, "preset", settings.preset.c_str(), 0), "x264 preset", error) ||
        Failed(av_opt_set(ctx_->priv_data, "x264-params", params.c_str(), 0), "x264 parameters", error)) {
      return false;
    }
  } else {
    // A fixed quantiser: otherwise the encoder rate-controls to 200 kbit/s.
    ctx_->flags |= AV_CODEC_FLAG_QSCALE;
    ctx_->global_quality = FF_QP2LAMBDA * 4;
  }
  if (Failed(avcodec_open2(ctx_.get(), nullptr, nullptr), std::string("opening ") + name, error)) return false;

  frame_->format = format;
  frame_->width = settings.width;
  frame_->height = settings.height;
  if (Failed(av_frame_get_buffer(frame_.get(), 0), "frame buffer", error)) return false;
  if (h264 && ctx_->extradata_size > 0) {
    TakeParameterSets(SplitAnnexB({ctx_->extradata, static_cast<size_t>(ctx_->extradata_size)}), sets_);
  }
  framesIn_ = 0;
  return true;
}

bool VideoEncoder::EncodeNext(std::vector<Packet>& out, std::string& error) {
  AVFrame* f = frame_.get();
  if (Failed(av_frame_make_writable(f), "frame buffer", error)) return false;
  DrawTestPicture(framesIn_, settings_.width, settings_.height, f->data[0], f->linesize[0], f->data[1],
                  f->linesize[1], f->data[2], f->linesize[2]);
  f->pts = framesIn_;
  if (settings_.codec == VideoCodec::kMjpeg) f->quality = ctx_->global_quality;
  if (Failed(avcodec_send_frame(ctx_.get(), f), "encoding", error)) return false;
  ++framesIn_;
  return Receive(out, error);
}

bool VideoEncoder::Finish(std::vector<Packet>& out, std::string& error) {
  if (Failed(avcodec_send_frame(ctx_.get(), nullptr), "flushing the encoder", error)) return false;
  return Receive(out, error);
}

bool VideoEncoder::Receive(std::vector<Packet>& out, std::string& error) {
  const AVRational tb{1, settings_.fps};
  for (;;) {
    const int r = avcodec_receive_packet(ctx_.get(), packet_.get());
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
    if (Failed(r, "encoding", error)) return false;
    const AVPacket& raw = *packet_;
    const std::span<const uint8_t> bytes(raw.data, static_cast<size_t>(raw.size));
    Packet p;
    p.pts = settings_.firstPts + av_rescale_q(raw.pts, tb, kTickBase);
    p.dts = settings_.firstPts + av_rescale_q(raw.dts, tb, kTickBase);
    p.duration = av_rescale_q(raw.pts + 1, tb, kTickBase) - av_rescale_q(raw.pts, tb, kTickBase);
    p.key = settings_.codec == VideoCodec::kMjpeg || (raw.flags & AV_PKT_FLAG_KEY) != 0;
    if (settings_.codec == VideoCodec::kH264) {
      // libx264 writes Annex B whenever x264 builds the headers itself.
      if (!StartsWithStartCode(bytes)) {
        av_packet_unref(packet_.get());
        error = "libx264 packet is not Annex B";
        return false;
      }
      if (p.key && !sets_.complete()) TakeParameterSets(SplitAnnexB(bytes), sets_);
      if (settings_.lengthPrefixed) p.data = AnnexBToLengthPrefixed(bytes);
    }
    if (p.data.empty()) p.data.assign(bytes.begin(), bytes.end());
    av_packet_unref(packet_.get());
    out.push_back(std::move(p));
  }
}

}  // namespace capmux::synth
