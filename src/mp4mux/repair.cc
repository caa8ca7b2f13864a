// Repair of a recording cut off before Close, from its recovery dump.
#include "mp4mux/repair.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "codecs/opus_config.h"
#include "codecs/stored_sample_check.h"
#include "events/event_box.h"
#include "events/event_side_file.h"
#include "mp4/box_writer.h"
#include "mp4/codec_tags.h"
#include "mp4/file_boxes.h"
#include "mp4/stored_sample_reader.h"
#include "mp4mux/mp4_capture_muxer.h"
#include "mp4mux/record_checksum.h"
#include "mp4mux/recovery_dump.h"
#include "qvlog/qvlog.h"
#include "support/wrapping_math.h"

namespace capmux {
namespace {

constexpr int kRepairBufferSize = 32768;

uint32_t ReadBigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

bool ReadFully(platform::File& file, uint8_t* buffer, size_t size) {
  return file.Read(buffer, size) == static_cast<int64_t>(size);
}

// A box's 64-bit size, which follows a size field of 1.
std::optional<uint64_t> ReadLargeSize(platform::File& file) {
  uint8_t large[8];
  if (!ReadFully(file, large, 8)) return std::nullopt;
  uint64_t size = 0;
  for (uint8_t byte : large) size = size << 8 | byte;
  return size;
}

// Whether the next `length` bytes of a and of b are the same.
bool SameBytes(platform::File& a, platform::File& b, int64_t length) {
  constexpr size_t kBlock = 65536;
  std::vector<uint8_t> fromA(kBlock), fromB(kBlock);
  for (int64_t left = length; left > 0;) {
    const auto n = static_cast<size_t>(std::min<int64_t>(left, kBlock));
    if (!ReadFully(a, fromA.data(), n) || !ReadFully(b, fromB.data(), n) ||
        std::memcmp(fromA.data(), fromB.data(), n) != 0) {
      return false;
    }
    left -= static_cast<int64_t>(n);
  }
  return true;
}

// Whether a finished file's last top-level box (at lastBoxAt) is a 'skip'
// box whose payload is the file at path, byte for byte: the events Close
// carried.
bool EventBoxHoldsFile(platform::File& output, int64_t lastBoxAt, const std::wstring& path) {
  platform::File side = platform::File::Open(path.c_str(), platform::OpenMode::kReadOnly);
  const int64_t sideSize = side.Size();
  if (!side.IsOpen() || sideSize < 0 || lastBoxAt != output.Size() - 8 - sideSize) return false;
  uint8_t header[8];
  return output.Seek(lastBoxAt, platform::SeekOrigin::kBegin) == lastBoxAt && ReadFully(output, header, 8) &&
         ReadBigEndian32(header) == static_cast<uint64_t>(sideSize) + 8 && std::memcmp(header + 4, "skip", 4) == 0 &&
         SameBytes(output, side, sideSize);
}

// Whether the records of dump from dumpAt on begin with the whole records of
// other from otherAt on, byte for byte.
bool RecordsBeginWith(platform::File& dump, int64_t dumpAt, platform::File& other, int64_t otherAt) {
  const int64_t dumpSize = dump.Size(), otherSize = other.Size();
  if (!dump.IsOpen() || dumpSize < dumpAt || otherSize < otherAt) return false;
  const auto recordSize = static_cast<int64_t>(kDumpRecordSize);
  const int64_t length = (otherSize - otherAt) / recordSize * recordSize;
  return length <= dumpSize - dumpAt && dump.Seek(dumpAt, platform::SeekOrigin::kBegin) == dumpAt &&
         other.Seek(otherAt, platform::SeekOrigin::kBegin) == otherAt && SameBytes(dump, other, length);
}

// The decoder-specific bytes of an audio track's configuration, or none.
std::span<const uint8_t> AudioConfigBytes(const Mp4Track& track) {
  const CaptureCodecConfig* config = track.codecConfigRecord();
  const bool audioConfig = config != nullptr && config->kind == kCaptureConfigDecoderSpecific && config->size1 > 0 &&
                           config->data1 != nullptr;
  return audioConfig ? std::span<const uint8_t>(config->data1, static_cast<size_t>(config->size1))
                     : std::span<const uint8_t>();
}

// The check of a track's stored samples, as its codec's row gives it (some
// depend on the configuration: AAC's object type, Opus's streams).
StoredSampleCheck SampleCheckOf(const Mp4Track& track) {
  const CodecFormat& format = track.format();
  if (format.storedSampleCheck == nullptr) return {};
  return format.storedSampleCheck(AudioConfigBytes(track), track.desc.channels);
}

// The track's first key frame, or its first sample when it flags none.
SampleEntry FirstKeyFrame(const Mp4Track& track) {
  const SampleList& samples = track.samples();
  for (size_t i = 0; i < samples.size(); ++i) {
    const SampleEntry e = samples[i];
    if (e.flags & kSampleFlagSync) return e;
  }
  return samples[0];
}

// A track whose record may come from its first key frame (parameter sets in
// band, as GPU encoders send them) gets that frame's stored bytes, as the
// recording kept them. False when a video track with samples has nothing to
// describe it with, neither in its dump nor in band: it would not decode,
// so the repair leaves the files for a better one.
bool DescribeTracksInBand(const std::vector<CMP4ESStreamWriter*>& writers, StoredSampleReader& stored) {
  for (CMP4ESStreamWriter* w : writers) {
    Mp4Track& track = w->track();
    if (!track.KeepsFirstKeyFrame() || track.samples().empty()) continue;
    const SampleEntry key = FirstKeyFrame(track);
    track.firstKeyFrame.resize(key.size);
    track.firstKeyFrameFlagged = (key.flags & kSampleFlagSync) != 0;
    if (!stored.Sample(key.pos).Read(0, track.firstKeyFrame.data(), track.firstKeyFrame.size())) {
      track.firstKeyFrame.clear();
    }
    const bool described = track.DescribedBy(track.codecConfigRecord());
    track.CompleteDecoderConfig();
    if (track.vosData.empty()) {
      QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] No parameter sets for stream %d, files kept",
             static_cast<int>(track.streamId));
      return false;
    }
    if (!described) {
      QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] Parameter sets of stream %d from its first key frame",
             static_cast<int>(track.streamId));
    }
  }
  return true;
}

