// Real encoders for test input: the synthetic source of tools/synth (libx264
// and MJPEG video, AAC and PCM audio), collected whole and checked; and the
// same picture and tone through libx265, SVT-AV1 and libopus.
#include <cstdlib>
#include <functional>
#include <stdexcept>

#include "ffmpeg_handles.h"
#include "synth/audio_encoder.h"
#include "synth/test_picture.h"
#include "synth/tone.h"
#include "synth/video_encoder.h"
#include "test_media.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

namespace capmux::testing {

namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("test media: " + what); }

// Dimensions must be positive and even, because the 4:2:0 chroma planes are half size
// (PictureSource uses width / 2 and height / 2). fps, frames and gop must be positive, while
// bFrames and sliceMaxSize only need to be non-negative. firstPts is not checked.
void ValidateVideoOptions(const VideoOptions& o) {
  if (o.width <= 0 || o.height <= 0 || o.width % 2 || o.height % 2 || o.fps <= 0 || o.frames <= 0 ||
      o.gop <= 0 || o.bFrames < 0 || o.sliceMaxSize < 0)
    throw std::invalid_argument("test media: bad VideoOptions");
}

// What an encoder can do beyond the options all of them share.
struct Supports {
  // Whether the encoder honours VideoOptions::sliceMaxSize.
  bool slices = false;
  // Whether the encoder honours VideoOptions::hdr10.
  bool hdr10 = false;
};

// Options one encoder has and another has not are refused rather than
// silently dropped, so a test cannot believe it covers what it does not.
void RefuseOptions(const VideoOptions& o, Supports supports, const char* codec) {
  // Only a nonzero sliceMaxSize or a set hdr10 is checked. Both fields of Supports default to
  // false, so passing {} refuses both, as EncodeAv1 does.
  if ((!supports.slices && o.sliceMaxSize != 0) || (!supports.hdr10 && o.hdr10))
    throw std::invalid_argument(std::string("test media: option not supported for ") + codec);
}

// `count` is packets, frames or samples depending on the caller. The cap of 8 channels also keeps
// OpusChannelMask's table index (channels - 1) in bounds.
void ValidateAudioArgs(int sampleRate, int channels, int count) {
  if (sampleRate <= 0 || channels <= 0 || channels > 8 || count <= 0)
    throw std::invalid_argument("test media: bad audio arguments");
}

// No rescaling happens here: the synth packets already carry the host-tick times EncodedPacket
// keeps, and the payload is moved, not copied.
EncodedPacket ToEncoded(synth::Packet&& p) {
  EncodedPacket e;
  e.data = std::move(p.data);
  e.pts = p.pts;
  e.dts = p.dts;
  e.duration = p.duration;
  e.key = p.key;
  return e;
}

// Every frame in, every packet out; the encoder runs on one thread, so the
// same options give the same bytes.
EncodedVideo EncodeVideo(synth::VideoCodec codec, const VideoOptions& o) {
  ValidateVideoOptions(o);
  const bool h264 = codec == synth::VideoCodec::kH264;
  // Slices are allowed only for H.264, and hdr10 is refused for both H.264 and MJPEG.
  RefuseOptions(o, {.slices = h264}, h264 ? "H.264" : "MJPEG");
  synth::VideoSettings settings;
  settings.codec = codec;
  settings.width = o.width;
  settings.height = o.height;
  settings.fps = o.fps;
  settings.bFrames = o.bFrames;
  settings.gop = o.gop;
  settings.inBandParameterSets = o.inBandParameterSets;
  settings.lengthPrefixed = o.lengthPrefixed;
  settings.sliceMaxSize = o.sliceMaxSize;
  settings.firstPts = o.firstPts;
  synth::VideoEncoder encoder;
  std::string error;
  std::vector<synth::Packet> packets;
  // The call order is required: Open, then one EncodeNext per frame, then Finish, which drains the
  // packets the encoder still holds (the B-frame reorder delay).
  if (!encoder.Open(settings, error)) Fail(error);
  for (int i = 0; i < o.frames; ++i)
    if (!encoder.EncodeNext(packets, error)) Fail(error);
  if (!encoder.Finish(packets, error)) Fail(error);
  // Exactly one packet per frame is required, so a dropped or extra packet fails here rather than
  // shifting the frame timing that tests expect.
  if (static_cast<int>(packets.size()) != o.frames)
    Fail("encoder returned " + std::to_string(packets.size()) + " packets for " + std::to_string(o.frames) +
         " frames");

  EncodedVideo v;
  v.codecId = codec == synth::VideoCodec::kH264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_MJPEG;
  v.width = o.width;
  v.height = o.height;
  v.frameRate = o.fps;
  // Only H.264 gets parameter sets and lengthPrefixed. MJPEG keeps sps, pps and lengthPrefixed at
  // their empty or false defaults.
  if (codec == synth::VideoCodec::kH264) {
    v.lengthPrefixed = o.lengthPrefixed;
    v.sps = encoder.parameterSets().sps;
    v.pps = encoder.parameterSets().pps;
    if (v.sps.empty() || v.pps.empty()) Fail("libx264 produced no SPS/PPS");
  }
  for (auto& p : packets) v.packets.push_back(ToEncoded(std::move(p)));
  return v;
}

