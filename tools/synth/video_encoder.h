// The synthetic screen (test_picture.h) encoded frame by frame, with host time
// stamps: H.264 through libx264, HEVC through libx265, AV1 through SVT-AV1
// (libaom when FFmpeg lacks it, it fails, or the picture is smaller than
// 64x64), MJPEG through FFmpeg's own encoder.
#ifndef CAPMUX_TOOLS_SYNTH_VIDEO_ENCODER_H_
#define CAPMUX_TOOLS_SYNTH_VIDEO_ENCODER_H_

#include <string>
#include <vector>

#include "synth/ffmpeg_handles.h"
#include "synth/h264_nal.h"
#include "synth/packet.h"

namespace capmux::synth {

enum class VideoCodec { kH264, kHevc, kAv1, kMjpeg };

struct VideoSettings {
  VideoCodec codec = VideoCodec::kH264;
  int width = 320;  // even
  int height = 240;  // even
  int fps = 30;
  // H.264 and HEVC: max consecutive B-frames (0 = none); with B-frames dts
  // lags pts.
  int bFrames = 2;
  // Key frame interval. Scene cuts are off, so key frames fall on exactly
  // every gop-th frame in presentation order (HEVC's GOPs are closed: each
  // is an IDR picture).
  int gop = 15;
  // No global header: H.264's and HEVC's parameter sets come in every key
  // frame, as GPU encoders send them; AV1's sequence header is there anyway.
  bool inBandParameterSets = false;
  // H.264 and HEVC: 4-byte big-endian NAL lengths instead of Annex B start
  // codes.
  bool lengthPrefixed = false;
  // H.264: at most this many bytes per slice NAL unit, so a picture comes in
  // many slices (0 = one slice per picture).
  int sliceMaxSize = 0;
  // x264 preset; superfast is the fastest that still uses B-frames. HEVC
  // and AV1 always use their encoders' fastest presets.
  std::string preset = "superfast";
  // Encoder threads; 1 keeps the output byte for byte reproducible, 0 lets
  // the encoder choose.
  int threads = 1;
  int64_t firstPts = 0;  // 100-ns units, added to every time stamp
};

// Frame i has pts = firstPts + i/fps rescaled to 100 ns; durations are the
// differences of rounded positions, so they add up without drift.
class VideoEncoder {
 public:
  // False with `error` set when the settings are unusable or the encoder
  // cannot be opened.
  bool Open(const VideoSettings& settings, std::string& error);

  // Draws and encodes the next frame; appends the packets the encoder has
  // ready (decode order).
  bool EncodeNext(std::vector<Packet>& out, std::string& error);
  // Drains the encoder after the last frame.
  bool Finish(std::vector<Packet>& out, std::string& error);

  int framesIn() const { return framesIn_; }
  const VideoSettings& settings() const { return settings_; }
  // The FFmpeg encoder in use ("libx264", "libsvtav1", ...).
  const char* encoderName() const { return encoderName_; }
  // HEVC and AV1: the global header as the encoder gives it, what a software
  // host hands over as the stream's configuration: HEVC Annex B VPS, SPS and
  // PPS (and x265's SEI); AV1 a sequence header OBU (SVT-AV1) or libaom's
  // record. Empty for H.264 (see parameterSets), MJPEG and in-band
  // parameter sets.
  const std::vector<uint8_t>& config() const { return config_; }
  // H.264: from the global header, or from the first key frame once it came
  // out when the parameter sets travel in band.
  const ParameterSets& parameterSets() const { return sets_; }

 private:
  // Allocates, configures and opens the encoder `name`.
  bool OpenEncoder(const char* name, std::string& error);
  bool Receive(std::vector<Packet>& out, std::string& error);

  VideoSettings settings_;
  const char* encoderName_ = "";
  std::vector<uint8_t> config_;
  CodecContextPtr ctx_;
  FramePtr frame_;
  PacketPtr packet_;
  ParameterSets sets_;
  int framesIn_ = 0;
};

}  // namespace capmux::synth

#endif  // CAPMUX_TOOLS_SYNTH_VIDEO_ENCODER_H_
