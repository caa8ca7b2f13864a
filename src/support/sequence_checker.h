// Debug checks of the threading rules the headers state, in the manner of
// Chromium's SEQUENCE_CHECKER. Release builds keep nothing and check nothing.
//
// - SequenceChecker: state that one thread at a time owns, such as what a
//   worker touches while it runs. The worker binds it when it starts and
//   detaches it when it ends; every access asserts that it runs there.
// - ExclusiveCalls: operations a host must not call on two threads at once
//   (a muxer's configuration, Open and Close), though not always from the
//   same thread. Each such call holds a scope that asserts no other thread
//   holds one; the same thread may nest them (a repair calls Close).
#ifndef CAPMUX_SUPPORT_SEQUENCE_CHECKER_H_
#define CAPMUX_SUPPORT_SEQUENCE_CHECKER_H_

#include <atomic>
#include <cassert>
#include <thread>

namespace capmux {

class SequenceChecker {
 public:
  // The calling thread owns the state from now on.
  void Bind() {
#ifndef NDEBUG
    owner_.store(std::this_thread::get_id());
#endif
  }
  // Nobody owns it: the next thread to check it does.
  void Detach() {
#ifndef NDEBUG
    owner_.store(std::thread::id());
#endif
  }
  bool CalledOnValidSequence() {
#ifndef NDEBUG
    std::thread::id expected;
    const std::thread::id self = std::this_thread::get_id();
    return owner_.compare_exchange_strong(expected, self) || expected == self;
#else
    return true;
#endif
  }

 private:
#ifndef NDEBUG
  std::atomic<std::thread::id> owner_{};
#endif
};

class ExclusiveCalls {
 public:
  class Scope {
   public:
    explicit Scope(ExclusiveCalls& calls) : calls_(calls) {
#ifndef NDEBUG
      std::thread::id expected;
      const std::thread::id self = std::this_thread::get_id();
      const bool entered = calls_.owner_.compare_exchange_strong(expected, self) || expected == self;
      assert(entered && "two threads in operations a host must call one at a time");
      if (entered) ++calls_.depth_;
#endif
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() {
#ifndef NDEBUG
      if (calls_.owner_.load() == std::this_thread::get_id() && --calls_.depth_ == 0) {
        calls_.owner_.store(std::thread::id());
      }
#endif
    }

   private:
    [[maybe_unused]] ExclusiveCalls& calls_;
  };

 private:
#ifndef NDEBUG
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // the owner's nesting
#endif
};

}  // namespace capmux

#define CAPMUX_DCHECK_CALLED_ON_VALID_SEQUENCE(checker) assert((checker).CalledOnValidSequence())

#endif  // CAPMUX_SUPPORT_SEQUENCE_CHECKER_H_
