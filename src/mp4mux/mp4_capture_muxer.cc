#include "mp4mux/mp4_capture_muxer.h"

#include <algorithm>
#include <cwchar>

#include "mp4/file_boxes.h"
#include "mp4/movie_boxes.h"
#include "mp4/creation_time.h"
#include "mp4mux/recovery_dump.h"
#include "mp4mux/movie_finish.h"
#include "events/event_side_file.h"
#include "qvlog/qvlog.h"
#include "support/single_lock.h"

namespace capmux {
namespace {

std::optional<std::string> CopyText(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

// A FourCC as its four characters, any that cannot be printed as '.'.
std::wstring FourCCText(uint32_t code) {
  std::wstring text;
  for (int i = 0; i < 4; ++i) {
    const auto c = static_cast<wchar_t>(code >> (8 * i) & 0xFF);
    text += c >= 0x20 && c < 0x7F ? c : L'.';
  }
  return text;
}

}  // namespace

CMP4CaptureMuxer::CMP4CaptureMuxer()
    : CaptureMuxerBase(kMaxOutputPathLength), creationTime_(CurrentCreationTime()) {}

CMP4CaptureMuxer::~CMP4CaptureMuxer() {
  // A host may release the muxer while another of its threads is still in
  // WritePacket on a stream it holds: the writers let go of this object
  // first, and their calls under way end before anything here does.
  for (auto& writer : allWriters_) writer->DetachFromMuxer();
  // The worker uses this object's members; it must end before they do, and
  // the flusher after it.
  Stop();
  flusher_.Stop();
  QV_Log(L"[CMP4CaptureMuxer::~CMP4CaptureMuxer]Begin");
  // Without Close the recording stays as a crash would leave it, but with
  // every buffer on disk: the media data and the dump that can repair it.
  if (ioContext_) {
    QV_Log(L"[CMP4CaptureMuxer::~CMP4CaptureMuxer]Main flush context:%p", static_cast<void*>(ioContext_.get()));
    avio_flush(ioContext_.get());
    ioContext_.reset();
    QV_Log(L"[CMP4CaptureMuxer::~CMP4CaptureMuxer]Main flush end");
  }
  if (AVIOContext* dump = DumpContext()) {
    QV_Log(L"[CMP4CaptureMuxer::~CMP4CaptureMuxer]Dump io flush context:%p", static_cast<void*>(dump));
    if (dumpIoContext_) avio_flush(dumpIoContext_.get());
    dumpIoContext_.reset();
    dumpReader_.reset();
    QV_Log(L"[CMP4CaptureMuxer::~CMP4CaptureMuxer]Dump io flush end");
  }
  outputFile_.Close();
  dumpFile_.Close();
  // A host that released the muxer without Close still gets its writers freed.
  ReleaseWriters();
  QV_Log(L"[CMP4CaptureMuxer::~CMP4CaptureMuxer]End");
}

HRESULT CMP4CaptureMuxer::NonDelegatingQueryInterface(const GUID& riid, void** ppv) noexcept {
  if (riid == IID_ICaptureMultiplexerMetaSetting) {
    return GetInterface<ICaptureMultiplexerMetaSetting>(this, ppv);
  }
  return CaptureMuxerBase::NonDelegatingQueryInterface(riid, ppv);
}

void CMP4CaptureMuxer::OnOutputPathChanged() {
  // The dump lies beside the output; no output, no dump.
  dumpPath_ = outputPath().empty() ? std::wstring() : outputPath() + kDumpSuffix;
}

HRESULT CMP4CaptureMuxer::SetMetaData(const char* key, const char* value) noexcept {
  ExclusiveCalls::Scope control(controlCalls_);
  metaData_.emplace_back(CopyText(key), CopyText(value));
  return S_OK;
}

HRESULT CMP4CaptureMuxer::AddStream(const CaptureStreamDesc* desc, const CaptureCodecConfig* config,
                                    ICaptureESStream** out) noexcept {
  ExclusiveCalls::Scope control(controlCalls_);
  if (desc == nullptr) return E_FAIL;
  // The worker and the packet intake read the stream tables without a lock,
  // so they are fixed once the recording runs.
  if (IsOpen()) return E_FAIL;
  if (streams_.full()) return E_FAIL;
  uint32_t streamId = 0;
  switch (desc->kind) {
    case kCaptureStreamEvents:
      if (!IsEventType(desc->fourcc)) return E_FAIL;
      streamId = streams_.NextEventStreamId();
      break;
    case kCaptureStreamAudio:
      if (desc->sampleRate == 0 || desc->channels == 0) return E_FAIL;
      [[fallthrough]];
    case kCaptureStreamVideo:
      streamId = static_cast<uint32_t>(mediaWriters_.size());
      break;
    default:
      return E_FAIL;
  }

  auto* writer = new CMP4ESStreamWriter(this, *desc, streamId, creationTime_);
  allWriters_.emplace_back(writer);  // the muxer's reference
  if (desc->kind != kCaptureStreamEvents && writer->track().codecId == AV_CODEC_ID_NONE) {  // no row of the FourCC table
    // Accepted as ever (hosts may rely on it), but its track will not play:
    // say why, to the developer who reads the log.
    const std::wstring code = FourCCText(writer->track().fourCC);
    QV_Log(L"Error: [CMP4CaptureMuxer::AddStream] Unknown codec FourCC '%ls' (0x%08X) of stream %u: its track will "
           L"not play",
           code.c_str(), writer->track().fourCC, streamId);
  }
  if (desc->kind == kCaptureStreamEvents) {
    eventWriters_.push_back(writer);
  } else {
    mediaWriters_.push_back(writer);
  }
  streams_.Add(*desc, streamId, StreamTagOf(config));
  writer->SetCodecConfig(config);
  streamDescs_.push_back(*desc);

  if (out != nullptr) {
    *out = writer;
    writer->AddRef();
  }
  return S_OK;
}

HRESULT CMP4CaptureMuxer::Open() noexcept {
  ExclusiveCalls::Scope control(controlCalls_);
  if (IsOpen()) return E_FAIL;
  // The output first: when it cannot be opened, the dump at this path (which
  // may still belong to an earlier recording that needs repair) is left alone.
  outputFile_ = platform::File::Open(outputPath().c_str(), platform::OpenMode::kReadWriteCreateTruncate);
  if (!outputFile_.IsOpen()) {
    QV_Log(L"Error: [CMP4CaptureMuxer::Open] open Failed File:%ls", outputPath().c_str());
    return E_ACCESSDENIED;
  }
  dumpFile_ = platform::File::Open(dumpPath_.c_str(), platform::OpenMode::kReadWriteCreateTruncate);
  ownsDump_ = dumpFile_.IsOpen();
  // A dump an earlier recording of this output was writing anew belongs to
  // that recording, which the truncated files no longer hold: a repair of
  // this one must never take its configurations.
  if (ownsDump_) platform::RemoveFile((dumpPath_ + kFreshDumpSuffix).c_str());

  ioContext_ = MakeFileWriter(&outputFile_, kOutputBufferSize);
  if (!ioContext_) return FailOpen();
  // Without a dump the recording goes on; it just cannot be repaired.
  if (dumpFile_.IsOpen()) dumpIoContext_ = MakeFileWriter(&dumpFile_, kDumpBufferSize);
  QV_Log(L"[CMP4CaptureMuxer::Open]iocontext:%p dumpiocontext:%p", static_cast<void*>(ioContext_.get()),
         static_cast<void*>(dumpIoContext_.get()));

  BoxWriter out(ioContext_.get());
  WriteFtypBox(out);
  mdatPos_ = WriteMdatHeader(out);
  // The side file before the dump, which names it.
  if (output().type() == CaptureFourCC("SMP4") && !StartEventSideFile()) return FailOpen();
  if (dumpIoContext_) {
    const std::vector<int64_t> entries = WriteCurrentDumpHeader(dumpIoContext_.get());
    dumpRecordsStart_ = avio_tell(dumpIoContext_.get());
    dumpEntryOfMediaStream_.assign(mediaWriters_.size(), -1);
    for (size_t i = 0; i < allWriters_.size(); ++i) {
      if (streams_.streamIds[i] < kFirstEventStreamId) dumpEntryOfMediaStream_[streams_.streamIds[i]] = entries[i];
    }
  }
  // Both headers reach the disk before the first sample (and before any
  // other thread writes), and so do the new files' names: from here on a
  // crash, of the process or of the machine, always leaves a recording the
  // dump can repair. Without its headers the output could never play.
  if (dumpIoContext_ && !(FlushAndCheck(dumpIoContext_.get()) && dumpFile_.SyncData())) {
    // A dump that may not be on disk must not outlive this Open either.
    dumpIoContext_.reset();
    dumpFile_.Close();
    platform::RemoveFile(dumpPath_.c_str());
    ownsDump_ = false;
  }
  if (!FlushAndCheck(ioContext_.get()) || !outputFile_.SyncData()) return FailOpen();
  if (!platform::SyncFolderOf(outputPath().c_str())) {
    QV_Log(L"Error: [CMP4CaptureMuxer::Open] folder flush failed:%ls", outputPath().c_str());
  }
  mediaData_.Start(avio_tell(ioContext_.get()));
  // Here, not on a capture thread: the first packets find their memory
  // touched.
  packetQueue_.PrimeArena();
  flusher_.SetDump(dumpIoContext_ ? &dumpFile_ : nullptr);
  if (!flusher_.Start() || !Start()) return FailOpen();
  opened_ = true;
  outputState_ = OutputState::kRecording;
  return S_OK;
}

// The output stays where the host asked for it; this Open's dump and side
// file go, as nothing was recorded.
HRESULT CMP4CaptureMuxer::FailOpen() {
  flusher_.Stop();
  if (externalMuxer_) {
    externalMuxer_->Stop();
    externalMuxer_.reset();
  }
  if (!sidePath_.empty()) platform::RemoveFile(sidePath_.c_str());
  sidePath_.clear();
  ioContext_.reset();
  dumpIoContext_.reset();
  outputFile_.Close();
  dumpFile_.Close();
  if (ownsDump_) platform::RemoveFile(dumpPath_.c_str());
  ownsDump_ = false;
  return E_FAIL;
}

bool CMP4CaptureMuxer::StartEventSideFile() {
  externalMuxer_ = CFFCaptureExternalMuxer::Launch(outputPath(), streams_);
  if (!externalMuxer_) return false;
  sidePath_ = externalMuxer_->sidePath;
  sideFileChoice_ = SideFileChoiceOf(sidePath_, outputPath());
  return true;
}

void CMP4CaptureMuxer::CodecConfigChanged(const CMP4ESStreamWriter* writer, uint32_t streamTag,
                                          bool describingChanged) {
  const auto found = std::find_if(allWriters_.begin(), allWriters_.end(),
                                  [writer](const auto& w) { return w.get() == writer; });
  if (found == allWriters_.end()) return;
  const auto position = static_cast<size_t>(found - allWriters_.begin());
  const bool unfinished = outputState_ == OutputState::kRecording || outputState_ == OutputState::kUnfinished;
  {
    CSingleLock hold(&streamTagsLock_);
    // The side file names every stream with its tag. It learns a new one
    // before the dump can, so a repair takes the tags from it.
    if (streams_.SetTag(position, streamTag) && unfinished && !sidePath_.empty()) {
      WriteSideFileStreamTag(sidePath_, streams_, position);
    }
  }
  // Hosts that give the same parameter sets before every key frame must not
  // have the dump written anew each time.
  if (describingChanged && IsOpen() && outputState_ == OutputState::kRecording) QueueConfigRecords();
}

HRESULT CMP4CaptureMuxer::Close() noexcept {
  ExclusiveCalls::Scope control(controlCalls_);
  if (IsOpen()) takesNoMorePackets_.store(true, std::memory_order_release);
  // The worker writes every packet handed over so far and waits for their
  // flush, then ends.
  Stop();
  flusher_.Stop();
  QV_Log(L"[CMP4CaptureMuxer::Close]Begin");
  if (outputState_ == OutputState::kRecording && flusher_.outputSyncFailed()) {
    // Pages written before a failed flush may be gone from the disk unseen
    // (the system reports such a loss once): a movie box could describe
    // them all the same. The dump's checksums let the repair vouch for
    // what is there.
    QV_Log(L"Error: [CMP4CaptureMuxer::Close] a flush of the output failed while recording: the file is left for "
           L"repair");
    ioContext_.reset();
    outputFile_.Close();
    outputState_ = OutputState::kUnfinishable;
  }
  // Every sample record is on disk before the output changes, so that a
  // crash anywhere in Close leaves a file the dump fully describes.
  if (dumpIoContext_) avio_flush(dumpIoContext_.get());
  // The side file's thread writes its queued events and completes the file.
  if (externalMuxer_) {
    externalMuxer_->Stop();
    if (!externalMuxer_->AllEventsStored()) eventsLost_ = true;
    externalMuxer_.reset();
  }
  const bool outputComplete = FinishOutput();
  // Like the dump, the side file stays when the output could not be
  // finished; it also stays for the events it could not all take. It goes
  // before the dump: a crash in between leaves a finished file and a dump
  // that describes nothing the file lacks, which a repair clears away.
  if (sideFileCopied_ && outputComplete && !eventsLost_) platform::RemoveFile(sidePath_.c_str());
  FinishDump(outputComplete);
  sideFileCopied_ = false;
  // An unfinished output keeps its tracks for another try.
  if (outputState_ != OutputState::kUnfinished) ReleaseWriters();
  packetQueue_.Clear();
  QV_Log(L"[CMP4CaptureMuxer::Close]End");
  // A file that lacks what the host handed over is no success, finished or not.
  const bool nothingLost = !eventsLost_ && !packetsLost_.load(std::memory_order_acquire);
  return outputComplete && nothingLost && !undescribedTracks_ ? S_OK : E_FAIL;
}

bool CMP4CaptureMuxer::FinishOutput() {
  switch (outputState_) {
    case OutputState::kNone:  // never opened: nothing to finish
    case OutputState::kFinished:
      return true;
    case OutputState::kUnfinishable:
      return false;
    case OutputState::kUnfinished:
      if (!PrepareFinishAgain()) return false;
      break;
    case OutputState::kRecording:
      break;
  }
  QV_Log(L"[CMP4CaptureMuxer::Close]Main flush context:%p", static_cast<void*>(ioContext_.get()));
  if (!MovieBoxGoesAfterMediaData()) {
    // Samples that did not reach the system leave the file cut off, as a
    // failed box write would, for another Close to try.
    ioContext_.reset();
    QV_Log(L"[CMP4CaptureMuxer::Close]Main flush end");
    outputState_ = OutputState::kUnfinished;
    return false;
  }
  // Parameter sets in band complete what the configuration says, now that
  // every sample is in: a repair does the same from the same bytes.
  for (CMP4ESStreamWriter* w : mediaWriters_) {
    Mp4Track& track = w->track();
    track.CompleteDecoderConfig();
    if (track.samples().empty() || track.HasDecoderConfig()) continue;
    // Written all the same (the samples are the host's), but no reader can
    // decode the track: the host must not hear S_OK for it.
    QV_Log(L"Error: [CMP4CaptureMuxer::Close] Stream %u has no configuration that describes it, nor one in band: "
           L"its track will not play",
           track.streamId);
    undescribedTracks_ = true;
  }
  MovieInfo movie;
  movie.creationTime = creationTime_;
  for (const CMP4ESStreamWriter* w : mediaWriters_) movie.tracks.push_back(&w->track());
  movie.metaData = &metaData_;
  MovieFinish finish;
  finish.io = ioContext_.get();
  finish.file = &outputFile_;
  finish.mdatPos = mdatPos_;
  finish.mdatSize = mdatSize_;
  finish.movie = &movie;
  finish.sidePath = sidePath_;
  // A repair's side file was cut off; one that missed events may be damaged.
  finish.validateSideFile = repairMode_ || eventsLost_;
  const FinishOutcome outcome = FinishMovie(finish);
  sideFileCopied_ = outcome.sideFileCopied;
  ioContext_.reset();
  QV_Log(L"[CMP4CaptureMuxer::Close]Main flush end");
  switch (outcome.result) {
    case FinishResult::kNotWritten:
      // The file stays open: once the disk takes writes again, the next
      // Close can finish it.
      outputState_ = OutputState::kUnfinished;
      return false;
    case FinishResult::kNotDurable:
      // A failed sync may have lost written pages unseen: no later Close
      // could vouch for the file either.
      outputFile_.Close();
      outputState_ = OutputState::kUnfinishable;
      return false;
    case FinishResult::kFinished:
      break;
  }
  const bool closed = outputFile_.Close();
  outputState_ = closed ? OutputState::kFinished : OutputState::kUnfinishable;
  return closed;
}

bool CMP4CaptureMuxer::MovieBoxGoesAfterMediaData() {
  // A recording's samples went around the output's buffer (a repair's
  // output is already where its media data ends).
  if (repairMode_ || outputState_ != OutputState::kRecording) return true;
  const int64_t mediaEnd = mediaData_.position();
  return !mediaData_.failed() && avio_seek(ioContext_.get(), mediaEnd, SEEK_SET) == mediaEnd;
}

bool CMP4CaptureMuxer::PrepareFinishAgain() {
  if (!outputFile_.IsOpen()) return false;
  const int64_t fileSize = outputFile_.Size();
  const int64_t mediaStart = mdatPos_ + kMdatHeaderSize;
  if (fileSize < mediaStart) return false;  // not even the headers are on disk
  // Writes stop at the first failure, so what reached the disk is the media
  // data up to some point, then perhaps part of a movie box.
  const int64_t mediaEnd = mediaStart + static_cast<int64_t>(mdatSize_);
  const int64_t dataEnd = std::min(fileSize, mediaEnd);
  if (!outputFile_.Truncate(dataEnd)) return false;
  uint64_t kept = 0;
  for (CMP4ESStreamWriter* w : mediaWriters_) {
    w->track().KeepSamplesBefore(static_cast<uint64_t>(dataEnd));
    kept += w->track().samples().size();
  }
  // The movie box goes where the dropped samples' bytes would be: a repair
  // after a finish that fails again must not take them for theirs.
  if (!TrimDumpRecords(kept)) return false;
  mdatSize_ = static_cast<uint64_t>(dataEnd - mediaStart);
  ioContext_ = MakeFileWriter(&outputFile_, kOutputBufferSize);
  return ioContext_ && avio_seek(ioContext_.get(), dataEnd, SEEK_SET) == dataEnd;
}

bool CMP4CaptureMuxer::TrimDumpRecords(uint64_t count) {
  if (!ownsDump_ || dumpRecordsStart_ == 0) return true;  // no dump of this recording
  platform::File dump = platform::File::Open(dumpPath_.c_str(), platform::OpenMode::kReadWrite);
  const int64_t size = dump.Size();
  if (size < 0) return false;
  int64_t keep = dumpRecordsStart_ + static_cast<int64_t>(count * kDumpRecordSize);
  // The configuration records among them stay with the samples after them.
  for (const ConfigRecordAt& config : configRecords_) {
    if (config.samplesBefore <= count) keep += config.size;
  }
  // On the disk before the movie box goes where the dropped samples were.
  return size <= keep || (dump.Truncate(keep) && dump.SyncData() && dump.Close());
}

void CMP4CaptureMuxer::FinishDump(bool outputComplete) {
  if (AVIOContext* dump = DumpContext()) {
    QV_Log(L"[CMP4CaptureMuxer::Close]Dump io flush context:%p", static_cast<void*>(dump));
    if (dumpIoContext_) avio_flush(dumpIoContext_.get());
    dumpIoContext_.reset();
    dumpReader_.reset();
    QV_Log(L"[CMP4CaptureMuxer::Close]Dump io flush end");
  }
  dumpFile_.Close();
  // A recording whose file could not be finished keeps its dump for repair.
  // A dump this muxer did not create belongs to another recording. A dump
  // written anew that never replaced it goes too (the repair may have taken
  // its configurations), once the file is on the disk.
  if (ownsDump_ && outputComplete) {
    platform::RemoveFile((dumpPath_ + kFreshDumpSuffix).c_str());
    platform::RemoveFile(dumpPath_.c_str());
    ownsDump_ = false;
  }
}

void CMP4CaptureMuxer::SkipMediaBytesForTesting(uint64_t bytes) {
  mediaData_.SkipForTesting(bytes);
  mdatSize_ += bytes;
}

void CMP4CaptureMuxer::ReleaseWriters() {
  for (auto& writer : allWriters_) writer->DetachFromMuxer();
  mediaWriters_.clear();
  eventWriters_.clear();
  allWriters_.clear();
}

}  // namespace capmux
