// The synthetic tone (tone.h) as a host's audio packets: AAC-LC through
// FFmpeg's native "aac" encoder, Opus through libopus, or interleaved PCM
// S16LE chunks.
#ifndef CAPMUX_TOOLS_SYNTH_AUDIO_ENCODER_H_
#define CAPMUX_TOOLS_SYNTH_AUDIO_ENCODER_H_

#include <string>
#include <vector>

#include "synth/ffmpeg_handles.h"
#include "synth/packet.h"

namespace capmux::synth {

enum class AudioCodec { kAac, kOpus, kPcmS16 };

struct AudioSettings {
  AudioCodec codec = AudioCodec::kAac;
  int sampleRate = 48000;  // Opus: 48000 only
  int channels = 2;  // 1..8
  // PCM: samples per channel in each packet. AAC frames are 1024 samples,
  // Opus packets 960 (20 ms).
  int samplesPerPacket = 1024;
  int64_t firstPts = 0;  // 100-ns units, added to every time stamp
};

// Packet i covers samples i * samplesPerPacket onwards and has pts = dts =
// firstPts + that position rescaled to 100 ns; its duration is the
// difference to the next one. AAC: the encoder's priming packet (stamped
// before the first input sample) is dropped, so the first decoded frame
// fades in from silence, and the explicit "no SBR" extension FFmpeg appends
// to the 2-byte AudioSpecificConfig is stripped, as hosts send the bare
// 2 bytes. Opus: packet i holds what the decoder puts out from sample
// i * 960 on; the first pre-skip samples of that (the OpusHead's, the
// encoder's delay) come before the tone's first sample, and a player drops
// them.
class AudioEncoder {
 public:
  bool Open(const AudioSettings& settings, std::string& error);

  // Encodes the next packet's worth of tone; appends what is ready.
  bool EncodeNext(std::vector<Packet>& out, std::string& error);
  // Drains the encoder after the last input (nothing to drain for PCM).
  bool Finish(std::vector<Packet>& out, std::string& error);

  // Samples per channel in each packet.
  int samplesPerPacket() const;
  // AAC AudioSpecificConfig, Opus OpusHead (FFmpeg's extradata); empty for
  // PCM.
  const std::vector<uint8_t>& config() const { return config_; }
  const AudioSettings& settings() const { return settings_; }

 private:
  bool OpenAac(std::string& error);
  bool OpenOpus(std::string& error);
  bool FillFrame(std::string& error);
  bool Receive(std::vector<Packet>& out, std::string& error);
  Packet Stamped(int64_t firstSample, int samples) const;

  AudioSettings settings_;
  CodecContextPtr ctx_;
  FramePtr frame_;
  PacketPtr packet_;
  std::vector<uint8_t> config_;
  int64_t samplesIn_ = 0;
  int64_t samplesOut_ = 0;  // where the next packet starts
};

}  // namespace capmux::synth

#endif  // CAPMUX_TOOLS_SYNTH_AUDIO_ENCODER_H_
