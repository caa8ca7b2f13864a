// CMP4CaptureMuxer: the native MP4 muxer. It writes a QuickTime-flavoured
// MP4 in one pass: file headers at Open, each sample's bytes as it arrives,
// the movie box at Close. Beside the output it keeps a recovery dump
// (output path + ".midx") that lets a recording cut off before Close be
// repaired.
//
// Threads: the host calls the configuration operations, Open and Close from
// one thread, never during a WritePacket. WritePacket may come from any host
// thread; it only copies the packet into packetQueue_. The muxer's own worker
// (RunWriter) runs from Open to Close and is then the only user of the
// output and dump byte streams and of the tracks, but for the flusher's
// thread, which flushes the output and writes the dump's records while the
// worker lets it (DurabilityFlusher).
#ifndef CAPMUX_MP4MUX_MP4_CAPTURE_MUXER_H_
#define CAPMUX_MP4MUX_MP4_CAPTURE_MUXER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/capmux.h"
#include "events/external_muxer.h"
#include "events/stream_table.h"
#include "mp4/codec_formats.h"
#include "mp4/metadata_boxes.h"
#include "mp4mux/durability_flusher.h"
#include "mp4mux/media_data_writer.h"
#include "mp4mux/mp4_es_stream_writer.h"
#include "mp4mux/recovery_dump.h"
#include "platform/file.h"
#include "support/avio_file.h"
#include "support/base_thread.h"
#include "support/capture_muxer_base.h"
#include "support/packet_queue.h"
#include "support/scom_unknown.h"
#include "support/sequence_checker.h"

