#include "synth/audio_encoder.h"

#include <algorithm>

#include "synth/tone.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

namespace capmux::synth {

namespace {

constexpr AVRational kTickBase{1, static_cast<int>(kTicksPerSecond)};
constexpr int kAacFrameSize = 1024;

bool Failed(int err, const std::string& what, std::string& error) {
  if (err >= 0) return false;
  error = what + ": " + ErrorString(err);
  return true;
}

}  // namespace

int AudioEncoder::samplesPerPacket() const {
  return settings_.codec == AudioCodec::kAac ? kAacFrameSize : settings_.samplesPerPacket;
}

bool AudioEncoder::Open(const AudioSettings& settings, std::string& error) {
  settings_ = settings;
  samplesIn_ = samplesOut_ = 0;
  if (settings.sampleRate <= 0 || settings.channels <= 0 || settings.channels > 8 ||
      settings.samplesPerPacket <= 0) {
    error = "bad audio settings";
    return false;
  }
  if (settings.codec == AudioCodec::kPcmS16) return true;

  if (!AllocateEncoder("aac", ctx_, frame_, packet_, error)) return false;
  ctx_->sample_fmt = AV_SAMPLE_FMT_FLTP;
  ctx_->sample_rate = settings.sampleRate;
  av_channel_layout_default(&ctx_->ch_layout, settings.channels);
  // Stay under the encoder's per-frame ceiling (6144 bits per channel) so it
  // does not clamp and warn at low sample rates.
  ctx_->bit_rate = static_cast<int64_t>(std::min(64000, 4 * settings.sampleRate)) * settings.channels;
  ctx_->time_base = {1, settings.sampleRate};
  ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (Failed(avcodec_open2(ctx_.get(), nullptr, nullptr), "opening aac", error)) return false;
  if (ctx_->frame_size != kAacFrameSize) {
    error = "aac frame size is not 1024";
    return false;
  }
  frame_->format = AV_SAMPLE_FMT_FLTP;
  frame_->sample_rate = settings.sampleRate;
  frame_->nb_samples = kAacFrameSize;
  if (Failed(av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout), "channel layout", error) ||
      Failed(av_frame_get_buffer(frame_.get(), 0), "frame buffer", error)) {
    return false;
  }
  config_.assign(ctx_->extradata, ctx_->extradata + ctx_->extradata_size);
  // The sync extension 0x2b7, AOT 5 (SBR), flag 0.
  static constexpr uint8_t kNoSbrExtension[] = {0x56, 0xe5, 0x00};
  if (config_.size() == 5 && std::equal(config_.begin() + 2, config_.end(), kNoSbrExtension)) config_.resize(2);
  return true;
}

Packet AudioEncoder::Stamped(int64_t firstSample, int samples) const {
  const AVRational tb{1, settings_.sampleRate};
  Packet p;
  p.pts = p.dts = settings_.firstPts + av_rescale_q(firstSample, tb, kTickBase);
  p.duration = av_rescale_q(firstSample + samples, tb, kTickBase) - av_rescale_q(firstSample, tb, kTickBase);
  p.key = true;
  return p;
}

bool AudioEncoder::EncodeNext(std::vector<Packet>& out, std::string& error) {
  const int channels = settings_.channels, rate = settings_.sampleRate;
  if (settings_.codec == AudioCodec::kPcmS16) {
    const int samples = settings_.samplesPerPacket;
    const auto pcm = SineS16(rate, channels, samplesIn_, samples);
    Packet p = Stamped(samplesIn_, samples);
    p.data.reserve(pcm.size() * 2);
    for (int16_t s : pcm) {  // little-endian whatever the machine
      p.data.push_back(static_cast<uint8_t>(s & 0xff));
      p.data.push_back(static_cast<uint8_t>((static_cast<uint16_t>(s) >> 8) & 0xff));
    }
    samplesIn_ += samples;
    out.push_back(std::move(p));
    return true;
  }

  AVFrame* f = frame_.get();
  if (Failed(av_frame_make_writable(f), "frame buffer", error)) return false;
  for (int c = 0; c < channels; ++c) {
    auto* samples = reinterpret_cast<float*>(f->data[c]);
    for (int s = 0; s < f->nb_samples; ++s) samples[s] = static_cast<float>(ToneSample(rate, c, samplesIn_ + s));
  }
  f->pts = samplesIn_;
  if (Failed(avcodec_send_frame(ctx_.get(), f), "encoding aac", error)) return false;
  samplesIn_ += f->nb_samples;
  return Receive(out, error);
}

bool AudioEncoder::Finish(std::vector<Packet>& out, std::string& error) {
  if (settings_.codec == AudioCodec::kPcmS16) return true;
  if (Failed(avcodec_send_frame(ctx_.get(), nullptr), "flushing aac", error)) return false;
  return Receive(out, error);
}

bool AudioEncoder::Receive(std::vector<Packet>& out, std::string& error) {
  for (;;) {
    const int r = avcodec_receive_packet(ctx_.get(), packet_.get());
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
    if (Failed(r, "encoding aac", error)) return false;
    const int64_t pts = packet_->pts;
    // The encoder stamps its first packet initial_padding (1024) samples
    // before the first input sample; that packet holds only priming. What
    // follows lines up with the input, one packet per input frame.
    if (pts < 0) {
      av_packet_unref(packet_.get());
      continue;
    }
    if (pts != samplesOut_) {
      av_packet_unref(packet_.get());
      error = "aac packet off the 1024-sample grid";
      return false;
    }
    Packet p = Stamped(pts, kAacFrameSize);
    p.data.assign(packet_->data, packet_->data + packet_->size);
    av_packet_unref(packet_.get());
    samplesOut_ += kAacFrameSize;
    out.push_back(std::move(p));
  }
}

}  // namespace capmux::synth
