// CSingleLock: holds a critical section from construction to the end of its
// scope, so an exception inside the scope still leaves the section.
#ifndef CAPMUX_SUPPORT_SINGLE_LOCK_H_
#define CAPMUX_SUPPORT_SINGLE_LOCK_H_

#include "platform/critical_section.h"

namespace capmux {

class CAPMUX_SCOPED_CAPABILITY CSingleLock final {
 public:
  explicit CSingleLock(platform::CriticalSection* section) CAPMUX_ACQUIRE(section) : section_(section) {
    section_->Enter();
    locked_ = true;
  }
  CSingleLock(const CSingleLock&) = delete;
  CSingleLock& operator=(const CSingleLock&) = delete;
  ~CSingleLock() CAPMUX_RELEASE() {
    if (locked_) {
      section_->Leave();
      locked_ = false;
    }
  }

 private:
  platform::CriticalSection* section_;
  bool locked_ = false;
};

}  // namespace capmux

#endif  // CAPMUX_SUPPORT_SINGLE_LOCK_H_
