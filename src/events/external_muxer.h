// CFFCaptureExternalMuxer: records the host's input events (keyboard, mouse,
// markers) into the event side file. A worker thread with its own packet
// queue: the muxers' packet intake hands it every event packet, and its thread
// appends each as a record and writes it out at once, and flushes the file
// about once a second. When stopped it writes
// every event still queued, then the index table, and completes the header.
//
// Threads: the owner fills the stream tables and opens the file (writing its
// header) before Start; Intake runs on any host thread (also before Start);
// from Start on, Run is the only user of the file. Not a COM object.
#ifndef CAPMUX_EVENTS_EXTERNAL_MUXER_H_
#define CAPMUX_EVENTS_EXTERNAL_MUXER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/capmux.h"
#include "events/event_side_file.h"
#include "events/stream_table.h"
#include "platform/file.h"
#include "support/base_thread.h"
#include "support/packet_queue.h"

namespace capmux {

class CFFCaptureExternalMuxer final : public BaseThread {
 public:
  // Written records are flushed to the disk at least this often.
  static constexpr std::chrono::milliseconds kSyncInterval{1000};

  CFFCaptureExternalMuxer() = default;
  ~CFFCaptureExternalMuxer() override;

  // The side-file writer of the recording at outputPath: tables filled, file
  // created beside the output and thread started. The file goes to
  // SidePathFor(outputPath); a file already there may belong to someone
  // else and is left alone: the alternate path is used instead. Null when
  // the thread could not start (nothing is left on disk then). When the file
  // cannot be created the object still takes events, and counts them lost.
  static std::unique_ptr<CFFCaptureExternalMuxer> Launch(const std::wstring& outputPath, StreamTable streams);

  // Filled by the owner before OpenFile and Start.
  std::wstring sidePath;
  StreamTable streams;  // every stream of the muxer

  // Creates the side file at sidePath and writes its header. The owner
  // starts the thread only when this succeeds.
  bool OpenFile(platform::OpenMode mode = platform::OpenMode::kWriteCreateTruncate);

  // Queues a copy of an event packet (payload, pts, dts) for streamId.
  // Packets with a negative size or a missing payload are dropped.
  void Intake(const CapturePacket& packet, uint32_t streamId);

  // Once stopped: whether every event handed over was written and the file
  // completed. When not, the side file on disk holds what could be kept.
  bool AllEventsStored() const { return !eventsLost_.load(std::memory_order_acquire); }

 protected:
  void OnStopRequested() override { packets_.Wake(); }
  void Run() override;

 private:
  void WriteHeader();
  void WriteRecord(const AVPacket& packet);
  void Finish();
  void WriteOrLose(const void* bytes, size_t size);
  void LoseEvents() { eventsLost_.store(true, std::memory_order_release); }

  platform::File file_;
  std::atomic<bool> acceptsEvents_{false};  // the file is open: queued events will be written
  std::atomic<bool> eventsLost_{false};
  PacketQueue packets_;
  // Written by the thread only.
  uint64_t offset_ = 0;  // where the next record starts, counted from the fields written
  bool unsyncedRecords_ = false;  // records written since the last flush
  std::vector<EventIndexEntry> index_;
  std::vector<uint8_t> recordBuffer_;
};

}  // namespace capmux

#endif  // CAPMUX_EVENTS_EXTERNAL_MUXER_H_