namespace capmux {

struct TopLevelBoxes;

class CMP4CaptureMuxer final : public CaptureMuxerBase,
                               public BaseThread,
                               public ICaptureMultiplexerMetaSetting {
 public:
  static constexpr wchar_t kDumpSuffix[] = L".midx";
  // The output path with the dump's suffix appended must fit too.
  static constexpr size_t kMaxOutputPathLength = kPathCapacity - std::size(kDumpSuffix);
  // The output's buffer takes the boxes; samples bypass it (MediaDataWriter).
  static constexpr int kOutputBufferSize = 32768;
  // The dump's records go out right after each batch of samples.
  static constexpr int kDumpBufferSize = 32768;
  static constexpr uint64_t kWritebackInterval = 8 << 20;
  // While recording, the worker has what it wrote flushed to the disk
  // (output, then dump) at least this often, and in a burst at least every
  // kDurabilityBytes: what a power cut can take.
  static constexpr std::chrono::milliseconds kDurabilityInterval{1000};
  static constexpr uint64_t kDurabilityBytes = 32 << 20;
  // A queued packet of no stream: there the worker appends to the dump the
  // configurations given since the last such point.
  static constexpr int kConfigMarker = -1;
  // Where an earlier build wrote a dump anew before it replaced the old one:
  // a repair still reads it, Open and Close remove it.
  static constexpr wchar_t kFreshDumpSuffix[] = L".new";

  CMP4CaptureMuxer();

  // The meta-setting interface has IUnknown slots of its own.
  SCOM_DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(const GUID& riid, void** ppv) noexcept override;

  // ICaptureMultiplexer
  HRESULT AddStream(const CaptureStreamDesc* desc, const CaptureCodecConfig* config,
                    ICaptureESStream** out) noexcept override;
  HRESULT Open() noexcept override;
  HRESULT Close() noexcept override;

  // ICaptureMuxerPlugin
  HRESULT PrepareOutput() noexcept override { return S_OK; }

  // ICaptureMultiplexerMetaSetting
  HRESULT SetMetaData(const char* key, const char* value) noexcept override;

  // The packet intake, called by the stream writers on host threads: copies
  // the packet (audio split into its frames) into the queue, or drops it.
  void QueuePacket(const CapturePacket* packet, uint32_t streamId, const uint32_t* frameSizeList);

  // A writer got a new codec configuration, whose tag is now the stream's
  // (host thread). The side file's header learns the tag at once. While
  // recording, when the configuration the track is described with changed
  // (describingChanged), the dump must learn it too, or a repair would
  // rebuild the track without it: the worker writes the dump anew once the
  // packets queued before it are in. A tag alone changes nothing a repair
  // takes from the dump (it takes the side file's tags).
  void CodecConfigChanged(const CMP4ESStreamWriter* writer, uint32_t streamTag, bool describingChanged);

  const std::wstring& dumpPath() const { return dumpPath_; }
  const std::wstring& sidePath() const { return sidePath_; }
  const std::vector<uint32_t>& streamIds() const { return streams_.streamIds; }
  const std::vector<CaptureStreamDesc>& streamDescs() const { return streamDescs_; }
  size_t mediaStreamCount() const { return mediaWriters_.size(); }
  size_t eventStreamCount() const { return eventWriters_.size(); }
  CMP4ESStreamWriter* mediaWriter(size_t id) const { return mediaWriters_[id]; }
  const std::vector<MetaDataPair>& metaData() const { return metaData_; }
  uint64_t creationTime() const { return creationTime_; }

  // Repairs the recording at path that was cut off before Close: checks it
  // against its recovery dump, rebuilds the tracks from the dump's records
  // and finishes the file with Close. Runs on the caller's thread; reports
  // only through the log. Leaves both files untouched when it gives up.
  void FixOutputFile(const wchar_t* path);

  // Test seam: moves the end of the media data `bytes` further, as if that
  // much had been written, leaving a hole (a sparse region) in the file. Lets
  // tests reach the 4 GiB forms without writing 4 GiB. Call between Open and
  // the first WritePacket.
  void SkipMediaBytesForTesting(uint64_t bytes);

 private:
  ~CMP4CaptureMuxer() override;

  void OnOutputPathChanged() override;

  void OnStopRequested() override { packetQueue_.Wake(); }
  void Run() override { RunWriter(); }
  // The worker body: writes queued packets in order until stopped, then the
  // packets still queued, so nothing handed over before Close is lost.
  void RunWriter();
  void WriteSample(CMP4ESStreamWriter* writer, PacketPtr packet);
  // Writes the samples the media data writer holds.
  void WriteMediaData();
  // A durability point: writes what waits and hands the records of what was
  // written to the flusher (which flushes the output, then writes them to
  // the dump and flushes it), without waiting for it.
  void MakeDurable();
  bool DurabilityPointDue() const;
  // The dump learns where a track began on the host's clock.
  void RecordTrackStart(const Mp4Track& track);
  // Writes the dump header at Open: each stream with the configuration its
  // track is described with, under the stream's tag, and the recording's
  // side file. Returns where each stream's entry begins.
  std::vector<int64_t> WriteCurrentDumpHeader(AVIOContext* dump);
  // Has the worker record in the dump, once the packets queued so far are
  // in, the configurations given since.
  void QueueConfigRecords();
  // Appends a configuration record for every stream whose describing
  // configuration is not yet the dump's (worker).
  void WriteConfigRecords();
  // Every stream's latest tag.
  std::vector<uint32_t> StreamTags();
  // Adds a packet's bytes to the media data in its codec's sample form (as
  // given without a row) and returns how many; keep, when not null,
  // receives a copy of them.
  size_t AppendSampleBytes(const CodecFormat& format, const AVPacket& packet, std::vector<uint8_t>* keep);

  bool IsOpen() const { return opened_; }
  // Open could not finish: undoes it, leaving nothing of it on disk.
  HRESULT FailOpen();
  // Finishes the output: the mdat size, the movie box, the trailing box.
  // Returns whether the file is finished and reached the disk.
  bool FinishOutput();
  // Puts the output's byte stream where the recorded samples end; false when
  // they did not all reach the system.
  bool MovieBoxGoesAfterMediaData();
  // After a finish that failed with the media data still open: cuts the
  // file back to the media data that reached the disk and forgets the
  // samples beyond it, so that the finish can be tried again.
  bool PrepareFinishAgain();
  // The dump's byte stream, writing or (in a repair) reading, or null.
  AVIOContext* DumpContext() const {
    return dumpIoContext_ ? dumpIoContext_.get() : dumpReader_ ? dumpReader_->io() : nullptr;
  }
  // Flushes the dump and closes it; deletes it when the output is complete.
  void FinishDump(bool outputComplete);
  // For 'SMP4': the side file's thread, fed by the intake's event packets.
  // False when it could not start.
  bool StartEventSideFile();
  // The repair's choice of side file: the one beside the output that this
  // recording wrote (named by its dump, when the dump names one), or none.
  std::wstring FindOwnSideFile(std::optional<SideFileChoice> named) const;
  // The repair's steps: the dump's stream entries, the configurations of a
  // dump written anew that never replaced it, the streams, then the sample
  // records.
  bool ReadDumpStreams(uint32_t count, std::vector<DumpStreamEntry>& entries);
  void TakeConfigurationsOfFreshDump(std::vector<DumpStreamEntry>& entries);
  bool AddDumpStreams(std::vector<DumpStreamEntry>& entries);
  // The repair found a finished file: its dump goes when it describes
  // nothing the file lacks.
  void ClearDumpOfFinishedFile(const TopLevelBoxes& boxes);
  // False, every file as it was, when there is nothing to rebuild (no
  // sample, an H.264 track with no parameter sets), or when records past the
  // end of the file could not be cut off the dump. A checksummed dump's
  // records are taken only when their sample's bytes give their checksum.
  bool RebuildTracksFromDump(int64_t outputSize, bool checksummed);
  // Cuts the dump's records back to the first count (the samples kept).
  bool TrimDumpRecords(uint64_t count);
  // Drops the muxer's reference on every writer.
  void ReleaseWriters();

  std::vector<CMP4ESStreamWriter*> mediaWriters_;  // by media stream id
  std::vector<CMP4ESStreamWriter*> eventWriters_;  // in the order added
  // The muxer's own reference on every writer, in the order added.
  std::vector<scombase::ComRef<CMP4ESStreamWriter>> allWriters_;
  std::vector<CaptureStreamDesc> streamDescs_;     // in the order added; written to the dump
  StreamTable streams_;
  // While recording, host threads change a stream's tag as the worker reads
  // the tags for the dump: the side file learns a tag under this lock first.
  platform::CriticalSection streamTagsLock_;

  std::wstring dumpPath_;
  std::wstring sidePath_;  // set by Open for 'SMP4' and by the repair; else empty
  SideFileChoice sideFileChoice_ = SideFileChoice::kNone;  // what the dump says of sidePath_

  // Where the output stands. A finish that failed before the media data was
  // made part of the file (the mdat size) leaves it unfinished: a later Close
  // may try again. One that failed later cannot be checked any more.
  enum class OutputState { kNone, kRecording, kUnfinished, kFinished, kUnfinishable };
  OutputState outputState_ = OutputState::kNone;
  platform::File outputFile_;
  AvioContextPtr ioContext_;
  int64_t mdatPos_ = 0;
  uint64_t mdatSize_ = 0;
  uint64_t writtenBackAt_ = 0;   // mdatSize_ at the last writeback started (worker)
  std::chrono::steady_clock::time_point lastDurabilityPoint_;  // (worker)
  platform::File dumpFile_;
  AvioContextPtr dumpIoContext_;                 // the dump's writer while recording
  std::optional<DumpReader> dumpReader_;          // the dump's reader while repairing
  std::vector<int64_t> dumpEntryOfMediaStream_;  // where each media stream's entry lies in the dump
  int64_t dumpRecordsStart_ = 0;                 // where the dump's first sample record goes
  // What the dump holds, so far as a later Close must cut it back (worker
  // while recording): each stream's describing configuration, the sample
  // records written, and where the configuration records lie among them.
  std::vector<std::shared_ptr<CodecConfigCopy>> dumpedConfigs_;
  uint64_t recordedSamples_ = 0;
  struct ConfigRecordAt {
    uint64_t samplesBefore;  // sample records written before it
    int64_t size;
  };
  std::vector<ConfigRecordAt> configRecords_;

  // From Open to Close the worker owns the output and dump streams and the
  // tracks' samples; it binds this while it runs.
  SequenceChecker worker_;

  PacketQueue packetQueue_;
  // The samples' bytes, from Open's headers on (worker).
  MediaDataWriter mediaData_{&outputFile_, &packetQueue_};
  // The durability points' flushes, on a thread of their own from Open to
  // the end of the worker.
  DurabilityFlusher flusher_{&outputFile_};
  std::unique_ptr<CFFCaptureExternalMuxer> externalMuxer_;
  bool sideFileCopied_ = false;  // the event box holds the side file, which may go
  bool eventsLost_ = false;      // an event handed over did not reach the side file
  bool undescribedTracks_ = false;  // a track with samples has nothing a decoder could be set up from
  // A media packet handed over could not be copied, or came after Close:
  // the file lacks it, and Close says so (host threads set it).
  std::atomic<bool> packetsLost_{false};
  std::atomic<bool> takesNoMorePackets_{false};  // Close was called on the recording
  const uint64_t creationTime_;
  bool opened_ = false;      // Open succeeded: the stream tables are fixed
  bool repairMode_ = false;  // set for the whole life of a muxer made to repair
  bool ownsDump_ = false;  // this muxer created the dump, so it may delete it
  std::vector<MetaDataPair> metaData_;
};

}  // namespace capmux

#endif  // CAPMUX_MP4MUX_MP4_CAPTURE_MUXER_H_