// The caller has validated the settings. Finish may return more packets than were asked for; only
// the first packetCount are kept.
EncodedAudio EncodeAudio(const synth::AudioSettings& settings, int packetCount) {
  synth::AudioEncoder encoder;
  std::string error;
  std::vector<synth::Packet> packets;
  if (!encoder.Open(settings, error)) Fail(error);
  for (int i = 0; i < packetCount; ++i)
    if (!encoder.EncodeNext(packets, error)) Fail(error);
  if (!encoder.Finish(packets, error)) Fail(error);
  if (static_cast<int>(packets.size()) < packetCount)
    Fail("audio encoder returned too few packets: " + std::to_string(packets.size()));
  // Extra packets beyond packetCount are dropped, so the result has exactly packetCount packets.
  packets.resize(packetCount);

  EncodedAudio a;
  // Any codec other than kAac is labelled PCM_S16LE; the callers pass only these two.
  a.codecId = settings.codec == synth::AudioCodec::kAac ? AV_CODEC_ID_AAC : AV_CODEC_ID_PCM_S16LE;
  a.sampleRate = settings.sampleRate;
  a.channels = settings.channels;
  a.config = encoder.config();
  for (auto& p : packets) a.packets.push_back(ToEncoded(std::move(p)));
  return a;
}

// Turns a negative FFmpeg return code into a runtime_error that names the step; zero and positive
// codes pass.
void Check(int err, const std::string& what) {
  if (err < 0) Fail(what + ": " + synth::ErrorString(err));
}

// Only looks the encoder up by name; nothing is opened.
bool HasEncoder(const char* name) { return avcodec_find_encoder_by_name(name) != nullptr; }

// An encoder context with a frame to fill and a packet to receive into.
struct Encoder {
  // The context, frame and packet are owned by the detail handle types and live as long as the
  // Encoder.
  detail::CodecContextPtr ctx;
  detail::FramePtr frame;
  detail::PacketPtr packet;
};

// Every encoder goes through here, so each one gets AV_EF_EXPLODE before its options are set and
// before avcodec_open2.
Encoder AllocateEncoder(const char* name) {
  Encoder e;
  std::string error;
  if (!synth::AllocateEncoder(name, e.ctx, e.frame, e.packet, error)) Fail(error);
  // Option typos in the encoder's parameter strings fail instead of warning.
  e.ctx->err_recognition |= AV_EF_EXPLODE;
  return e;
}

// Allocates the frame's buffers for the opened encoder's format.
void AllocateVideoFrame(Encoder& e) {
  // Must run after avcodec_open2, because it copies the pixel format and size from the opened
  // context. Alignment 0 lets FFmpeg choose the line sizes.
  AVFrame& f = *e.frame;
  f.format = e.ctx->pix_fmt;
  f.width = e.ctx->width;
  f.height = e.ctx->height;
  Check(av_frame_get_buffer(&f, 0), "frame buffer");
}

// A packet as the encoder gave it: times in the encoder's time base.
struct RawPacket {
  std::vector<uint8_t> data;
  int64_t pts = 0, dts = 0, duration = 0;
  bool key = false;
  // Stays empty unless the packet carries AV_PKT_DATA_NEW_EXTRADATA side data.
  std::vector<uint8_t> newExtradata;  // side data, as libaom gives its header
};

