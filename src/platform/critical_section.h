// A recursive critical section: the owning thread may enter it again.
#ifndef CAPMUX_PLATFORM_CRITICAL_SECTION_H_
#define CAPMUX_PLATFORM_CRITICAL_SECTION_H_

#if !defined(_WIN32)
#include <mutex>
#endif

#include "platform/thread_annotations.h"

namespace capmux::platform {

class CAPMUX_CAPABILITY("critical section") CriticalSection {
 public:
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

#if defined(_WIN32)
  CriticalSection();
  ~CriticalSection();
  void Enter() CAPMUX_ACQUIRE();
  void Leave() CAPMUX_RELEASE();

 private:
  // The system's CRITICAL_SECTION, kept opaque so that this header does not
  // bring <windows.h> (and its macros) to every file.
  alignas(8) unsigned char section_[40];
#else
  CriticalSection() = default;
  void Enter() CAPMUX_ACQUIRE() { mutex_.lock(); }
  void Leave() CAPMUX_RELEASE() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
#endif
};

}  // namespace capmux::platform

#endif  // CAPMUX_PLATFORM_CRITICAL_SECTION_H_