// An audio track of one sample repaired lasts as its codec's packet does:
// the dump keeps no durations, and no next sample tells where it ends (a
// recording's Close had the host's). The codec's row knows (Opus says in
// its packet, AAC frames are 1,024 samples); uncompressed audio counts its
// frames anyway.
void TimeLoneAudioSamples(const std::vector<CMP4ESStreamWriter*>& writers, StoredSampleReader& stored) {
  constexpr uint32_t kLargestPacket = 64 * 1024;
  for (CMP4ESStreamWriter* w : writers) {
    Mp4Track& track = w->track();
    const CodecFormat& format = track.format();
    if (track.mediaKind != kMediaKindAudio || track.samples().size() != 1 || format.packetSamples == nullptr) continue;
    const SampleEntry lone = track.samples().back();
    // A packet too large to be one codec packet is passed as none.
    std::vector<uint8_t> packet(lone.size <= kLargestPacket ? lone.size : 0);
    if (!stored.Sample(lone.pos).Read(0, packet.data(), packet.size())) packet.clear();
    track.SetLastSampleDuration(format.packetSamples(packet, AudioConfigBytes(track), track.desc.channels));
  }
}

}  // namespace

TopLevelBoxes ScanTopLevelBoxes(platform::File& file) {
  TopLevelBoxes found;
  uint8_t header[8];
  if (file.Seek(0, platform::SeekOrigin::kBegin) != 0 || !ReadFully(file, header, 8)) return found;
  if (std::memcmp(header + 4, "ftyp", 4) != 0) return found;
  found.ftypFound = true;
  found.lastBoxAt = 0;
  uint64_t size = ReadBigEndian32(header);
  bool mdat = false;   // the box walked over is an mdat
  int64_t position = 8;
  while (size != 0) {
    int64_t rest = 0;
    if (size == 1) {
      const std::optional<uint64_t> largeSize = ReadLargeSize(file);
      if (!largeSize || *largeSize < 16 || *largeSize > static_cast<uint64_t>(INT64_MAX)) break;
      position += 8;
      rest = static_cast<int64_t>(*largeSize - 16);
    } else {
      // A size below the header's own 8 bytes would walk backwards forever.
      if (size < 8) break;
      rest = static_cast<int64_t>(size - 8);
    }
    if (mdat && rest <= INT64_MAX - position) {
      found.mdatDataStart = position;
      found.mdatDataEnd = position + rest;
    }
    if (file.Seek(rest, platform::SeekOrigin::kCurrent) < 0) break;
    position += rest;
    if (!ReadFully(file, header, 8)) break;
    found.lastBoxAt = position;
    if (std::memcmp(header + 4, "moov", 4) == 0) {
      found.moovFound = true;
      if (found.mdatPos < 0) break;
    }
    mdat = std::memcmp(header + 4, "mdat", 4) == 0;
    if (mdat) found.mdatPos = position;
    position += 8;
    size = ReadBigEndian32(header);
  }
  return found;
}