// Sends `count` frames, each filled by fill(frame, i) (which sets the pts
// too), then the flush; returns every packet that came out.
std::vector<RawPacket> EncodeAll(Encoder& e, int count, const std::function<void(AVFrame&, int)>& fill) {
  // Packets are collected in the order the encoder emits them, which is decode order.
  std::vector<RawPacket> out;
  auto receive = [&] {
    for (;;) {
      const int r = avcodec_receive_packet(e.ctx.get(), e.packet.get());
      // EAGAIN means the encoder wants more input, and EOF comes after the flush. Either ends this
      // round of draining; any other negative code fails.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      Check(r, std::string("encoding with ") + e.ctx->codec->name);
      const AVPacket& p = *e.packet;
      out.push_back({{p.data, p.data + p.size}, p.pts, p.dts, p.duration, (p.flags & AV_PKT_FLAG_KEY) != 0, {}});
      size_t sideSize = 0;
      if (const uint8_t* side = av_packet_get_side_data(&p, AV_PKT_DATA_NEW_EXTRADATA, &sideSize))
        out.back().newExtradata.assign(side, side + sideSize);
      // Unreferencing after the copy lets the same AVPacket be reused for the next receive.
      av_packet_unref(e.packet.get());
    }
  };
  for (int i = 0; i < count; ++i) {
    // The encoder may still reference the previous frame's buffers, so they are made writable
    // (copied if shared) before fill overwrites them.
    Check(av_frame_make_writable(e.frame.get()), "frame buffer");
    fill(*e.frame, i);
    Check(avcodec_send_frame(e.ctx.get(), e.frame.get()), std::string("encoding with ") + e.ctx->codec->name);
    receive();
  }
  // A null frame starts the flush, and the final receive collects the delayed packets until EOF.
  Check(avcodec_send_frame(e.ctx.get(), nullptr), std::string("flushing ") + e.ctx->codec->name);
  receive();
  return out;
}

// The test picture at the frame's depth: 8 bits as drawn, 10 bits scaled up.
class PictureSource {
 public:
  PictureSource(int width, int height, bool tenBit)
      : width_(width), height_(height), tenBit_(tenBit) {
    // The scratch buffer holds a tightly packed 8-bit yuv420p picture, a Y plane plus two
    // quarter-size chroma planes. For example, 320x240 gives 76800 + 2 * 19200 = 115200 bytes.
    if (tenBit) scratch_.resize(static_cast<size_t>(width) * height * 3 / 2);
  }

  void Draw(AVFrame& f, int index) {
    // The pts is the frame index, which matches the 1/fps time base the callers give the encoder
    // context.
    f.pts = index;
    if (!tenBit_) {
      synth::DrawTestPicture(index, width_, height_, f.data[0], f.linesize[0], f.data[1], f.linesize[1],
                             f.data[2], f.linesize[2]);
      return;
    }
    // For 10 bits, the picture is drawn as 8 bits into scratch and then each plane is widened into
    // the frame.
    const int cw = width_ / 2, ch = height_ / 2;
    uint8_t* y = scratch_.data();
    uint8_t* u = y + static_cast<size_t>(width_) * height_;
    uint8_t* v = u + static_cast<size_t>(cw) * ch;
    synth::DrawTestPicture(index, width_, height_, y, width_, u, cw, v, cw);
    Widen(y, width_, height_, f.data[0], f.linesize[0]);
    Widen(u, cw, ch, f.data[1], f.linesize[1]);
    Widen(v, cw, ch, f.data[2], f.linesize[2]);
  }

 private:
  static void Widen(const uint8_t* src, int w, int h, uint8_t* dst, int dstStride) {
    for (int row = 0; row < h; ++row) {
      // The stride is in bytes, so the row offset is applied to the byte pointer before it is cast
      // to 16-bit samples.
      auto* out = reinterpret_cast<uint16_t*>(dst + static_cast<ptrdiff_t>(row) * dstStride);
      // Shifting left by 2 maps 8-bit 0..255 onto 10-bit 0..1020.
      for (int x = 0; x < w; ++x) out[x] = static_cast<uint16_t>(src[static_cast<size_t>(row) * w + x] << 2);
    }
  }

