// Mp4Track: what the native muxer knows of one track. The sample writer adds
// the samples while recording (or the repair from the dump), and the box
// writer turns the track into its boxes at Close. A stream writer has one.
// The track keeps its own counters and duration: every sample goes in
// through AddSample, one rule for recording and repair.
//
// Threads: configured before Open on the host's thread; from Open to Close
// only the muxer's worker adds samples; after Close's stop, the host's thread
// again.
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
#include "mp4/codec_formats.h"
#include "mp4/sample_list.h"
#include "support/codec_config.h"

namespace capmux {

// The track time scale of video, and the movie's: host time stamps count 100 ns.
constexpr uint32_t kVideoTimescale = 10'000'000;
constexpr uint32_t kMovieTimescale = 10'000'000;

// What the movie's timing needs of a track's samples, kept up as they are
// added so that Close need not walk the records for it. The last sample's
// length is known only at the end and is not in here.
struct SampleSpan {
  int64_t largestStep = 0;    // the largest step from a sample's dts to the next one's
  int64_t largestOffset = 0;  // the largest composition offset, either way
  int64_t smallestOffset = 0; // the most negative composition offset (a frame shown before it is decoded), or 0
  int64_t presentedEnd = 0;   // the latest dts + cts + length of every sample but the last
  int64_t firstStep = 0;      // from the first sample's dts to the second's
  bool stepsVary = false;     // some later step differs from the first
  // Of the samples the host did not hide: the earliest composition time and
  // the latest end of every one but the last sample; none hidden, nothing
  // set.
  bool anyHidden = false;
  int64_t shownStart = INT64_MAX;
  int64_t shownEnd = INT64_MIN;
};

// How many table samples a recorded sample stands for, given its track's
// PcmFrameSize(): one unless the track is uncompressed audio.
inline uint32_t TableSamplesIn(uint32_t sampleSize, uint32_t pcmFrameSize) {
  if (pcmFrameSize == 0) return 1;
  const uint32_t frames = sampleSize / pcmFrameSize;
  return frames > 0 ? frames : 1;
}

class Mp4Track {
 public:
  Mp4Track(const CaptureStreamDesc& description, uint32_t id, uint64_t creation);

  // Where sample dts 0 lies on the host's clock, in track units: the first
  // dts while recording; from the dump, when it recorded it, for a repair.
  void SetHostStart(int64_t hostStartDts) { hostStartDts_ = hostStartDts; }
  int64_t hostStartDts() const { return hostStartDts_; }
  bool started() const { return hostStartDts_ != AV_NOPTS_VALUE; }

  // Appends a sample whose dts counts from the track's first. duration is
  // its own length, or 0 or less when it has none: it then lasts until the
  // next sample starts, and the last one as long as the one before it.
  void AddSample(const SampleEntry& e, int64_t duration);
  // Forgets the samples whose bytes do not lie wholly before dataEnd (the
  // media data is cut there). Samples are written in file order, so those
  // are the last ones; the counters and the duration follow.
  void KeepSamplesBefore(uint64_t dataEnd);
  // Gives the last sample, which has none of its own, a length (a repair's
  // lone sample: the dump keeps no durations, and nothing follows it).
  void SetLastSampleDuration(int64_t duration);
  // Room for samples known to come (the repair counts the dump's records).
  void ReserveSamples(size_t count) { samples_.Reserve(count); }

  const SampleList& samples() const { return samples_; }
  uint32_t sampleCount() const { return static_cast<uint32_t>(samples_.size()); }
  uint32_t syncSampleCount() const { return syncSampleCount_; }
  // Some sample is presented at another time than it is decoded.
  bool hasCompositionOffsets() const { return hasCompositionOffsets_; }
  // The end of the last sample, in track units from the first sample's dts.
  int64_t trackDuration() const { return trackDuration_; }
  const SampleSpan& span() const { return span_; }
  // The samples' bytes as stored.
  uint64_t totalBytes() const { return totalBytes_; }

