// Real encoders for test input: the synthetic source of tools/synth (libx264
// and MJPEG video, AAC and PCM audio), collected whole and checked.
#include <stdexcept>

#include "synth/audio_encoder.h"
#include "synth/test_picture.h"
#include "synth/tone.h"
#include "synth/video_encoder.h"
#include "test_media.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace capmux::testing {

namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("test media: " + what); }

void ValidateVideoOptions(const VideoOptions& o) {
  if (o.width <= 0 || o.height <= 0 || o.width % 2 || o.height % 2 || o.fps <= 0 || o.frames <= 0 ||
      o.gop <= 0 || o.bFrames < 0 || o.sliceMaxSize < 0)
    throw std::invalid_argument("test media: bad VideoOptions");
}

void ValidateAudioArgs(int sampleRate, int channels, int count) {
  if (sampleRate <= 0 || channels <= 0 || channels > 8 || count <= 0)
    throw std::invalid_argument("test media: bad audio arguments");
}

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
  if (!encoder.Open(settings, error)) Fail(error);
  for (int i = 0; i < o.frames; ++i)
    if (!encoder.EncodeNext(packets, error)) Fail(error);
  if (!encoder.Finish(packets, error)) Fail(error);
  if (static_cast<int>(packets.size()) != o.frames)
    Fail("encoder returned " + std::to_string(packets.size()) + " packets for " + std::to_string(o.frames) +
         " frames");

  EncodedVideo v;
  v.codecId = codec == synth::VideoCodec::kH264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_MJPEG;
  v.width = o.width;
  v.height = o.height;
  v.frameRate = o.fps;
  if (codec == synth::VideoCodec::kH264) {
    v.lengthPrefixed = o.lengthPrefixed;
    v.sps = encoder.parameterSets().sps;
    v.pps = encoder.parameterSets().pps;
    if (v.sps.empty() || v.pps.empty()) Fail("libx264 produced no SPS/PPS");
  }
  for (auto& p : packets) v.packets.push_back(ToEncoded(std::move(p)));
  return v;
}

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
  packets.resize(packetCount);

  EncodedAudio a;
  a.codecId = settings.codec == synth::AudioCodec::kAac ? AV_CODEC_ID_AAC : AV_CODEC_ID_PCM_S16LE;
  a.sampleRate = settings.sampleRate;
  a.channels = settings.channels;
  a.config = encoder.config();
  for (auto& p : packets) a.packets.push_back(ToEncoded(std::move(p)));
  return a;
}

}  // namespace

int64_t ToHostTicks(int64_t ts, AVRational tb) {
  if (ts == AV_NOPTS_VALUE) return ts;
  return av_rescale_q(ts, tb, kHostTimeBase);
}

void DrawTestPicture(int index, int width, int height, uint8_t* y, int yStride, uint8_t* u, int uStride,
                     uint8_t* v, int vStride) {
  synth::DrawTestPicture(index, width, height, y, yStride, u, uStride, v, vStride);
}

EncodedVideo EncodeH264(const VideoOptions& o) { return EncodeVideo(synth::VideoCodec::kH264, o); }

EncodedVideo EncodeMjpeg(const VideoOptions& o) { return EncodeVideo(synth::VideoCodec::kMjpeg, o); }

std::vector<int16_t> SineS16(int sampleRate, int channels, int64_t firstSample, int samples) {
  ValidateAudioArgs(sampleRate, channels, samples);
  return synth::SineS16(sampleRate, channels, firstSample, samples);
}

EncodedAudio MakePcmS16(int sampleRate, int channels, int samplesPerPacket, int packets, int64_t firstPts) {
  ValidateAudioArgs(sampleRate, channels, packets);
  if (samplesPerPacket <= 0) throw std::invalid_argument("test media: bad samplesPerPacket");
  synth::AudioSettings settings;
  settings.codec = synth::AudioCodec::kPcmS16;
  settings.sampleRate = sampleRate;
  settings.channels = channels;
  settings.samplesPerPacket = samplesPerPacket;
  settings.firstPts = firstPts;
  return EncodeAudio(settings, packets);
}

EncodedAudio EncodeAac(int sampleRate, int channels, int frames, int64_t firstPts) {
  ValidateAudioArgs(sampleRate, channels, frames);
  synth::AudioSettings settings;
  settings.codec = synth::AudioCodec::kAac;
  settings.sampleRate = sampleRate;
  settings.channels = channels;
  settings.firstPts = firstPts;
  return EncodeAudio(settings, frames);
}

}  // namespace capmux::testing
