// DurabilityFlusher: the flushes of a recording's durability points, on a
// thread of their own, so that the worker goes on writing while the disk
// takes what it wrote. A round flushes the output's data, then the dump.
//
// The worker hands every sample's bytes and then its dump record to the
// system as soon as it writes a batch: a process that dies loses nothing it
// wrote. A record may reach the disk before its sample's bytes (the system
// writes pages back in any order), so each record carries a checksum of its
// bytes, which a repair checks: a power cut loses at most what came after
// the last round, and never lets in a byte that is not on the disk.
//
// Threads: the muxer's worker asks for rounds (RequestRound) and waits for
// them (Drain) before it closes or replaces the dump (SetDump). The flusher
// only flushes the files, which the system allows while the worker writes.
#ifndef CAPMUX_MP4MUX_DURABILITY_FLUSHER_H_
#define CAPMUX_MP4MUX_DURABILITY_FLUSHER_H_

#include <atomic>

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

  // The dump to flush after the output (null: none). Only while no round
  // runs: before Start, after Drain, or after Stop.
  void SetDump(platform::File* dumpFile) { dumpFile_ = dumpFile; }

  // Starts a round, which covers everything written before this call.
  void RequestRound();
  // Returns once every round asked for has run. Without the thread, runs
  // the round itself.
  void Drain();

  // A flush of the output failed: pages written before it may be lost
  // unseen, so the file cannot be finished as if it were whole.
  bool outputSyncFailed() const { return outputSyncFailed_.load(std::memory_order_acquire); }

 private:
  void OnStopRequested() override { work_.Set(); }
  void Run() override;
  // One round; false when none was asked for.
  bool RunRound();

  platform::File* const output_;
  platform::File* dumpFile_ = nullptr;

  platform::CriticalSection lock_;
  bool roundAsked_ CAPMUX_GUARDED_BY(lock_) = false;
  platform::Event work_{platform::Event::ResetMode::kAuto, false};
  platform::Event idle_{platform::Event::ResetMode::kManual, true};  // no round asked for or running

  std::atomic<bool> outputSyncFailed_{false};
  bool dumpSyncFailed_ = false;  // the round's own: logged once
};

}  // namespace capmux

#endif  // CAPMUX_MP4MUX_DURABILITY_FLUSHER_H_