void CMP4CaptureMuxer::FixOutputFile(const wchar_t* path) {
  ExclusiveCalls::Scope control(controlCalls_);
  if (path == nullptr) return;
  repairMode_ = true;
  // A path too long for the dump's name cannot have been recorded.
  if (SetOutputPath(path) != S_OK) return;
  if (!platform::FileExists(dumpPath_.c_str()) || !platform::FileExists(outputPath().c_str())) return;
  QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] Begin:%ls", outputPath().c_str());
  const int64_t outputSize = platform::FileSizeAt(outputPath().c_str());

  outputFile_ = platform::File::Open(outputPath().c_str(), platform::OpenMode::kReadWrite);
  dumpFile_ = platform::File::Open(dumpPath_.c_str(), platform::OpenMode::kReadWrite);
  if (!outputFile_.IsOpen() || !dumpFile_.IsOpen() || outputSize < 0) {
    QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] Not capture file, skip");
    return;
  }
  // The repaired file's Close deletes the dump, and only once the file is complete.
  ownsDump_ = true;

  QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] Check version");
  uint8_t magic[kDumpMagicSize];
  if (!ReadFully(dumpFile_, magic, sizeof magic) || std::memcmp(magic, kDumpMagic, kDumpMagicSize) != 0) {
    QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] Version not compatible");
    return;
  }

  const TopLevelBoxes boxes = ScanTopLevelBoxes(outputFile_);
  if (!boxes.ftypFound) {
    QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] no ftyp return");
    return;
  }
  if (boxes.moovFound) {
    QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] found moov return");
    ClearDumpOfFinishedFile(boxes);
    return;
  }
  if (boxes.mdatPos < 1) {
    QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] no mdat return");
    return;
  }
  mdatPos_ = boxes.mdatPos;
  // Every byte after the mdat header counts as media data.
  mdatSize_ = static_cast<uint64_t>(std::max<int64_t>(outputSize - mdatPos_ - kMdatHeaderSize, 0));

  dumpFile_.Seek(0, platform::SeekOrigin::kBegin);
  QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] Begin fix file");
  ioContext_ = MakeFileWriter(&outputFile_, kRepairBufferSize);
  dumpReader_.emplace(dumpFile_, kRepairBufferSize);
  if (!ioContext_ || !dumpReader_->valid()) return;
  QV_Log(L"[CMP4CaptureMuxer::Open]iocontext:%p dumpiocontext:%p", static_cast<void*>(ioContext_.get()),
         static_cast<void*>(dumpReader_->io()));
  avio_seek(ioContext_.get(), 0, SEEK_SET);

  const uint32_t streamCount = dumpReader_->ReadStreamCount().value_or(0);
  if (streamCount > kMaxStreams) {
    QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] Stream count error");
    return;
  }
  QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] Get stream count:%d", static_cast<int>(streamCount));
  std::vector<DumpStreamEntry> entries;
  if (!ReadDumpStreams(streamCount, entries)) {
    QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] Stream parse error");
    return;
  }
  // This build records a configuration given while recording in the dump
  // itself; only an earlier one wrote the dump anew beside it.
  const bool checksummed = !entries.empty() && entries.front().recordsCarryChecksums;
  if (!checksummed) TakeConfigurationsOfFreshDump(entries);
  if (!AddDumpStreams(entries)) {
    QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] Stream parse error");
    return;
  }
  // Only this recording's own side file is used (and then deleted); any
  // other file beside the output stays as it is.
  sidePath_ = FindOwnSideFile(entries.empty() ? std::nullopt : entries.front().sideFile);

  QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] Rebuild mov entries");
  // With nothing to rebuild, or a dump that names samples the file lacks
  // and cannot be cut back (it must not outlive a movie box written where
  // their bytes would be), the repair stops here, every file as it was.
  if (!RebuildTracksFromDump(outputSize, checksummed)) return;

  avio_seek(ioContext_.get(), outputSize, SEEK_SET);
  outputState_ = OutputState::kRecording;
  QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] Rewrite mov header");
  Close();
  QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] End");
}

