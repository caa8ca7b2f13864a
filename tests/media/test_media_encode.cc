// Real encoders for test input: libx264 and MJPEG video, AAC and PCM audio.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "ffmpeg_handles.h"
#include "test_media.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

namespace capmux::testing {

using namespace detail;

namespace {

[[noreturn]] void Fail(const std::string& what, int err = 0) {
  throw std::runtime_error("test media: " + what +
                           (err < 0 ? ": " + ErrorString(err) : ""));
}

void Check(int err, const char* what) {
  if (err < 0) Fail(what, err);
}

CodecContextPtr NewEncoder(const char* name) {
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (!codec) Fail(std::string("encoder not available: ") + name);
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) Fail("avcodec_alloc_context3");
  return ctx;
}

struct RawPacket {
  std::vector<uint8_t> data;
  int64_t pts, dts;  // encoder time base
  bool key;
};

// Collects whatever the encoder has ready; returns true once it hit EOF.
bool Drain(AVCodecContext* ctx, AVPacket* pkt, std::vector<RawPacket>& out) {
  for (;;) {
    const int r = avcodec_receive_packet(ctx, pkt);
    if (r == AVERROR(EAGAIN)) return false;
    if (r == AVERROR_EOF) return true;
    Check(r, "avcodec_receive_packet");
    out.push_back({{pkt->data, pkt->data + pkt->size},
                   pkt->pts,
                   pkt->dts,
                   (pkt->flags & AV_PKT_FLAG_KEY) != 0});
    av_packet_unref(pkt);
  }
}

// Feeds `count` frames through `ctx` (already open), letting `fill` render
// frame i into `frame`, then flushes.
template <typename Fill>
std::vector<RawPacket> RunEncoder(AVCodecContext* ctx, AVFrame* frame,
                                  int count, Fill fill) {
  PacketPtr pkt(av_packet_alloc());
  if (!pkt) Fail("av_packet_alloc");
  std::vector<RawPacket> out;
  for (int i = 0; i < count; ++i) {
    Check(av_frame_make_writable(frame), "av_frame_make_writable");
    fill(i, frame);
    Check(avcodec_send_frame(ctx, frame), "avcodec_send_frame");
    Drain(ctx, pkt.get(), out);
  }
  Check(avcodec_send_frame(ctx, nullptr), "avcodec_send_frame (flush)");
  while (!Drain(ctx, pkt.get(), out)) {
  }
  return out;
}

void ValidateVideoOptions(const VideoOptions& o) {
  if (o.width <= 0 || o.height <= 0 || o.width % 2 || o.height % 2 ||
      o.fps <= 0 || o.frames <= 0 || o.gop <= 0 || o.bFrames < 0)
    throw std::invalid_argument("test media: bad VideoOptions");
}

FramePtr NewVideoFrame(AVPixelFormat format, int width, int height) {
  FramePtr frame(av_frame_alloc());
  if (!frame) Fail("av_frame_alloc");
  frame->format = format;
  frame->width = width;
  frame->height = height;
  Check(av_frame_get_buffer(frame.get(), 0), "av_frame_get_buffer");
  return frame;
}

// Frame i sits at firstPts + i/fps; durations are differences of rounded
// positions so that they sum to the exact span.
void StampVideo(EncodedPacket& p, const RawPacket& raw, int fps,
                int64_t firstPts) {
  const AVRational tb{1, fps};
  p.pts = firstPts + av_rescale_q(raw.pts, tb, kHostTimeBase);
  p.dts = firstPts + av_rescale_q(raw.dts, tb, kHostTimeBase);
  p.duration = av_rescale_q(raw.pts + 1, tb, kHostTimeBase) -
               av_rescale_q(raw.pts, tb, kHostTimeBase);
}

bool StartsWithStartCode(const std::vector<uint8_t>& d) {
  return (d.size() >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) ||
         (d.size() >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1);
}

// Picks the first SPS and PPS out of an Annex B buffer.
void TakeParameterSets(std::span<const uint8_t> annexB, EncodedVideo& v) {
  for (auto nal : SplitAnnexB(annexB)) {
    if (NalType(nal) == 7 && v.sps.empty()) v.sps.assign(nal.begin(), nal.end());
    if (NalType(nal) == 8 && v.pps.empty()) v.pps.assign(nal.begin(), nal.end());
  }
}

// Channel c's tone frequency; integer so phases can be reduced exactly.
int64_t ToneHz(int channel) { return 440 * (channel + 1); }

double TonePhase(int sampleRate, int channel, int64_t n) {
  // (f * n) mod rate keeps the argument small for long streams.
  const int64_t cycles = (ToneHz(channel) * n) % sampleRate;
  return 2 * std::numbers::pi * static_cast<double>(cycles) / sampleRate;
}

void ValidateAudioArgs(int sampleRate, int channels, int count) {
  if (sampleRate <= 0 || channels <= 0 || channels > 8 || count <= 0)
    throw std::invalid_argument("test media: bad audio arguments");
}

}  // namespace