  int width_, height_;
  bool tenBit_;
  std::vector<uint8_t> scratch_;  // yuv420p, tightly packed
};

// Frame-grid times in host ticks, as synth::VideoEncoder stamps them.
EncodedPacket StampVideo(RawPacket&& raw, const VideoOptions& o) {
  // Raw times count frames in 1/fps. pts and dts are rescaled independently, so a negative reorder
  // dts stays negative: at 30 fps, dts -2 becomes -666667 ticks.
  const AVRational tb{1, o.fps};
  EncodedPacket p;
  p.data = std::move(raw.data);
  p.pts = o.firstPts + av_rescale_q(raw.pts, tb, kHostTimeBase);
  p.dts = o.firstPts + av_rescale_q(raw.dts, tb, kHostTimeBase);
  // The duration is the difference of rounded neighbouring times, so durations add up without
  // drift. At 30 fps, frame 0 lasts 333333 ticks and frame 1 lasts 666667 - 333333 = 333334.
  p.duration = av_rescale_q(raw.pts + 1, tb, kHostTimeBase) - av_rescale_q(raw.pts, tb, kHostTimeBase);
  p.key = raw.key;
  return p;
}

EncodedVideo VideoShell(AVCodecID codecId, const VideoOptions& o, const AVCodecContext& ctx) {
  EncodedVideo v;
  v.codecId = codecId;
  v.width = o.width;
  v.height = o.height;
  v.frameRate = o.fps;
  // The encoder sets extradata only with a global header; otherwise it stays empty here.
  if (ctx.extradata_size > 0) v.extradata.assign(ctx.extradata, ctx.extradata + ctx.extradata_size);
  return v;
}

void RequireOnePacketPerFrame(const std::vector<RawPacket>& packets, int frames, const char* encoder) {
  if (static_cast<int>(packets.size()) != frames)
    Fail(std::string(encoder) + " returned " + std::to_string(packets.size()) + " packets for " +
         std::to_string(frames) + " frames");
}

std::string X265Params(const VideoOptions& o) {
  // keyint equal to min-keyint, together with scenecut=0, fixes key frames to every gop-th frame.
  const std::string gop = std::to_string(o.gop);
  // Closed GOPs make every key frame an IDR picture; without a pool and
  // with one frame thread the bytes do not depend on the machine.
  std::string params = "bframes=" + std::to_string(o.bFrames) + ":keyint=" + gop + ":min-keyint=" + gop +
                       ":scenecut=0:open-gop=0:frame-threads=1:pools=none:log-level=error";
  // repeat-headers puts VPS, SPS and PPS in front of every key frame when there is no global
  // header.
  if (o.inBandParameterSets) params += ":repeat-headers=1";
  if (o.hdr10) {
    params +=
        ":colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:range=limited"
        ":master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)"
        ":max-cll=1000,400:hdr10=1";
  }
  return params;
}

// Fills the HEVC parameter sets still missing from the NAL units given.
void TakeHevcParameterSets(const std::vector<std::span<const uint8_t>>& nals, EncodedVideo& v) {
  for (auto nal : nals) {
    std::vector<uint8_t>* set = nullptr;
    switch (HevcNalType(nal)) {
      case kHevcVps: set = &v.vps; break;
      case kHevcSps: set = &v.sps; break;
      case kHevcPps: set = &v.pps; break;
      default: continue;
    }
    if (set->empty()) set->assign(nal.begin(), nal.end());
  }
}

// SVT-AV1 refuses pictures under 64x64; libaom takes those.
const char* Av1EncoderName(const VideoOptions& o) {
  // libsvtav1 is chosen when it exists and the picture is at least 64x64, or when libaom-av1 is
  // absent, even for a smaller picture.
  const bool svtCanTakeIt = o.width >= 64 && o.height >= 64;
  return HasEncoder("libsvtav1") && (svtCanTakeIt || !HasEncoder("libaom-av1")) ? "libsvtav1" : "libaom-av1";
}

