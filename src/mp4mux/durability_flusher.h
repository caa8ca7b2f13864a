// DurabilityFlusher: the flushes of a recording's durability points, on a
// thread of their own, so that the worker goes on writing while the disk
// takes what it wrote. Each round flushes the output's data, then writes the
// dump records handed over before the round began (their samples' bytes were
// written before its flush began, so the flush covered them) and flushes the
// dump. Records handed over during a round wait for the next one, whose
// flush covers them: a record on disk never describes bytes that are not.
//
// Threads: the muxer's worker hands records over (Submit) and waits for the
// rounds (Drain) before it touches the dump itself or changes it (SetDump).
// Between Start and Stop the flusher's thread is the only writer of the
// dump's byte stream; the output it only flushes, which the system allows
// while the worker writes to it.
#ifndef CAPMUX_MP4MUX_DURABILITY_FLUSHER_H_
#define CAPMUX_MP4MUX_DURABILITY_FLUSHER_H_

#include <vector>

extern "C" {
#include <libavformat/avio.h>
}

#include "mp4mux/recovery_dump.h"
#include "platform/critical_section.h"
#include "platform/event.h"
#include "platform/file.h"
#include "platform/thread_annotations.h"
#include "support/base_thread.h"

namespace capmux {

class DurabilityFlusher final : public BaseThread {
 public:
  explicit DurabilityFlusher(platform::File* output) : output_(output) {}
  ~DurabilityFlusher() override { Stop(); }

  // Where the records go (null: nowhere; the output is still flushed). Only
  // while no round runs: before Start, after Drain, or after Stop.
  void SetDump(AVIOContext* dump, platform::File* dumpFile) {
    dump_ = dump;
    dumpFile_ = dumpFile;
  }

  // Hands the records over (records is left empty) and starts a round.
  void Submit(std::vector<PendingDumpRecord>& records);
  // Returns once every record handed over is in the dump and flushed, or
  // given up (a failed flush of the output). Without the thread, runs the
  // rounds itself.
  void Drain();

 private:
  void OnStopRequested() override { work_.Set(); }
  void Run() override;
  // One round; false when nothing was handed over.
  bool RunRound();

  platform::File* const output_;
  AVIOContext* dump_ = nullptr;
  platform::File* dumpFile_ = nullptr;

  platform::CriticalSection lock_;
  std::vector<PendingDumpRecord> handedOver_ CAPMUX_GUARDED_BY(lock_);
  platform::Event work_{platform::Event::ResetMode::kAuto, false};
  platform::Event idle_{platform::Event::ResetMode::kManual, true};  // nothing handed over waits

  // The round's own (flusher thread, or Drain's caller without the thread).
  std::vector<PendingDumpRecord> round_;
  bool outputSyncFailed_ = false;  // written pages may be lost: no record may follow
};

}  // namespace capmux

#endif  // CAPMUX_MP4MUX_DURABILITY_FLUSHER_H_