  // Uncompressed audio is stored the way readers expect it: every audio
  // frame (one sample per channel) a sample of the tables, so a recorded
  // packet stands for many. The bytes of one frame, or 0 for other codecs.
  uint32_t PcmFrameSize() const;
  // How many table samples a recorded sample stands for: its audio frames
  // for uncompressed audio, else one.
  uint32_t SamplesIn(const SampleEntry& e) const { return TableSamplesIn(e.size, PcmFrameSize()); }

  // The configuration the track is described with, or null when none was
  // given.
  const CaptureCodecConfig* codecConfigRecord() const {
    return codecConfig ? &codecConfig->get() : nullptr;
  }
  // Whether config holds what the track's sample description needs: for
  // H.264 an SPS (with its profile and level bytes) and a PPS, for HEVC its
  // VPS, SPS and PPS, for AV1 a sequence header, for Opus an OpusHead or
  // dOps, for other audio its decoder-specific information. Of other tracks
  // nothing is needed, and no configuration describes them.
  bool DescribedBy(const CaptureCodecConfig* config) const;

  // Whether the track's decoder configuration may come from its first key
  // frame (parameter sets in band): the recording keeps that frame's stored
  // bytes in firstKeyFrame, a repair reads them back from the file.
  bool KeepsFirstKeyFrame() const;
  // Builds vosData from the describing configuration and firstKeyFrame, as
  // the codec builds it (CodecFormat); left as it was when they cannot make
  // one. Once the last sample is in, before the sample description is
  // written: by Close and by a repair alike.
  void CompleteDecoderConfig();
  // Whether a decoder can be set up for the track: its codec's record was
  // made (a codec of the table of rows), or it needs none. After
  // CompleteDecoderConfig.
  bool HasDecoderConfig() const;
  // Track units the decoder puts out before the first one to present (an
  // Opus track's pre-skip, from its dOps), else 0.
  int64_t DecoderDelay() const;
  // What the track's codec asks of the muxer: its row.
  const CodecFormat& format() const { return CodecFormatOf(codecId); }

  // What the track is: fixed by the stream's description.
  const CaptureStreamDesc desc;
  const uint32_t streamId;  // media streams 0, 1, ...; event streams 256, 257, ...
  const uint32_t trackId;   // streamId + 1
  const int32_t mediaKind;  // MediaKind; tracks of neither kind are never written
  const uint32_t fourCC;    // the host's codec FourCC
  AVCodecID codecId;  // from the FourCC; tests may set other codecs
  uint32_t codecTag;  // sample entry type
  const uint64_t creationTime;  // seconds since 1904
  const uint32_t timescale;     // 10,000,000 for video, the sample rate for audio
  bool enabled = true;

  // The configuration it is described with: the first one the host gave
  // that can describe it, or the latest while none could (see
  // CMP4ESStreamWriter).
  std::shared_ptr<CodecConfigCopy> codecConfig;
  // The decoder configuration record of the track's codec (avcC, hvcC, av1C
  // or dOps payload).
  std::vector<uint8_t> vosData;
  // The stored bytes of the first key frame, for a track that
  // KeepsFirstKeyFrame; of the first sample while no sample was flagged key.
  // Written by the muxer's worker while recording, read only once it has
  // stopped (CompleteDecoderConfig at Close): no host thread touches them.
  std::vector<uint8_t> firstKeyFrame;
  bool firstKeyFrameFlagged = false;

 private:
  // Counts e, the sample at index, into the figures kept up beside the
  // samples; previous is the one before it (null for the first).
  void Count(size_t index, const SampleEntry* previous, const SampleEntry& e);

  SampleList samples_;  // in write order
  int64_t hostStartDts_ = AV_NOPTS_VALUE;
  int64_t trackDuration_ = 0;
  SampleSpan span_;
  uint64_t totalBytes_ = 0;
  uint32_t syncSampleCount_ = 0;
  bool hasCompositionOffsets_ = false;
};

}  // namespace capmux

#endif  // CAPMUX_MP4_MP4_TRACK_H_
