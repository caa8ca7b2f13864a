#include "mp4/sample_table_boxes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "mp4/chunk_layout.h"
#include "mp4/codec_entry_boxes.h"
#include "mp4/codec_formats.h"
#include "support/wrapping_math.h"

namespace capmux {
namespace {

constexpr uint32_t kVendor = BoxType("QVMP");
constexpr uint32_t kDpi72 = 0x00480000;  // 72.0 in 16.16
constexpr uint16_t kCompressionVariable = 0xFFFE;  // -2: the compression id of QuickTime sound v1/v2
constexpr uint32_t kSoundV2StructSize = 72;

bool IsVideoDesc(const Mp4Track& track) { return track.desc.kind == kCaptureStreamVideo; }

// A box of (count, value) runs, written as each run closes: a track of a
// million samples needs no run list in memory. forEachValue calls its
// argument with every sample's value in order (or a value and how many
// samples in a row have it); the number of runs is patched in at the end.
template <typename ForEachValue>
void WriteRunBox(BoxWriter& out, uint32_t type, ForEachValue&& forEachValue) {
  const int64_t box = out.BeginFullBox(type, 0, 0);
  const int64_t countAt = out.Tell();
  out.U32(0);  // entry count
  uint32_t runs = 0;
  {
    WordTable table(out);
    uint32_t runValue = 0;
    uint32_t runLength = 0;
    auto closeRun = [&] {
      if (runLength == 0) return;
      table.U32(runLength);
      table.U32(runValue);
      ++runs;
    };
    forEachValue([&](uint32_t value, uint32_t count = 1) {
      if (count == 0) return;
      if (runLength > 0 && value == runValue) {
        runLength += count;
        return;
      }
      closeRun();
      runValue = value;
      runLength = count;
    });
    closeRun();
  }
  out.PatchU32(countAt, runs);
  out.EndBox(box);
}

void WriteVideoSampleEntry(BoxWriter& out, const Mp4Track& track) {
  const CodecFormat& format = track.format();
  const int64_t entry = out.BeginBox(track.codecTag);
  out.Zeros(6);
  out.U16(1);  // data reference index
  out.U16(0);  // version
  out.U16(0);  // revision level
  out.FourCC(kVendor);
  out.U32(format.temporalQuality);
  out.U32(format.spatialQuality);
  out.U16(track.desc.width);
  out.U16(track.desc.height);
  out.U32(kDpi72);
  out.U32(kDpi72);
  out.U32(0);     // data size
  out.U16(1);     // frames per sample
  out.Zeros(32);  // compressor name: empty Pascal string
  out.U16(24);    // depth
  out.U16(0xFFFF);  // no color table
  WriteSampleEntryBoxes(out, track, 0);
  out.EndBox(entry);
}

void WriteAudioSampleEntry(BoxWriter& out, const Mp4Track& track) {
  const CodecFormat& format = track.format();
  // Version 2 carries a rate that does not fit 16 bits, and uncompressed
  // audio then says its form in 'lpcm' flags.
  const bool wideRate = track.timescale > 0xFFFF;
  const uint16_t version = wideRate ? 2 : format.soundVersion;
  const uint32_t type = wideRate && format.lpcmFlags != 0 ? BoxType("lpcm") : track.codecTag;

  const int64_t entry = out.BeginBox(type);
  out.Zeros(6);
  out.U16(1);  // data reference index
  out.U16(version);
  out.U16(0);  // revision level
  out.U32(0);  // vendor
  if (version == 2) {
    out.U16(3);
    out.U16(16);
    out.U16(kCompressionVariable);
    out.U16(0);
    out.U32(0x00010000);
    out.U32(kSoundV2StructSize);
    out.U64(std::bit_cast<uint64_t>(static_cast<double>(track.desc.sampleRate)));
    out.U32(track.desc.channels);
    out.U32(0x7F000000);
    out.U32(static_cast<uint32_t>(av_get_bits_per_sample(track.codecId)));
    out.U32(format.lpcmFlags);
    out.U32(0);  // bytes per audio packet
    out.U32(1);  // LPCM frames per audio packet
  } else {
    out.U16(track.desc.channels);
    out.U16(format.sampleSizeBits);
    // Version 0 describes uncompressed frames, each a sample of the tables.
    out.U16(version == 1 ? kCompressionVariable : 0);
    out.U16(0);  // packet size
    // The track's rate: the host's, or the codec's own (Opus counts at 48 kHz).
    out.U16(track.timescale <= 0xFFFF ? track.timescale : 0);
    out.U16(0);  // fraction of the sample rate
    if (version == 1) {
      out.U32(format.samplesPerPacket);
      out.U32(0);  // bytes per packet
      out.U32(0);  // bytes per frame
      out.U32(2);  // bytes per sample
    }
  }
  WriteSampleEntryBoxes(out, track, version);
  out.EndBox(entry);
}

}  // namespace

void WriteStsdBox(BoxWriter& out, const Mp4Track& track) {
  const int64_t stsd = out.BeginFullBox(BoxType("stsd"), 0, 0);
  out.U32(1);  // entry count
  if (track.desc.kind == kCaptureStreamVideo) {
    WriteVideoSampleEntry(out, track);
  } else if (track.desc.kind == kCaptureStreamAudio) {
    WriteAudioSampleEntry(out, track);
  }
  out.EndBox(stsd);
}

void WriteSttsBox(BoxWriter& out, const Mp4Track& track, const TrackTiming& timing) {
  WriteRunBox(out, BoxType("stts"), [&](auto&& add) {
    if (track.PcmFrameSize() != 0) {
      ForEachPcmFrameRun(track, [&](int64_t duration, uint32_t count) { add(static_cast<uint32_t>(duration), count); });
      return;
    }
    // Each sample lasts until the next one starts; the last one to the track's end.
    const SampleList& samples = track.samples();
    if (samples.empty()) return;
    const SampleSpan& span = track.span();
    if (samples.size() > 1 && !span.stepsVary && timing.Unscaled()) {
      // One steady step (a constant frame rate, audio frames of one length)
      // is one run: no walk over the records.
      add(static_cast<uint32_t>(span.firstStep), static_cast<uint32_t>(samples.size() - 1));
    } else {
      bool first = true;
      int64_t previous = 0;
      samples.ForEachBlock([&](const SampleList::Block& block, size_t count) {
        for (size_t i = 0; i < count; ++i) {
          const int64_t dts = block.dts[i];
          if (!first) add(static_cast<uint32_t>(WrappingSub(timing.ToMedia(dts), timing.ToMedia(previous))));
          first = false;
          previous = dts;
        }
      });
    }
    uint32_t last = static_cast<uint32_t>(WrappingSub(timing.ToMedia(track.trackDuration()), timing.ToMedia(samples.back().dts)));
    if (samples.size() == 1 && last == 0 && IsVideoDesc(track)) last = LoneVideoSampleDelta(track);
    add(last);
  });
}

void WriteStssBox(BoxWriter& out, const Mp4Track& track) {
  const int64_t stss = out.BeginFullBox(BoxType("stss"), 0, 0);
  const int64_t countAt = out.Tell();
  out.U32(static_cast<uint32_t>(track.samples().size()));
  uint32_t written = 0;
  uint32_t number = 1;
  {
    WordTable table(out);
    track.samples().ForEachBlock([&](const SampleList::Block& block, size_t count) {
      for (size_t i = 0; i < count; ++i, ++number) {
        if (block.flags[i] & kSampleFlagSync) {
          table.U32(number);
          ++written;
        }
      }
    });
  }
  out.PatchU32(countAt, written);
  out.EndBox(stss);
}

void WriteCttsBox(BoxWriter& out, const Mp4Track& track, const TrackTiming& timing) {
  WriteRunBox(out, BoxType("ctts"), [&](auto&& add) {
    track.samples().ForEachBlock([&](const SampleList::Block& block, size_t count) {
      for (size_t i = 0; i < count; ++i) {
        const int64_t dts = block.dts[i];
        const int64_t composition = WrappingAdd(WrappingAdd(dts, block.cts[i]), timing.compositionShift);
        add(static_cast<uint32_t>(WrappingSub(timing.ToMedia(composition), timing.ToMedia(dts))));
      }
    });
  });
}

void WriteStscBox(BoxWriter& out, const Mp4Track& track) {
  const int64_t stsc = out.BeginFullBox(BoxType("stsc"), 0, 0);
  const int64_t countAt = out.Tell();
  out.U32(0);  // entry count
  uint32_t rows = 0;
  {
    WordTable table(out);
    uint32_t number = 1;
    uint32_t remembered = 0;  // a chunk holds at least one sample
    ForEachChunk(track, [&](uint64_t, uint32_t samples) {
      // A row for each run of chunks with as many samples.
      if (samples != remembered) {
        table.U32(number);   // first chunk
        table.U32(samples);  // samples per chunk
        table.U32(1);        // sample description index
        remembered = samples;
        ++rows;
      }
      ++number;
    });
  }
  out.PatchU32(countAt, rows);
  out.EndBox(stsc);
}

void WriteStszBox(BoxWriter& out, const Mp4Track& track) {
  const SampleList& samples = track.samples();
  // A recorded sample of uncompressed audio stands for its frames.
  const uint32_t frameSize = track.PcmFrameSize();
  auto entriesOf = [frameSize](uint32_t size) { return TableSamplesIn(size, frameSize); };
  auto entrySize = [frameSize, &entriesOf](uint32_t size) { return frameSize == 0 ? size : size / entriesOf(size); };
  uint64_t sampleCount = frameSize == 0 ? samples.size() : 0;
  bool uniform = !samples.empty();
  const uint32_t firstSize = uniform ? entrySize(samples.front().size) : 0;
  samples.ForEachBlock([&](const SampleList::Block& block, size_t count) {
    // Compressed samples differ in size almost at once: nothing left to learn.
    if (!uniform && frameSize == 0) return;
    for (size_t i = 0; i < count; ++i) {
      if (frameSize != 0) sampleCount += entriesOf(block.size[i]);
      uniform = uniform && entrySize(block.size[i]) == firstSize;
    }
  });
  const int64_t stsz = out.BeginFullBox(BoxType("stsz"), 0, 0);
  if (uniform) {
    out.U32(std::max<uint32_t>(firstSize, 1));
    out.U32(static_cast<uint32_t>(sampleCount));
  } else {
    out.U32(0);
    out.U32(static_cast<uint32_t>(sampleCount));
    WordTable table(out);
    samples.ForEachBlock([&](const SampleList::Block& block, size_t count) {
      for (size_t i = 0; i < count; ++i) {
        const uint32_t size = entrySize(block.size[i]);
        for (uint32_t k = entriesOf(block.size[i]); k > 0; --k) table.U32(size);
      }
    });
  }
  out.EndBox(stsz);
}

void WriteChunkOffsetBox(BoxWriter& out, const Mp4Track& track) {
  // Offsets take 64 bits once the last chunk starts beyond 4 GiB; only a
  // file that large needs a walk to find where that chunk starts.
  uint64_t lastChunk = 0;
  if (!track.samples().empty() && track.samples().back().pos > 0xFFFFFFFFull) {
    ForEachChunk(track, [&](uint64_t offset, uint32_t) { lastChunk = offset; });
  }
  const bool wide = lastChunk > 0xFFFFFFFFull;
  const int64_t box = out.BeginFullBox(wide ? BoxType("co64") : BoxType("stco"), 0, 0);
  const int64_t countAt = out.Tell();
  out.U32(0);  // entry count
  uint32_t chunks = 0;
  {
    WordTable table(out);
    ForEachChunk(track, [&](uint64_t offset, uint32_t) {
      if (wide) {
        table.U64(offset);
      } else {
        table.U32(static_cast<uint32_t>(offset));
      }
      ++chunks;
    });
  }
  out.PatchU32(countAt, chunks);
  out.EndBox(box);
}

namespace {

// For each sample, how many samples before it a reader decodes to reach
// the pre-roll when it starts there (0: too few before it), in runs.
template <typename Run>
void ForEachRollDistanceRun(const Mp4Track& track, uint32_t preRoll, Run&& run) {
  const SampleList& samples = track.samples();
  const size_t count = samples.size();
  // Only whether a window covers the pre-roll matters: a duration counts
  // for at most the pre-roll, and a step back for none, so that wild time
  // stamps cannot overflow the sum.
  auto durationOf = [&](size_t i) {
    const int64_t duration = i + 1 < count ? WrappingSub(samples[i + 1].dts, samples[i].dts)
                                           : WrappingSub(track.trackDuration(), samples[i].dts);
    return std::clamp<int64_t>(duration, 0, preRoll);
  };
  // A window of the samples before the current one that covers the pre-roll.
  size_t windowStart = 0;
  int64_t covered = 0;
  uint32_t runDistance = 0, runLength = 0;
  for (size_t i = 0; i < count; ++i) {
    while (windowStart < i && covered - durationOf(windowStart) >= preRoll) covered -= durationOf(windowStart++);
    const uint32_t distance = covered >= preRoll ? static_cast<uint32_t>(i - windowStart) : 0;
    if (runLength > 0 && distance != runDistance) {
      run(runDistance, runLength);
      runLength = 0;
    }
    runDistance = distance;
    ++runLength;
    covered += durationOf(i);
  }
  if (runLength > 0) run(runDistance, runLength);
}

}  // namespace

void WriteRollGroupBoxes(BoxWriter& out, const Mp4Track& track, uint32_t preRoll) {
  // The distinct distances are the group's descriptions, in order of use.
  std::vector<uint32_t> distances;
  std::vector<std::pair<uint32_t, uint32_t>> runs;  // (samples, description index or 0)
  ForEachRollDistanceRun(track, preRoll, [&](uint32_t distance, uint32_t length) {
    uint32_t index = 0;
    if (distance != 0) {
      auto found = std::find(distances.begin(), distances.end(), distance);
      if (found == distances.end()) found = distances.insert(distances.end(), distance);
      index = static_cast<uint32_t>(found - distances.begin()) + 1;
    }
    runs.emplace_back(length, index);
  });
  if (distances.empty()) return;
  constexpr uint32_t kRollEntrySize = 2;  // roll_distance, 16 bits
  const int64_t sgpd = out.BeginFullBox(BoxType("sgpd"), 1, 0);
  out.FourCC(BoxType("roll"));  // grouping type
  out.U32(kRollEntrySize);      // default description length
  out.U32(static_cast<uint32_t>(distances.size()));
  for (const uint32_t distance : distances) out.U16(static_cast<uint16_t>(-static_cast<int32_t>(distance)));
  out.EndBox(sgpd);
  const int64_t sbgp = out.BeginFullBox(BoxType("sbgp"), 0, 0);
  out.FourCC(BoxType("roll"));
  out.U32(static_cast<uint32_t>(runs.size()));
  for (const auto& [samples, index] : runs) {
    out.U32(samples);
    out.U32(index);
  }
  out.EndBox(sbgp);
}

void WriteStblBox(BoxWriter& out, const Mp4Track& track, const TrackTiming& timing) {
  const int64_t stbl = out.BeginBox(BoxType("stbl"));
  WriteStsdBox(out, track);
  WriteSttsBox(out, track, timing);
  if (IsVideoDesc(track)) {
    if (track.syncSampleCount() != 0 && track.syncSampleCount() < track.samples().size()) WriteStssBox(out, track);
    if (track.hasCompositionOffsets()) WriteCttsBox(out, track, timing);
  }
  WriteStscBox(out, track);
  WriteStszBox(out, track);
  WriteChunkOffsetBox(out, track);
  // A decoder that converges only some way after a seek point.
  if (track.format().preRollSamples != 0) WriteRollGroupBoxes(out, track, track.format().preRollSamples);
  out.EndBox(stbl);
}

}  // namespace capmux