int64_t ToHostTicks(int64_t ts, AVRational tb) {
  if (ts == AV_NOPTS_VALUE) return ts;
  return av_rescale_q(ts, tb, kHostTimeBase);
}

void DrawTestPicture(int index, int width, int height, uint8_t* y,
                     int yStride, uint8_t* u, int uStride, uint8_t* v,
                     int vStride) {
  // A light desktop with lines of dark "text", and a window with a blue
  // title bar that drifts across it: mostly static content with a moving
  // region, like a real screen recording.
  const int winW = std::max(width / 3, 16), winH = std::max(height / 3, 16);
  const int spanX = std::max(width - winW, 1), spanY = std::max(height - winH, 1);
  // Bounce back and forth rather than wrap so motion stays small per frame.
  auto bounce = [](int t, int span) {
    const int m = t % (2 * span);
    return m < span ? m : 2 * span - m;
  };
  const int winX = bounce(index * 4, spanX) & ~1;
  const int winY = bounce(index * 2, spanY) & ~1;
  constexpr int kTitle = 8;

  auto inWindow = [&](int px, int py) {
    return px >= winX && px < winX + winW && py >= winY && py < winY + winH;
  };
  auto textInk = [](int px, int py) {
    // 12-pixel lines, glyphs 5 px wide with 1 px gaps, words of varying
    // length separated by blanks.
    const int line = py / 12, row = py % 12;
    if (row < 3 || row > 9) return false;
    const int cell = px / 6, col = px % 6;
    if (col == 5) return false;
    const unsigned h = static_cast<unsigned>(line * 7919 + (cell / 5) * 104729);
    if ((h % 7) == 0 || (cell % 5) == 4) return false;  // word gaps
    return ((col + row + cell) % 3) != 0;
  };

  for (int py = 0; py < height; ++py) {
    uint8_t* row = y + static_cast<ptrdiff_t>(py) * yStride;
    for (int px = 0; px < width; ++px) {
      uint8_t luma = textInk(px, py) ? 40 : 225;
      if (inWindow(px, py)) {
        const bool border = px == winX || px == winX + winW - 1 ||
                            py == winY || py == winY + winH - 1;
        if (border) luma = 60;
        else if (py < winY + kTitle) luma = 90;
        else luma = textInk(px - winX, py - winY) ? 30 : 250;
      }
      row[px] = luma;
    }
  }
  for (int cy = 0; cy < height / 2; ++cy) {
    uint8_t* ur = u + static_cast<ptrdiff_t>(cy) * uStride;
    uint8_t* vr = v + static_cast<ptrdiff_t>(cy) * vStride;
    for (int cx = 0; cx < width / 2; ++cx) {
      const int px = cx * 2, py = cy * 2;
      const bool title = inWindow(px, py) && py < winY + kTitle;
      ur[cx] = title ? 190 : 128;
      vr[cx] = title ? 100 : 128;
    }
  }
}