void SetAv1EncoderOptions(AVCodecContext& ctx) {
  if (std::string(ctx.codec->name) == "libsvtav1") {
#ifndef _WIN32
    // SVT-AV1 prints its configuration at info level on its own channel.
    setenv("SVT_LOG", "1", 0);
#endif
    Check(av_opt_set_int(ctx.priv_data, "preset", 12, 0), "SVT-AV1 preset");
    Check(av_opt_set(ctx.priv_data, "svtav1-params", "lp=1", 0), "SVT-AV1 parameters");
  } else {
    ctx.thread_count = 1;
    Check(av_opt_set(ctx.priv_data, "usage", "realtime", 0), "libaom usage");
    Check(av_opt_set_int(ctx.priv_data, "cpu-used", 8, 0), "libaom cpu-used");
    Check(av_opt_set_int(ctx.priv_data, "crf", 32, 0), "libaom crf");  // its default, said aloud
  }
}

// Opus carries more than two channels in Vorbis order (mapping family 1);
// libopus refuses other layouts.
uint64_t OpusChannelMask(int channels) {
  static constexpr uint64_t kVorbisOrder[] = {AV_CH_LAYOUT_MONO,         AV_CH_LAYOUT_STEREO,
                                              AV_CH_LAYOUT_SURROUND,     AV_CH_LAYOUT_QUAD,
                                              AV_CH_LAYOUT_5POINT0_BACK, AV_CH_LAYOUT_5POINT1_BACK,
                                              AV_CH_LAYOUT_6POINT1,      AV_CH_LAYOUT_7POINT1};
  // Indexed by channels - 1. EncodeOpus's ValidateAudioArgs keeps channels within 1..8.
  return kVorbisOrder[channels - 1];
}

}  // namespace

int64_t ToHostTicks(int64_t ts, AVRational tb) {
  // AV_NOPTS_VALUE is returned unchanged, since rescaling it would not keep the sentinel.
  if (ts == AV_NOPTS_VALUE) return ts;
  return av_rescale_q(ts, tb, kHostTimeBase);
}

void DrawTestPicture(int index, int width, int height, uint8_t* y, int yStride, uint8_t* u, int uStride,
                     uint8_t* v, int vStride) {
  synth::DrawTestPicture(index, width, height, y, yStride, u, uStride, v, vStride);
}

EncodedVideo EncodeH264(const VideoOptions& o) { return EncodeVideo(synth::VideoCodec::kH264, o); }

EncodedVideo EncodeMjpeg(const VideoOptions& o) { return EncodeVideo(synth::VideoCodec::kMjpeg, o); }

EncodedVideo EncodeHevc(const VideoOptions& o) {
  ValidateVideoOptions(o);
  // Slices are refused and hdr10 is allowed.
  RefuseOptions(o, {.hdr10 = true}, "HEVC");
  Encoder e = AllocateEncoder("libx265");
  AVCodecContext& ctx = *e.ctx;
  ctx.width = o.width;
  ctx.height = o.height;
  // hdr10 switches to 10-bit input, which PictureSource then fills by widening.
  ctx.pix_fmt = o.hdr10 ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
  ctx.time_base = {1, o.fps};
  ctx.framerate = {o.fps, 1};
  ctx.gop_size = o.gop;
  ctx.keyint_min = o.gop;
  ctx.max_b_frames = o.bFrames;
  // Without in-band parameter sets, the encoder is asked for a global header, which becomes the
  // extradata.
  if (!o.inBandParameterSets) ctx.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  Check(av_opt_set(ctx.priv_data, "preset", "ultrafast", 0), "x265 preset");
  Check(av_opt_set(ctx.priv_data, "x265-params", X265Params(o).c_str(), 0), "x265 parameters");
  Check(avcodec_open2(&ctx, nullptr, nullptr), "opening libx265");
  // Allocated after opening, so the frame uses the pixel format the context settled on.
  AllocateVideoFrame(e);

  PictureSource source(o.width, o.height, o.hdr10);
  std::vector<RawPacket> packets = EncodeAll(e, o.frames, [&](AVFrame& f, int i) { source.Draw(f, i); });
  RequireOnePacketPerFrame(packets, o.frames, "libx265");

  EncodedVideo v = VideoShell(AV_CODEC_ID_HEVC, o, ctx);
  v.lengthPrefixed = o.lengthPrefixed;
  v.hdr10 = o.hdr10;
  // The extradata is scanned before any packet, so its parameter sets take precedence over in-band
  // copies. When there is no global header, the first key frame supplies them.
  TakeHevcParameterSets(SplitAnnexB(v.extradata), v);
  for (RawPacket& raw : packets) {
    // libx265 hands over x265's own Annex B output.
    if (!synth::StartsWithStartCode(raw.data)) Fail("libx265 packet is not Annex B");
    // Parameter sets are taken from key frames only, and before the conversion below, because
    // SplitAnnexB needs start codes.
    if (raw.key) TakeHevcParameterSets(SplitAnnexB(raw.data), v);
    // The conversion happens after the checks and extraction above, which rely on the Annex B
    // form.
    if (o.lengthPrefixed) raw.data = AnnexBToLengthPrefixed(raw.data);
    v.packets.push_back(StampVideo(std::move(raw), o));
  }
  // All three sets must have turned up somewhere, in the extradata or in a key frame.
  if (v.vps.empty() || v.sps.empty() || v.pps.empty()) Fail("libx265 produced no VPS/SPS/PPS");
  return v;
}