// Reads the dump's stream entries; false when one runs past its end.
bool CMP4CaptureMuxer::ReadDumpStreams(uint32_t count, std::vector<DumpStreamEntry>& entries) {
  auto logSize = [](DumpField field, uint32_t size) {
    switch (field) {
      case DumpField::kSps:
        return QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] Get sps size:%d", static_cast<int>(size));
      case DumpField::kPps:
        return QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] Get pps size:%d", static_cast<int>(size));
      case DumpField::kDecoderSpecific:
        return QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] Get vos size:%d", static_cast<int>(size));
    }
  };
  // One entry at a time: a count is no promise of the bytes behind it.
  for (uint32_t i = 0; i < count; ++i) {
    DumpStreamEntry entry;
    if (!dumpReader_->ReadStream(entry, logSize)) return false;
    entries.push_back(std::move(entry));
  }
  return true;
}

// Re-adds every stream the dump describes. False when the dump is damaged:
// an entry that is no stream the muxer takes, or bytes after the header that
// are no record of its streams (what a damaged kind leaves: the entries
// after it start in the wrong place).
bool CMP4CaptureMuxer::AddDumpStreams(std::vector<DumpStreamEntry>& entries) {
  for (DumpStreamEntry& entry : entries) {
    if (AddStream(entry.desc.get(), &entry.config, nullptr) != S_OK) return false;
    if (entry.desc->kind != kCaptureStreamEvents && entry.trackStart) {
      mediaWriters_.back()->track().SetHostStart(*entry.trackStart);
    }
  }
  const std::optional<uint32_t> firstRecord = dumpReader_->PeekRecordStream();
  return !firstRecord || *firstRecord < mediaWriters_.size() || *firstRecord == kConfigRecordId;
}

// An earlier build wrote the dump anew for a configuration given while
// recording. A crash between the sync of a dump written anew and the rename
// that makes it the dump leaves both. The new one's header holds the configurations the
// host gave while recording; the old one holds every record the new one
// does (the worker appends none while it writes the new one), and perhaps
// more. When the new header is whole and names the same streams, and its
// whole records are the dump's first ones (so that it is this recording's:
// an older module left another recording's behind), the streams take its
// configurations; the records come from the dump.
void CMP4CaptureMuxer::TakeConfigurationsOfFreshDump(std::vector<DumpStreamEntry>& entries) {
  platform::File file =
      platform::File::Open((dumpPath_ + kFreshDumpSuffix).c_str(), platform::OpenMode::kReadOnly);
  if (!file.IsOpen()) return;
  std::vector<DumpStreamEntry> newer(entries.size());
  int64_t freshRecordsAt = 0;
  {
    DumpReader fresh(file, kRepairBufferSize);
    if (!fresh.valid() || fresh.ReadStreamCount() != entries.size()) return;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!fresh.ReadStream(newer[i], [](DumpField, uint32_t) {})) return;
      if (std::memcmp(newer[i].desc.get(), entries[i].desc.get(), sizeof(CaptureStreamDesc)) != 0) return;
    }
    freshRecordsAt = avio_tell(fresh.io());
  }
  // The dump read through a handle of its own: the repair's reader goes on
  // from where it is.
  platform::File dump = platform::File::Open(dumpPath_.c_str(), platform::OpenMode::kReadOnly);
  if (!RecordsBeginWith(dump, avio_tell(dumpReader_->io()), file, freshRecordsAt)) return;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!newer[i].trackStart) newer[i].trackStart = entries[i].trackStart;
    entries[i] = std::move(newer[i]);
  }
}

