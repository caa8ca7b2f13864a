#include "synth/video_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <span>

#include "synth/test_picture.h"

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

namespace capmux::synth {

namespace {

constexpr AVRational kTickBase{1, static_cast<int>(kTicksPerSecond)};
// SVT-AV1's fastest preset that still codes a screen well; libaom's fastest
// speed in its realtime mode.
constexpr int kSvtAv1Preset = 12;
constexpr int kSvtAv1MinSide = 64;
constexpr int kAomCpuUsed = 8;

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

// The FFmpeg encoders of a codec for the settings, the preferred one first.
std::vector<const char*> EncoderNames(const VideoSettings& s) {
  switch (s.codec) {
    case VideoCodec::kH264:
      return {"libx264"};
    case VideoCodec::kHevc:
      return {"libx265"};
    case VideoCodec::kAv1:
      // SVT-AV1 refuses pictures smaller than 64x64, loudly.
      if (s.width < kSvtAv1MinSide || s.height < kSvtAv1MinSide) return {"libaom-av1"};
      return {"libsvtav1", "libaom-av1"};
    case VideoCodec::kMjpeg:
      return {"mjpeg"};
  }
  return {};
}

bool SetOption(AVCodecContext* ctx, const char* name, const std::string& value, std::string& error) {
  return !Failed(av_opt_set(ctx->priv_data, name, value.c_str(), 0), std::string("encoder option ") + name, error);
}

bool ConfigureX264(AVCodecContext* ctx, const VideoSettings& s, std::string& error) {
  ctx->gop_size = s.gop;
  ctx->max_b_frames = s.bFrames;
  // Without a global header the wrapper has x264 repeat the headers in
  // every key frame.
  if (!s.inBandParameterSets) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // No scene cuts keeps key frames where the gop puts them; one thread
  // also makes the bytes reproducible. log=1 keeps x264's chatter quiet.
  std::string params = s.threads == 1 ? "threads=1:lookahead-threads=1:sliced-threads=0:scenecut=0:log=1"
                                      : "scenecut=0:log=1";
  if (s.sliceMaxSize > 0) params += ":slice-max-size=" + std::to_string(s.sliceMaxSize);
  return SetOption(ctx, "preset", s.preset, error) && SetOption(ctx, "x264-params", params, error);
}

bool ConfigureX265(AVCodecContext* ctx, const VideoSettings& s, std::string& error) {
  ctx->gop_size = s.gop;
  ctx->max_b_frames = s.bFrames;
  // With a global header the wrapper leaves the parameter sets out of the
  // key frames, as a software host's encoder does.
  if (!s.inBandParameterSets) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // Closed GOPs make every key frame an IDR picture a player can start at.
  std::string params = "keyint=" + std::to_string(s.gop) + ":min-keyint=" + std::to_string(s.gop) +
                       ":scenecut=0:open-gop=0:bframes=" + std::to_string(s.bFrames) + ":log-level=error";
  // What the wrapper does without a global header anyway, said outright.
  if (s.inBandParameterSets) params += ":repeat-headers=1";
  if (s.threads == 1) params += ":pools=none:frame-threads=1";
  return SetOption(ctx, "preset", "ultrafast", error) && SetOption(ctx, "x265-params", params, error);
}

bool ConfigureSvtAv1(AVCodecContext* ctx, const VideoSettings& s, std::string& error) {
  ctx->gop_size = s.gop;
  if (!s.inBandParameterSets) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // SVT-AV1 logs to standard error itself, its configuration at info level;
  // a level set by the user wins.
#ifdef _WIN32
  if (std::getenv("SVT_LOG") == nullptr) _putenv_s("SVT_LOG", "1");
#else
  setenv("SVT_LOG", "1", 0);
#endif
  return SetOption(ctx, "preset", std::to_string(kSvtAv1Preset), error);
}

bool ConfigureAom(AVCodecContext* ctx, const VideoSettings& s, std::string& error) {
  ctx->gop_size = s.gop;
  ctx->keyint_min = s.gop;
  if (!s.inBandParameterSets) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  return SetOption(ctx, "usage", "realtime", error) &&
         SetOption(ctx, "cpu-used", std::to_string(kAomCpuUsed), error) &&
         SetOption(ctx, "lag-in-frames", "0", error);
}

bool ConfigureMjpeg(AVCodecContext* ctx, const VideoSettings&, std::string&) {
  // A fixed quantiser: otherwise the encoder rate-controls to 200 kbit/s.
  ctx->flags |= AV_CODEC_FLAG_QSCALE;
  ctx->global_quality = FF_QP2LAMBDA * 4;
  return true;
}

bool Configure(const std::string& name, AVCodecContext* ctx, const VideoSettings& s, std::string& error) {
  if (name == "libx264") return ConfigureX264(ctx, s, error);
  if (name == "libx265") return ConfigureX265(ctx, s, error);
  if (name == "libsvtav1") return ConfigureSvtAv1(ctx, s, error);
  if (name == "libaom-av1") return ConfigureAom(ctx, s, error);
  return ConfigureMjpeg(ctx, s, error);
}

bool CarriesNalUnits(VideoCodec codec) { return codec == VideoCodec::kH264 || codec == VideoCodec::kHevc; }

}  // namespace

bool VideoEncoder::Open(const VideoSettings& settings, std::string& error) {
  settings_ = settings;
  sets_ = {};
  config_.clear();
  framesIn_ = 0;
  error = CheckSettings(settings);
  if (!error.empty()) return false;
  // Each encoder in turn until one opens; the error says why each did not.
  std::string why;
  for (const char* name : EncoderNames(settings)) {
    std::string failure;
    if (OpenEncoder(name, failure)) {
      encoderName_ = name;
      break;
    }
    why += (why.empty() ? "" : "; ") + failure;
  }
  if (!ctx_ || !avcodec_is_open(ctx_.get())) {
    ctx_.reset();
    error = why;
    return false;
  }
  frame_->format = ctx_->pix_fmt;
  frame_->width = settings.width;
  frame_->height = settings.height;
  if (Failed(av_frame_get_buffer(frame_.get(), 0), "frame buffer", error)) return false;
  const std::span<const uint8_t> header(ctx_->extradata, static_cast<size_t>(std::max(0, ctx_->extradata_size)));
  if (settings.codec == VideoCodec::kH264) {
    if (!header.empty()) TakeParameterSets(SplitAnnexB(header), sets_);
  } else if (settings.codec != VideoCodec::kMjpeg) {
    config_.assign(header.begin(), header.end());
  }
  return true;
}

bool VideoEncoder::OpenEncoder(const char* name, std::string& error) {
  if (!AllocateEncoder(name, ctx_, frame_, packet_, error)) return false;
  ctx_->width = settings_.width;
  ctx_->height = settings_.height;
  ctx_->pix_fmt = settings_.codec == VideoCodec::kMjpeg ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
  ctx_->time_base = {1, settings_.fps};
  ctx_->framerate = {settings_.fps, 1};
  ctx_->thread_count = settings_.threads;
  if (!Configure(name, ctx_.get(), settings_, error)) return false;
  return !Failed(avcodec_open2(ctx_.get(), nullptr, nullptr), std::string("opening ") + name, error);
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
    // An AV1 temporal unit shows one frame, in order: decode time is
    // presentation time, whatever the encoder's own bookkeeping says.
    p.dts = settings_.codec == VideoCodec::kAv1 ? p.pts : settings_.firstPts + av_rescale_q(raw.dts, tb, kTickBase);
    p.duration = av_rescale_q(raw.pts + 1, tb, kTickBase) - av_rescale_q(raw.pts, tb, kTickBase);
    p.key = settings_.codec == VideoCodec::kMjpeg || (raw.flags & AV_PKT_FLAG_KEY) != 0;
    if (CarriesNalUnits(settings_.codec)) {
      // x264 and x265 write Annex B whenever they build the headers themselves.
      if (!StartsWithStartCode(bytes)) {
        av_packet_unref(packet_.get());
        error = std::string(encoderName_) + " packet is not Annex B";
        return false;
      }
      if (settings_.codec == VideoCodec::kH264 && p.key && !sets_.complete()) TakeParameterSets(SplitAnnexB(bytes), sets_);
      if (settings_.lengthPrefixed) p.data = AnnexBToLengthPrefixed(bytes);
    }
    if (p.data.empty()) p.data.assign(bytes.begin(), bytes.end());
    av_packet_unref(packet_.get());
    out.push_back(std::move(p));
  }
}

}  // namespace capmux::synth
