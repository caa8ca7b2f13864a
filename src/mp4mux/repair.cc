// Repair of a recording cut off before Close, from its recovery dump.
#include "mp4mux/repair.h"

#include <cstring>
#include <new>

#include "events/event_side_file.h"
#include "mp4/box_writer.h"
#include "mp4/file_boxes.h"
#include "events/event_box.h"
#include "mp4mux/mp4_capture_muxer.h"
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

}  // namespace

TopLevelBoxes ScanTopLevelBoxes(platform::File& file) {
  TopLevelBoxes found;
  uint8_t header[8];
  if (file.Seek(0, platform::SeekOrigin::kBegin) != 0 || !ReadFully(file, header, 8)) return found;
  if (std::memcmp(header + 4, "ftyp", 4) != 0) return found;
  found.ftypFound = true;
  uint64_t size = ReadBigEndian32(header);
  int64_t position = 8;
  while (size != 0) {
    int64_t rest = 0;
    if (size == 1) {
      uint8_t large[8];
      if (!ReadFully(file, large, 8)) break;
      uint64_t largeSize = 0;
      for (uint8_t byte : large) largeSize = largeSize << 8 | byte;
      if (largeSize < 16 || largeSize > static_cast<uint64_t>(INT64_MAX)) break;
      position += 8;
      rest = static_cast<int64_t>(largeSize - 16);
    } else {
      // A size below the header's own 8 bytes would walk backwards forever.
      if (size < 8) break;
      rest = static_cast<int64_t>(size - 8);
    }
    if (file.Seek(rest, platform::SeekOrigin::kCurrent) < 0) break;
    position += rest;
    if (!ReadFully(file, header, 8)) break;
    if (std::memcmp(header + 4, "moov", 4) == 0) {
      found.moovFound = true;
      if (found.mdatPos < 0) break;
    }
    if (std::memcmp(header + 4, "mdat", 4) == 0) found.mdatPos = position;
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

  const uint32_t streamCount = dumpReader_->ReadStreamCount();
  if (streamCount > kMaxStreams) {
    QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] Stream count error");
    return;
  }
  QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] Get stream count:%d", static_cast<int>(streamCount));
  if (!AddDumpStreams(streamCount)) {
    QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] Stream parse error");
    return;
  }
  // Only this recording's own side file is used (and then deleted); any
  // other file beside the output stays as it is.
  sidePath_ = FindOwnSideFile();

  QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] Rebuild mov entries");
  // A dump that still names samples the file lacks must not outlive a
  // movie box written where their bytes would be: when it cannot be cut
  // back, the repair stops here, both files as they were.
  if (!RebuildTracksFromDump(outputSize)) return;

  avio_seek(ioContext_.get(), outputSize, SEEK_SET);
  outputState_ = OutputState::kRecording;
  QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] Rewrite mov header");
  Close();
  QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] End");
}

// Re-adds every stream the dump describes. False when the dump is damaged:
// a size that runs past its end, an entry that is no stream the muxer takes,
// or bytes after the header that are no record of its streams (what a
// damaged kind leaves: the entries after it start in the wrong place).
bool CMP4CaptureMuxer::AddDumpStreams(uint32_t count) {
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
  for (uint32_t i = 0; i < count; ++i) {
    DumpStreamEntry entry;
    if (!dumpReader_->ReadStream(entry, logSize)) return false;
    if (AddStream(entry.desc.get(), &entry.config, nullptr) != S_OK) return false;
    if (entry.desc->kind != kCaptureStreamEvents && entry.trackStart) {
      mediaWriters_.back()->track().SetHostStart(*entry.trackStart);
    }
  }
  const std::optional<uint32_t> firstRecord = dumpReader_->PeekRecordStream();
  return !firstRecord || *firstRecord < mediaWriters_.size();
}

std::wstring CMP4CaptureMuxer::FindOwnSideFile() const {
  const std::vector<uint8_t> header = SideFileHeader(streams_);
  // The alternate path first: named after this output alone, it is the one
  // a recording used when the usual path was taken.
  for (const std::wstring& candidate : {AlternateSidePathFor(outputPath()), SidePathFor(outputPath())}) {
    if (!platform::FileIsReadWritable(candidate.c_str())) continue;
    platform::File side = platform::File::Open(candidate.c_str(), platform::OpenMode::kReadOnly);
    std::vector<uint8_t> start(header.size());
    if (side.IsOpen() && ReadFully(side, start.data(), start.size()) && start == header) return candidate;
  }
  return {};
}

// Replays the dump's sample records into the tracks, up to the first
// incomplete record or one naming no media track. Records are in file order:
// from the first whose bytes are not all in the file on, none are, and they
// are cut off the dump, so that a movie box written behind the media data
// (this repair's, should it fail half way) is never taken for their bytes.
bool CMP4CaptureMuxer::RebuildTracksFromDump(int64_t outputSize) {
  // The dump's length bounds every track's samples: each track reserves that
  // much address space and commits only what its samples fill.
  const int64_t dumpLeft = dumpReader_->BytesLeft();
  if (dumpLeft > 0) {
    for (CMP4ESStreamWriter* w : mediaWriters_) w->track().ReserveSamples(static_cast<size_t>(dumpLeft) / kDumpRecordSize);
  }
  const auto mediaStart = static_cast<uint64_t>(mdatPos_ + kMdatHeaderSize);
  const auto fileEnd = static_cast<uint64_t>(outputSize);
  bool trimmed = true;
  dumpReader_->ForEachRecord([&](uint32_t streamId, SampleEntry e, int64_t recordAt) {
    if (static_cast<int32_t>(streamId) < 0 || streamId >= mediaWriters_.size()) return false;
    if (e.pos < mediaStart) return true;
    if (e.size > fileEnd || e.pos > fileEnd - e.size) {
      trimmed = dumpFile_.Truncate(recordAt);
      return false;
    }
    // The dump keeps no durations: each sample lasts until the next, the
    // last as long as the one before it.
    mediaWriters_[streamId]->track().AddSample(e, 0);
    return true;
  });
  return trimmed;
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
