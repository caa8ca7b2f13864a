#include "mp4mux/durability_flusher.h"

#include "qvlog/qvlog.h"
#include "support/single_lock.h"

namespace capmux {

void DurabilityFlusher::RequestRound() {
  {
    CSingleLock hold(&lock_);
    roundAsked_ = true;
    idle_.Reset();
  }
  work_.Set();
}

void DurabilityFlusher::Drain() {
  if (state() != kRunning) {
    while (RunRound()) {
    }
    return;
  }
  idle_.Wait();
}

void DurabilityFlusher::Run() {
  while (!StopRequested()) {
    work_.Wait();
    while (RunRound()) {
    }
  }
  // A round asked for before the stop.
  while (RunRound()) {
  }
}

bool DurabilityFlusher::RunRound() {
  {
    CSingleLock hold(&lock_);
    if (!roundAsked_) {
      idle_.Set();
      return false;
    }
    roundAsked_ = false;
  }
  // The output first: a record that reaches the disk before its bytes is
  // refused by its checksum, so the order costs a power cut less, not more.
  if (!output_->SyncData() && !outputSyncFailed_.exchange(true, std::memory_order_acq_rel)) {
    QV_Log(L"Error: [CMP4CaptureMuxer::RunWriter] flush of the output failed (error %d): the recording is left "
           L"for repair",
           output_->error());
  }
  if (dumpFile_ != nullptr && !dumpFile_->SyncData() && !dumpSyncFailed_) {
    dumpSyncFailed_ = true;
    QV_Log(L"Error: [CMP4CaptureMuxer::RunWriter] flush of the recovery dump failed (error %d)", dumpFile_->error());
  }
  return true;
}

}  // namespace capmux
