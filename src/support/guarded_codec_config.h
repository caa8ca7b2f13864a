// A stream's codec configuration that the host may replace while another
// thread reads it: the copy is swapped under a lock, and a reader keeps the
// copy it took alive for as long as it needs it. Both muxers' stream writers
// keep theirs in one.
#ifndef CAPMUX_SUPPORT_GUARDED_CODEC_CONFIG_H_
#define CAPMUX_SUPPORT_GUARDED_CODEC_CONFIG_H_

#include <memory>

#include "platform/critical_section.h"
#include "platform/thread_annotations.h"
#include "support/codec_config.h"
#include "support/single_lock.h"

namespace capmux {

class GuardedCodecConfig {
 public:
  // Replaces the configuration with a copy of config; returns that copy.
  std::shared_ptr<CodecConfigCopy> Set(const CaptureCodecConfig& config) {
    auto copy = std::make_shared<CodecConfigCopy>(config);
    CSingleLock hold(&lock_);
    copy_ = copy;
    return copy;
  }
  // The configuration now, or null when none was given.
  std::shared_ptr<CodecConfigCopy> Get() const {
    CSingleLock hold(&lock_);
    return copy_;
  }

 private:
  mutable platform::CriticalSection lock_;
  std::shared_ptr<CodecConfigCopy> copy_ CAPMUX_GUARDED_BY(lock_);
};

}  // namespace capmux

#endif  // CAPMUX_SUPPORT_GUARDED_CODEC_CONFIG_H_
