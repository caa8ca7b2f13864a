// Mp4Track: what the native muxer knows of one track. The sample writer fills
// it while recording (or the repair from the dump), and the box writer turns
// it into the track's boxes at Close. CMP4ESStreamWriter, the stream the host
// sees, is also the track: it derives from this.
//
// Threads: filled before Open on the host's thread; from Open to Close only
// the muxer's worker touches it; after Close's stop, the host's thread again.
#ifndef CAPMUX_MP4_MP4_TRACK_H_
#define CAPMUX_MP4_MP4_TRACK_H_

#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/avutil.h>
}

#include "capture/capmux.h"
#include "mp4/sample_entry.h"
#include "mp4/sample_list.h"
#include "support/codec_config.h"

namespace capmux {

// The track time scale of video, and the movie's: host time stamps count 100 ns.
constexpr uint32_t kVideoTimescale = 10'000'000;
constexpr uint32_t kMovieTimescale = 10'000'000;

struct Mp4Track {
  Mp4Track(const CaptureStreamDesc& description, uint32_t id, uint64_t creation);

  // Forgets the samples whose bytes do not lie wholly before dataEnd (the
  // media data is cut there). Samples are written in file order, so those
  // are the last ones; the counters and the duration follow.
  void KeepSamplesBefore(uint64_t dataEnd);

  // Uncompressed audio is stored the way readers expect it: every audio
  // frame (one sample per channel) a sample of the tables, so a recorded
  // packet stands for many. The bytes of one frame, or 0 for other codecs.
  uint32_t PcmFrameSize() const;
  // How many table samples a recorded sample stands for: its audio frames
  // for uncompressed audio, else one.
  uint32_t SamplesIn(const SampleEntry& e) const;

  // The codec configuration, or null when none was given.
  const CaptureCodecConfig* codecConfigRecord() const {
    return codecConfig ? &codecConfig->get() : nullptr;
  }

  std::shared_ptr<CodecConfigCopy> codecConfig;
  CaptureStreamDesc desc;
  const uint32_t streamId;  // media streams 0, 1, ...; event streams 256, 257, ...
  const uint32_t trackId;   // streamId + 1
  SampleList samples;       // in write order
  AVCodecID codecId;
  uint32_t codecTag;  // sample entry type
  int32_t mediaKind;  // MediaKind; tracks of neither kind are never written
  uint32_t fourCC;    // the host's codec FourCC
  int64_t startDts = AV_NOPTS_VALUE;  // dts of the first sample, before rebasing
  // Where sample dts 0 lies on the host's clock, in track units: the first
  // dts while recording; from the dump, when it recorded it, for a repair.
  int64_t hostStartDts = AV_NOPTS_VALUE;
  int64_t trackDuration = 0;          // end of the last sample, in track units
  int64_t lastDts = AV_NOPTS_VALUE;   // rebased dts of the last sample
  bool hasCompositionOffsets = false;
  uint32_t syncSampleCount = 0;
  uint32_t sampleCount = 0;
  uint32_t chunkCount = 0;  // 0 until the chunks are built
  uint64_t creationTime;    // seconds since 1904
  uint32_t timescale;       // 10,000,000 for video, the sample rate for audio
  bool enabled = true;
  std::vector<uint8_t> vosData;  // AVC decoder configuration record of an H.264 track
};

}  // namespace capmux

#endif  // CAPMUX_MP4_MP4_TRACK_H_