EncodedVideo EncodeAv1(const VideoOptions& o) {
  ValidateVideoOptions(o);
  // An empty Supports refuses both sliceMaxSize and hdr10 for AV1.
  RefuseOptions(o, {}, "AV1");
  Encoder e = AllocateEncoder(Av1EncoderName(o));
  AVCodecContext& ctx = *e.ctx;
  ctx.width = o.width;
  ctx.height = o.height;
  ctx.pix_fmt = AV_PIX_FMT_YUV420P;
  ctx.time_base = {1, o.fps};
  ctx.framerate = {o.fps, 1};
  ctx.gop_size = o.gop;
  ctx.keyint_min = o.gop;
  if (!o.inBandParameterSets) ctx.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  SetAv1EncoderOptions(ctx);
  Check(avcodec_open2(&ctx, nullptr, nullptr), std::string("opening ") + ctx.codec->name);
  AllocateVideoFrame(e);

  PictureSource source(o.width, o.height, false);
  std::vector<RawPacket> packets = EncodeAll(e, o.frames, [&](AVFrame& f, int i) { source.Draw(f, i); });
  // After this check, packets has o.frames entries, so packets.front() below exists.
  RequireOnePacketPerFrame(packets, o.frames, ctx.codec->name);

  EncodedVideo v = VideoShell(AV_CODEC_ID_AV1, o, ctx);
  // libaom hands its global header over with the first packet.
  if (v.extradata.empty() && !o.inBandParameterSets) v.extradata = packets.front().newExtradata;
  for (RawPacket& raw : packets) {
    // Temporal units come in presentation order; hidden frames travel
    // inside them.
    if (raw.dts != raw.pts) Fail(std::string(ctx.codec->name) + " packet with dts != pts");
    v.packets.push_back(StampVideo(std::move(raw), o));
  }
  return v;
}

std::vector<int16_t> SineS16(int sampleRate, int channels, int64_t firstSample, int samples) {
  ValidateAudioArgs(sampleRate, channels, samples);
  return synth::SineS16(sampleRate, channels, firstSample, samples);
}

EncodedAudio MakePcmS16(int sampleRate, int channels, int samplesPerPacket, int packets, int64_t firstPts) {
  ValidateAudioArgs(sampleRate, channels, packets);
  // samplesPerPacket is checked here because ValidateAudioArgs does not cover it.
  if (samplesPerPacket <= 0) throw std::invalid_argument("test media: bad samplesPerPacket");
  synth::AudioSettings settings;
  settings.codec = synth::AudioCodec::kPcmS16;
  settings.sampleRate = sampleRate;
  settings.channels = channels;
  settings.samplesPerPacket = samplesPerPacket;
  settings.firstPts = firstPts;
  return EncodeAudio(settings, packets);
}

