#include "mp4mux/durability_flusher.h"

#include "support/avio_file.h"
#include "support/single_lock.h"

namespace capmux {

void DurabilityFlusher::Submit(std::vector<PendingDumpRecord>& records) {
  if (records.empty()) return;
  {
    CSingleLock hold(&lock_);
    if (handedOver_.empty()) {
      handedOver_.swap(records);
    } else {
      handedOver_.insert(handedOver_.end(), records.begin(), records.end());
      records.clear();
    }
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
  // What was handed over before the stop.
  while (RunRound()) {
  }
}

bool DurabilityFlusher::RunRound() {
  {
    CSingleLock hold(&lock_);
    if (handedOver_.empty()) {
      idle_.Set();
      return false;
    }
    round_.swap(handedOver_);
  }
  if (!outputSyncFailed_ && !output_->SyncData()) outputSyncFailed_ = true;
  if (dump_ != nullptr && !outputSyncFailed_) {
    for (const PendingDumpRecord& record : round_) WriteDumpRecord(dump_, record.streamId, record.entry);
    // The records are durable only once the dump is too: until then a power
    // cut may keep any of them, torn or not, which the repair checks.
    if (FlushAndCheck(dump_) && dumpFile_ != nullptr) dumpFile_->SyncData();
  }
  round_.clear();
  return true;
}

}  // namespace capmux
