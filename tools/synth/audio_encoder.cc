/*
 * AudioEncoder turns the synthetic tone into packets. Open checks the settings and, for AAC or
 * Opus, opens an FFmpeg encoder and one reusable input frame shaped to it. Each EncodeNext fills
 * that frame from samplesIn_ and sends it, and Receive drains whatever packets are ready, stamping
 * them from samplesOut_ rather than from the encoder's own time stamps. Finish flushes the encoder
 * after the last EncodeNext. PCM bypasses the encoder and builds each packet directly.
 */
#include "synth/audio_encoder.h"

#include <algorithm>

#include "synth/tone.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

namespace capmux::synth {

namespace {

// Every stamp is rescaled from samples into this tick clock.
constexpr AVRational kTickBase{1, static_cast<int>(kTicksPerSecond)};
constexpr int kAacFrameSize = 1024;
constexpr int kOpusSampleRate = 48000;
constexpr int kOpusFrameSize = 960;  // 20 ms
constexpr int kOpusBitRatePerChannel = 64000;

// Returns true on a negative FFmpeg code, so steps can be chained with ||.
bool Failed(int err, const std::string& what, std::string& error) {
  if (err >= 0) return false;
  error = what + ": " + ErrorString(err);
  return true;
}

}  // namespace

int AudioEncoder::samplesPerPacket() const {
  switch (settings_.codec) {
    case AudioCodec::kAac:
      return kAacFrameSize;
    case AudioCodec::kOpus:
      return kOpusFrameSize;
    case AudioCodec::kPcmS16:
      break;
  }
  return settings_.samplesPerPacket;
}

bool AudioEncoder::Open(const AudioSettings& settings, std::string& error) {
  settings_ = settings;
  // The counters restart on each Open, so a reopened encoder stamps from sample 0 again.
  samplesIn_ = samplesOut_ = 0;
  config_.clear();
  // samplesPerPacket is checked even for the codecs that ignore it.
  if (settings.sampleRate <= 0 || settings.channels <= 0 || settings.channels > 8 ||
      settings.samplesPerPacket <= 0) {
    error = "bad audio settings";
    return false;
  }
  switch (settings.codec) {
    case AudioCodec::kAac:
      return OpenAac(error);
    case AudioCodec::kOpus:
      return OpenOpus(error);
    // PCM needs no FFmpeg encoder.
    case AudioCodec::kPcmS16:
      break;
  }
  return true;
}

bool AudioEncoder::OpenAac(std::string& error) {
  if (!AllocateEncoder("aac", ctx_, frame_, packet_, error)) return false;
  ctx_->sample_fmt = AV_SAMPLE_FMT_FLTP;
  ctx_->sample_rate = settings_.sampleRate;
  av_channel_layout_default(&ctx_->ch_layout, settings_.channels);
  // Stay under the encoder's per-frame ceiling (6144 bits per channel) so it
  // does not clamp and warn at low sample rates.
  ctx_->bit_rate = static_cast<int64_t>(std::min(64000, 4 * settings_.sampleRate)) * settings_.channels;
  ctx_->time_base = {1, settings_.sampleRate};
  // Asks the encoder to put the AudioSpecificConfig in extradata, which becomes config_.
  ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (Failed(avcodec_open2(ctx_.get(), nullptr, nullptr), "opening aac", error)) return false;
  // Stamped and Receive count exactly 1024 samples per AAC packet.
  if (ctx_->frame_size != kAacFrameSize) {
    error = "aac frame size is not 1024";
    return false;
  }
  if (!FillFrame(error)) return false;
  config_.assign(ctx_->extradata, ctx_->extradata + ctx_->extradata_size);
  // The sync extension 0x2b7, AOT 5 (SBR), flag 0.
  static constexpr uint8_t kNoSbrExtension[] = {0x56, 0xe5, 0x00};
  // The config is cut to 2 bytes only when it is exactly 5 bytes ending in that extension; any
  // other config is kept as given.
  if (config_.size() == 5 && std::equal(config_.begin() + 2, config_.end(), kNoSbrExtension)) config_.resize(2);
  return true;
}

bool AudioEncoder::OpenOpus(std::string& error) {
  if (settings_.sampleRate != kOpusSampleRate) {
    error = "Opus is encoded at 48000 Hz only";
    return false;
  }
  if (!AllocateEncoder("libopus", ctx_, frame_, packet_, error)) return false;
  ctx_->sample_fmt = AV_SAMPLE_FMT_FLT;
  ctx_->sample_rate = kOpusSampleRate;
  av_channel_layout_default(&ctx_->ch_layout, settings_.channels);
  ctx_->bit_rate = int64_t{kOpusBitRatePerChannel} * settings_.channels;
  ctx_->time_base = {1, kOpusSampleRate};
  // frame_duration must be set before avcodec_open2 to take effect, giving 960-sample frames at
  // 48000 Hz.
  if (Failed(av_opt_set(ctx_->priv_data, "frame_duration", "20", 0), "libopus frame duration", error) ||
      Failed(avcodec_open2(ctx_.get(), nullptr, nullptr), "opening libopus", error)) {
    return false;
  }
  if (ctx_->frame_size != kOpusFrameSize) {
    error = "libopus frame size is not 960";
    return false;
  }
  if (!FillFrame(error)) return false;
  config_.assign(ctx_->extradata, ctx_->extradata + ctx_->extradata_size);
  return true;
}

// The input frame, shaped as the encoder opened takes it.
bool AudioEncoder::FillFrame(std::string& error) {
  frame_->format = ctx_->sample_fmt;
  frame_->sample_rate = ctx_->sample_rate;
  frame_->nb_samples = ctx_->frame_size;
  return !Failed(av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout), "channel layout", error) &&
         !Failed(av_frame_get_buffer(frame_.get(), 0), "frame buffer", error);
}