EncodedAudio EncodeOpus(int channels, int frames, int64_t firstPts) {
  constexpr int kRate = 48000, kFrameSize = 960;
  ValidateAudioArgs(kRate, channels, frames);
  Encoder e = AllocateEncoder("libopus");
  AVCodecContext& ctx = *e.ctx;
  // Packed float means one interleaved plane, which the fill loop writes as data[0] sample by
  // sample across channels.
  ctx.sample_fmt = AV_SAMPLE_FMT_FLT;
  ctx.sample_rate = kRate;
  Check(av_channel_layout_from_mask(&ctx.ch_layout, OpusChannelMask(channels)), "channel layout");
  // The bit rate is 64 kb/s per channel, so 6 channels get 384 kb/s.
  ctx.bit_rate = int64_t{64000} * channels;
  ctx.time_base = {1, kRate};
  Check(avcodec_open2(&ctx, nullptr, nullptr), "opening libopus");
  // The time stamps below assume 960-sample packets, so any other frame size fails here.
  if (ctx.frame_size != kFrameSize) Fail("libopus frame size is not 960");

  AVFrame& frame = *e.frame;
  frame.format = AV_SAMPLE_FMT_FLT;
  frame.sample_rate = kRate;
  frame.nb_samples = kFrameSize;
  Check(av_channel_layout_copy(&frame.ch_layout, &ctx.ch_layout), "channel layout");
  // The buffer is allocated once, and EncodeAll makes it writable again before each fill.
  Check(av_frame_get_buffer(&frame, 0), "frame buffer");
  std::vector<RawPacket> packets = EncodeAll(e, frames, [&](AVFrame& f, int i) {
    const int64_t first = int64_t{i} * kFrameSize;
    auto* out = reinterpret_cast<float*>(f.data[0]);
    for (int s = 0; s < kFrameSize; ++s)
      for (int c = 0; c < channels; ++c)
        *out++ = static_cast<float>(synth::ToneSample(kRate, c, first + s));
    // The pts is in samples, the 1/48000 time base set on the context.
    f.pts = first;
  });
  // Finish's flush adds packets, so fewer than `frames` means input was lost.
  if (static_cast<int>(packets.size()) < frames)
    Fail("libopus returned too few packets: " + std::to_string(packets.size()));
  // The packet the flush adds holds only the tone's last 312 samples.
  packets.resize(static_cast<size_t>(frames));

  EncodedAudio a;
  a.codecId = AV_CODEC_ID_OPUS;
  a.sampleRate = kRate;
  a.channels = channels;
  a.config.assign(ctx.extradata, ctx.extradata + ctx.extradata_size);
  const AVRational tb{1, kRate};
  for (RawPacket& raw : packets) {
    if (raw.dts != raw.pts) Fail("libopus packet with dts != pts");
    EncodedPacket p;
    p.data = std::move(raw.data);
    // The encoder has already shifted raw.pts by its lookahead: packet 0 is at -312 samples, which
    // is -312 * 10000000 / 48000 = -65000 ticks.
    p.pts = p.dts = firstPts + ToHostTicks(raw.pts, tb);
    // The duration is the rescaled end minus the rescaled start: 960 samples give 200000 ticks.
    p.duration = ToHostTicks(raw.pts + raw.duration, tb) - ToHostTicks(raw.pts, tb);
    // Every Opus packet is marked as a key frame.
    p.key = true;
    a.packets.push_back(std::move(p));
  }
  return a;
}

bool CanEncode(AVCodecID codecId) {
  switch (codecId) {
    case AV_CODEC_ID_H264: return HasEncoder("libx264");
    case AV_CODEC_ID_HEVC: return HasEncoder("libx265");
    // Either AV1 encoder counts, matching the fallback in Av1EncoderName.
    case AV_CODEC_ID_AV1: return HasEncoder("libsvtav1") || HasEncoder("libaom-av1");
    case AV_CODEC_ID_MJPEG: return HasEncoder("mjpeg");
    case AV_CODEC_ID_AAC: return HasEncoder("aac");
    case AV_CODEC_ID_OPUS: return HasEncoder("libopus");
    // PCM is reported available without any encoder lookup.
    case AV_CODEC_ID_PCM_S16LE: return true;
    default: return false;
  }
}

EncodedAudio EncodeAac(int sampleRate, int channels, int frames, int64_t firstPts) {
  ValidateAudioArgs(sampleRate, channels, frames);
  synth::AudioSettings settings;
  settings.codec = synth::AudioCodec::kAac;
  settings.sampleRate = sampleRate;
  settings.channels = channels;
  settings.firstPts = firstPts;
  // The packet count equals `frames`; samplesPerPacket is left at the synth default for AAC.
  return EncodeAudio(settings, frames);
}

}  // namespace capmux::testing