std::wstring CMP4CaptureMuxer::FindOwnSideFile(std::optional<SideFileChoice> named) const {
  auto startsWithHeader = [this](const std::wstring& candidate, bool compareTags) {
    return platform::FileIsReadWritable(candidate.c_str()) &&
           SideFileStartsWithHeader(candidate, streams_, compareTags);
  };
  if (named) {
    // The dump names the recording's side file, which was made before the
    // dump. Its header may hold a newer tag than the dump: the side file
    // learns a tag first.
    const std::wstring path = SidePathNamed(*named, outputPath());
    return !path.empty() && startsWithHeader(path, false) ? path : std::wstring();
  }
  // An older dump names none: the one whose header names exactly the dump's
  // streams and tags, the alternate path first (named after this output
  // alone, it is the one a recording used when the usual path was taken).
  for (const std::wstring& candidate : {AlternateSidePathFor(outputPath()), SidePathFor(outputPath())}) {
    if (startsWithHeader(candidate, true)) return candidate;
  }
  return {};
}

// A crash between Close's last steps leaves a finished file beside its dump
// (and perhaps its side file). When the file's media data holds the bytes of
// every sample the dump records, the dump describes nothing the file lacks:
// once the file is on the disk, the dump goes, as Close would have removed
// it; so does the side file the dump names, when the file's event box holds
// it byte for byte. Anything else stays as it is.
void CMP4CaptureMuxer::ClearDumpOfFinishedFile(const TopLevelBoxes& boxes) {
  if (boxes.mdatDataStart < 0) return;
  const auto start = static_cast<uint64_t>(boxes.mdatDataStart), end = static_cast<uint64_t>(boxes.mdatDataEnd);
  // A rule that holds for no record at all proves nothing: a dump without
  // records may be another recording's, cut off before its first sample.
  bool described = true;
  uint64_t records = 0;
  std::optional<SideFileChoice> named;
  {
    DumpReader reader(dumpFile_, kRepairBufferSize);
    const std::optional<uint32_t> count = reader.valid() ? reader.ReadStreamCount() : std::nullopt;
    if (!count || *count > kMaxStreams) return;
    uint32_t mediaStreams = 0;
    for (uint32_t i = 0; i < *count; ++i) {
      DumpStreamEntry entry;
      if (!reader.ReadStream(entry, [](DumpField, uint32_t) {})) return;
      if (i == 0) named = entry.sideFile;
      if (entry.desc->kind != kCaptureStreamEvents) ++mediaStreams;
    }
    reader.ForEachRecord([&](uint32_t streamId, const SampleEntry& e, int64_t) {
      described = streamId < mediaStreams && e.pos >= start && e.size <= end - start && e.pos <= end - e.size;
      ++records;
      return described;
    });
  }
  if (!described || records == 0 || !outputFile_.Sync()) return;
  dumpFile_.Close();
  QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] Remove dump of finished file");
  const std::wstring side = named ? SidePathNamed(*named, outputPath()) : std::wstring();
  if (!side.empty() && EventBoxHoldsFile(outputFile_, boxes.lastBoxAt, side)) platform::RemoveFile(side.c_str());
  platform::RemoveFile((dumpPath_ + kFreshDumpSuffix).c_str());
  platform::RemoveFile(dumpPath_.c_str());
}