EncodedVideo EncodeH264(const VideoOptions& o) {
  ValidateVideoOptions(o);
  CodecContextPtr ctx = NewEncoder("libx264");
  ctx->width = o.width;
  ctx->height = o.height;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = {1, o.fps};
  ctx->framerate = {o.fps, 1};
  ctx->gop_size = o.gop;
  ctx->max_b_frames = o.bFrames;
  ctx->thread_count = 1;
  if (!o.inBandParameterSets) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // superfast still uses B-frames (ultrafast does not). One thread and no
  // scene cuts make the output reproducible and key frames predictable;
  // log=1 keeps x264's info chatter out of test output.
  Check(av_opt_set(ctx->priv_data, "preset", "superfast", 0), "preset");
  Check(av_opt_set(ctx->priv_data, "x264-params",
                   "threads=1:lookahead-threads=1:sliced-threads=0:"
                   "scenecut=0:log=1",
                   0),
        "x264-params");
  Check(avcodec_open2(ctx.get(), nullptr, nullptr), "avcodec_open2 libx264");

  FramePtr frame = NewVideoFrame(AV_PIX_FMT_YUV420P, o.width, o.height);
  auto raw = RunEncoder(ctx.get(), frame.get(), o.frames,
                        [&](int i, AVFrame* f) {
                          DrawTestPicture(i, o.width, o.height, f->data[0],
                                          f->linesize[0], f->data[1],
                                          f->linesize[1], f->data[2],
                                          f->linesize[2]);
                          f->pts = i;
                        });
  if (static_cast<int>(raw.size()) != o.frames)
    Fail("libx264 returned " + std::to_string(raw.size()) + " packets for " +
         std::to_string(o.frames) + " frames");

  EncodedVideo v;
  v.codecId = AV_CODEC_ID_H264;
  v.width = o.width;
  v.height = o.height;
  v.frameRate = o.fps;
  v.lengthPrefixed = o.lengthPrefixed;
  if (ctx->extradata_size > 0)
    TakeParameterSets({ctx->extradata, static_cast<size_t>(ctx->extradata_size)}, v);

  for (auto& r : raw) {
    // libx264 writes Annex B whenever x264 builds the headers itself; anything
    // else would make every test below meaningless.
    if (!StartsWithStartCode(r.data)) Fail("libx264 packet is not Annex B");
    if (r.key && v.sps.empty()) TakeParameterSets(r.data, v);
    EncodedPacket p;
    StampVideo(p, r, o.fps, o.firstPts);
    p.key = r.key;
    p.data = o.lengthPrefixed ? AnnexBToLengthPrefixed(r.data) : std::move(r.data);
    v.packets.push_back(std::move(p));
  }
  if (v.sps.empty() || v.pps.empty()) Fail("libx264 produced no SPS/PPS");
  return v;
}

EncodedVideo EncodeMjpeg(const VideoOptions& o) {
  ValidateVideoOptions(o);
  CodecContextPtr ctx = NewEncoder("mjpeg");
  ctx->width = o.width;
  ctx->height = o.height;
  ctx->pix_fmt = AV_PIX_FMT_YUVJ420P;
  ctx->time_base = {1, o.fps};
  ctx->framerate = {o.fps, 1};
  ctx->thread_count = 1;
  // Fixed quantiser: without it the encoder rate-controls to 200 kbit/s.
  ctx->flags |= AV_CODEC_FLAG_QSCALE;
  ctx->global_quality = FF_QP2LAMBDA * 4;
  Check(avcodec_open2(ctx.get(), nullptr, nullptr), "avcodec_open2 mjpeg");

  FramePtr frame = NewVideoFrame(AV_PIX_FMT_YUVJ420P, o.width, o.height);
  auto raw = RunEncoder(ctx.get(), frame.get(), o.frames,
                        [&](int i, AVFrame* f) {
                          DrawTestPicture(i, o.width, o.height, f->data[0],
                                          f->linesize[0], f->data[1],
                                          f->linesize[1], f->data[2],
                                          f->linesize[2]);
                          f->pts = i;
                          f->quality = ctx->global_quality;
                        });
  if (static_cast<int>(raw.size()) != o.frames) Fail("mjpeg packet count");

  EncodedVideo v;
  v.codecId = AV_CODEC_ID_MJPEG;
  v.width = o.width;
  v.height = o.height;
  v.frameRate = o.fps;
  for (auto& r : raw) {
    EncodedPacket p;
    StampVideo(p, r, o.fps, o.firstPts);
    p.key = true;
    p.data = std::move(r.data);
    v.packets.push_back(std::move(p));
  }
  return v;
}

std::vector<int16_t> SineS16(int sampleRate, int channels, int64_t firstSample,
                             int samples) {
  ValidateAudioArgs(sampleRate, channels, samples);
  std::vector<int16_t> out(static_cast<size_t>(samples) * channels);
  for (int s = 0; s < samples; ++s)
    for (int c = 0; c < channels; ++c)
      out[static_cast<size_t>(s) * channels + c] = static_cast<int16_t>(
          std::lround(16384.0 * std::sin(TonePhase(sampleRate, c, firstSample + s))));
  return out;
}

