// A recursive critical section: the owning thread may enter it again.
#ifndef CAPMUX_PLATFORM_CRITICAL_SECTION_H_
#define CAPMUX_PLATFORM_CRITICAL_SECTION_H_

#include <mutex>

#include "platform/thread_annotations.h"

namespace capmux::platform {

class CAPMUX_CAPABILITY("critical section") CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() CAPMUX_ACQUIRE() { mutex_.lock(); }
  void Leave() CAPMUX_RELEASE() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

}  // namespace capmux::platform

#endif  // CAPMUX_PLATFORM_CRITICAL_SECTION_H_