// Replays the dump's sample records into the tracks, in the order they were
// written, up to the first that is not a record of this recording's
// describing bytes of the media data, or whose sample's bytes cannot be what
// the recording stored. That ends the records of every track, not only the
// one whose sample failed: samples and records went out in file order, so
// a sample that never reached the disk marks where the disk lost writes, and
// the records after it vouch for their bytes no better; the checks of some
// codecs could not tell (PCM has none). From the first record whose bytes
// are not all in the file on, none are: they are cut off the dump, so that a
// movie box written behind the media data (this repair's, should it fail
// half way) is never taken for their bytes. Nothing on disk changes before
// the repair knows it has something to rebuild: false, every file as it
// was, when no sample is left or an H.264 track has nothing to describe it
// with, and when the records past the end could not be cut off.
bool CMP4CaptureMuxer::RebuildTracksFromDump(int64_t outputSize, bool checksummed) {
  // The dump's length bounds every track's samples: each track reserves that
  // much address space and commits only what its samples fill.
  const int64_t dumpLeft = dumpReader_->BytesLeft();
  if (dumpLeft > 0) {
    for (CMP4ESStreamWriter* w : mediaWriters_) w->track().ReserveSamples(static_cast<size_t>(dumpLeft) / kDumpRecordSize);
  }
  // The samples' bytes are read through a handle of their own: the repair's
  // writer keeps its position in the output.
  platform::File output = platform::File::Open(outputPath().c_str(), platform::OpenMode::kReadOnly);
  StoredSampleReader stored(output);
  std::vector<StoredSampleCheck> checks;
  for (const CMP4ESStreamWriter* w : mediaWriters_) checks.push_back(SampleCheckOf(w->track()));
  DumpRecordCheck records(static_cast<uint64_t>(mdatPos_ + kMdatHeaderSize), static_cast<uint64_t>(outputSize),
                          mediaWriters_.size());

  std::optional<int64_t> pastTheEnd;  // where the records whose bytes are not in the file begin
  uint64_t samples = 0;
  dumpReader_->ForEachRecord([&](uint32_t streamId, const SampleEntry& e, int64_t recordAt) {
    const RecordVerdict verdict = records.Check(streamId, e);
    if (verdict == RecordVerdict::kNotARecord) {
      QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] Records end at %lld: no whole record", static_cast<long long>(recordAt));
      return false;
    }
    if (verdict == RecordVerdict::kPastTheEnd) {
      pastTheEnd = recordAt;
      return false;
    }
    if (checksummed) {
      // Each record proves its own bytes; one without a checksum is torn.
      if ((e.flags & kSampleFlagChecksum) == 0 || !StoredBytesMatchChecksum(stored.Sample(e.pos), streamId, e)) {
        QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] Records end at %lld: sample of stream %d does not match its "
               L"checksum",
               static_cast<long long>(recordAt), static_cast<int>(streamId));
        return false;
      }
    } else if (!CouldBeStoredSample(checks[streamId], e.size, stored.Sample(e.pos))) {
      // A dump of an earlier build: what the codec's syntax can tell.
      QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] Records end at %lld: sample of stream %d not as stored",
             static_cast<long long>(recordAt), static_cast<int>(streamId));
      return false;
    }
    // The dump keeps no durations: each sample lasts until the next, the
    // last as long as the one before it.
    mediaWriters_[streamId]->track().AddSample(WithoutChecksum(e), 0);
    ++samples;
    return true;
  }, [&](uint32_t streamIndex, const CaptureCodecConfig& config, int64_t recordAt) {
    // A configuration the host gave while recording, where it took effect.
    if (streamIndex >= allWriters_.size()) {
      QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] Records end at %lld: no whole record",
             static_cast<long long>(recordAt));
      return false;
    }
    allWriters_[streamIndex]->SetCodecConfig(&config);
    return true;
  });
  // A recording of events alone has no sample to lose.
  if (samples == 0 && !mediaWriters_.empty()) {
    QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] No sample to recover, files kept");
    return false;
  }
  TimeLoneAudioSamples(mediaWriters_, stored);
  if (!DescribeTracksInBand(mediaWriters_, stored)) return false;
  // The cut must be on the disk before the movie box goes where those bytes would be.
  if (pastTheEnd && !(dumpFile_.Truncate(*pastTheEnd) && dumpFile_.SyncData())) {
    QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] Records past the end of the file could not be cut off the dump, "
           L"files kept");
    return false;
  }
  return true;
}

}  // namespace capmux

extern "C" CAPMUX_EXPORT void CaptureFixMP4File(const wchar_t* path) noexcept {
  // Nothing to repair: not even a muxer is made, so nothing is logged.
  if (path == nullptr) return;
  auto* muxer = new (std::nothrow) capmux::CMP4CaptureMuxer();
  if (muxer == nullptr) return;
  static_cast<ICaptureMultiplexer*>(muxer)->AddRef();
  muxer->FixOutputFile(path);
  static_cast<ICaptureMultiplexer*>(muxer)->Release();
}