EncodedAudio MakePcmS16(int sampleRate, int channels, int samplesPerPacket,
                        int packets, int64_t firstPts) {
  ValidateAudioArgs(sampleRate, channels, packets);
  if (samplesPerPacket <= 0)
    throw std::invalid_argument("test media: bad samplesPerPacket");
  EncodedAudio a;
  a.codecId = AV_CODEC_ID_PCM_S16LE;
  a.sampleRate = sampleRate;
  a.channels = channels;
  const AVRational tb{1, sampleRate};
  for (int i = 0; i < packets; ++i) {
    const int64_t first = static_cast<int64_t>(i) * samplesPerPacket;
    const auto pcm = SineS16(sampleRate, channels, first, samplesPerPacket);
    EncodedPacket p;
    p.data.reserve(pcm.size() * 2);
    for (int16_t s : pcm) {  // little-endian regardless of the host
      p.data.push_back(static_cast<uint8_t>(s & 0xff));
      p.data.push_back(static_cast<uint8_t>((static_cast<uint16_t>(s) >> 8) & 0xff));
    }
    p.pts = p.dts = firstPts + av_rescale_q(first, tb, kHostTimeBase);
    p.duration = av_rescale_q(first + samplesPerPacket, tb, kHostTimeBase) -
                 av_rescale_q(first, tb, kHostTimeBase);
    p.key = true;
    a.packets.push_back(std::move(p));
  }
  return a;
}

EncodedAudio EncodeAac(int sampleRate, int channels, int frames,
                       int64_t firstPts) {
  ValidateAudioArgs(sampleRate, channels, frames);
  CodecContextPtr ctx = NewEncoder("aac");
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  ctx->sample_rate = sampleRate;
  av_channel_layout_default(&ctx->ch_layout, channels);
  // Stay under the encoder's per-frame ceiling (6144 bits per channel) so it
  // does not clamp and warn at low sample rates.
  ctx->bit_rate = static_cast<int64_t>(std::min(64000, 4 * sampleRate)) * channels;
  ctx->time_base = {1, sampleRate};
  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  Check(avcodec_open2(ctx.get(), nullptr, nullptr), "avcodec_open2 aac");
  if (ctx->frame_size != 1024) Fail("aac frame_size is not 1024");

  FramePtr frame(av_frame_alloc());
  if (!frame) Fail("av_frame_alloc");
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->sample_rate = sampleRate;
  frame->nb_samples = ctx->frame_size;
  Check(av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout), "layout");
  Check(av_frame_get_buffer(frame.get(), 0), "av_frame_get_buffer");

  auto raw = RunEncoder(ctx.get(), frame.get(), frames, [&](int i, AVFrame* f) {
    const int64_t first = static_cast<int64_t>(i) * f->nb_samples;
    for (int c = 0; c < channels; ++c) {
      auto* out = reinterpret_cast<float*>(f->data[c]);
      for (int s = 0; s < f->nb_samples; ++s)
        out[s] = static_cast<float>(0.5 * std::sin(TonePhase(sampleRate, c, first + s)));
    }
    f->pts = first;
  });

  // The encoder reports initial_padding (1024) and stamps its first packet
  // that far before the first input sample; that packet holds only priming.
  // What follows lines up with the input, one packet per input frame.
  std::erase_if(raw, [](const RawPacket& r) { return r.pts < 0; });
  if (static_cast<int>(raw.size()) < frames)
    Fail("aac returned too few packets: " + std::to_string(raw.size()));
  raw.resize(frames);

  EncodedAudio a;
  a.codecId = AV_CODEC_ID_AAC;
  a.sampleRate = sampleRate;
  a.channels = channels;
  a.config.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
  // FFmpeg appends an explicit "no SBR" sync extension (0x2b7, AOT 5, flag 0)
  // to the 2-byte AAC-LC config. Hosts send the bare 2 bytes, so drop it.
  static constexpr uint8_t kNoSbrExtension[] = {0x56, 0xe5, 0x00};
  if (a.config.size() == 5 &&
      std::equal(a.config.begin() + 2, a.config.end(), kNoSbrExtension))
    a.config.resize(2);
  const AVRational tb{1, sampleRate};
  for (int i = 0; i < frames; ++i) {
    const int64_t first = static_cast<int64_t>(i) * 1024;
    if (raw[i].pts != first) Fail("aac packet pts off the 1024-sample grid");
    EncodedPacket p;
    p.data = std::move(raw[i].data);
    p.pts = p.dts = firstPts + av_rescale_q(first, tb, kHostTimeBase);
    p.duration = av_rescale_q(first + 1024, tb, kHostTimeBase) -
                 av_rescale_q(first, tb, kHostTimeBase);
    p.key = true;
    a.packets.push_back(std::move(p));
  }
  return a;
}

}  // namespace capmux::testing