Packet AudioEncoder::Stamped(int64_t firstSample, int samples) const {
  const AVRational tb{1, settings_.sampleRate};
  Packet p;
  p.pts = p.dts = settings_.firstPts + av_rescale_q(firstSample, tb, kTickBase);
  // The duration is the difference of the two rescaled ends, so each packet ends exactly where the
  // next begins and rounding never builds up.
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
      // The cast to uint16_t keeps a negative sample's shift free of sign extension.
      p.data.push_back(static_cast<uint8_t>((static_cast<uint16_t>(s) >> 8) & 0xff));
    }
    samplesIn_ += samples;
    out.push_back(std::move(p));
    return true;
  }

  AVFrame* f = frame_.get();
  // The encoder may still hold the previous buffer; this gives a writable one before it is
  // overwritten.
  if (Failed(av_frame_make_writable(f), "frame buffer", error)) return false;
  // AAC takes planar float, one plane per channel; Opus takes interleaved float.
  if (f->format == AV_SAMPLE_FMT_FLTP) {
    for (int c = 0; c < channels; ++c) {
      auto* samples = reinterpret_cast<float*>(f->data[c]);
      for (int s = 0; s < f->nb_samples; ++s) samples[s] = static_cast<float>(ToneSample(rate, c, samplesIn_ + s));
    }
  } else {  // interleaved
    auto* samples = reinterpret_cast<float*>(f->data[0]);
    for (int s = 0; s < f->nb_samples; ++s) {
      for (int c = 0; c < channels; ++c)
        samples[s * channels + c] = static_cast<float>(ToneSample(rate, c, samplesIn_ + s));
    }
  }
  // The pts is counted in samples, matching the time base of 1/sampleRate.
  f->pts = samplesIn_;
  if (Failed(avcodec_send_frame(ctx_.get(), f), "encoding", error)) return false;
  samplesIn_ += f->nb_samples;
  return Receive(out, error);
}

bool AudioEncoder::Finish(std::vector<Packet>& out, std::string& error) {
  if (settings_.codec == AudioCodec::kPcmS16) return true;
  // A null frame starts draining, and Receive then ends on AVERROR_EOF.
  if (Failed(avcodec_send_frame(ctx_.get(), nullptr), "flushing the encoder", error)) return false;
  return Receive(out, error);
}

bool AudioEncoder::Receive(std::vector<Packet>& out, std::string& error) {
  for (;;) {
    const int r = avcodec_receive_packet(ctx_.get(), packet_.get());
    // EAGAIN means the encoder wants more input; EOF means it is fully drained.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
    if (Failed(r, "encoding", error)) return false;
    const int64_t pts = packet_->pts;
    if (settings_.codec == AudioCodec::kAac) {
      // The encoder stamps its first packet initial_padding (1024) samples
      // before the first input sample; that packet holds only priming. What
      // follows lines up with the input, one packet per input frame.
      if (pts < 0) {
        av_packet_unref(packet_.get());
        continue;
      }
      // Each kept packet must start at samplesOut_: 0, then 1024, then 2048.
      if (pts != samplesOut_) {
        av_packet_unref(packet_.get());
        error = "aac packet off the 1024-sample grid";
        return false;
      }
    }
    // Opus keeps its priming: the decoder needs it, and the OpusHead's
    // pre-skip says how much of it to drop. Its packets are stamped as the
    // encoder stamps them, the priming before the first input sample, so
    // the sound starts with the pictures once the pre-skip is dropped.
    const int samples = samplesPerPacket();
    // Worked example with a padding of 312: packet 0 is stamped from sample -312 and packet 1 from
    // 960 - 312 = 648.
    const int priming = settings_.codec == AudioCodec::kOpus ? ctx_->initial_padding : 0;
    Packet p = Stamped(samplesOut_ - priming, samples);
    p.data.assign(packet_->data, packet_->data + packet_->size);
    av_packet_unref(packet_.get());
    // samplesOut_ advances by the packet size, not by the encoder's pts.
    samplesOut_ += samples;
    out.push_back(std::move(p));
  }
}

}  // namespace capmux::synth
