// MuxerLink: a stream writer's way to its muxer, which the muxer can cut.
//
// The host holds its stream interfaces as long as it likes (COM's rule) and
// may call WritePacket on one thread while another releases the muxer. So a
// writer reaches its muxer only through the link: a call either finds the
// muxer and is counted until it returns, or finds the link cut and does
// nothing. Cut waits for the calls under way, so that once it returns no
// thread is inside the muxer on a writer's behalf, and none will be.
//
// Threads: With from any thread, Cut from the muxer's owner (its
// destructor, or Close).
#ifndef CAPMUX_SUPPORT_MUXER_LINK_H_
#define CAPMUX_SUPPORT_MUXER_LINK_H_

#include <atomic>
#include <chrono>
#include <thread>

namespace capmux {

template <typename Muxer>
class MuxerLink {
 public:
  explicit MuxerLink(Muxer* muxer) : muxer_(muxer) {}
  MuxerLink(const MuxerLink&) = delete;
  MuxerLink& operator=(const MuxerLink&) = delete;

  // Calls use(muxer) unless the link is cut; whether it did.
  template <typename Use>
  bool With(Use&& use) {
    // Counted before the muxer is read: a Cut that clears it after this
    // sees the count (both sequentially consistent).
    users_.fetch_add(1);
    Muxer* muxer = muxer_.load();
    if (muxer != nullptr) use(muxer);
    users_.fetch_sub(1);
    return muxer != nullptr;
  }

  // From now on calls do nothing; returns once the calls under way did.
  void Cut() {
    muxer_.store(nullptr);
    while (users_.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }

 private:
  std::atomic<Muxer*> muxer_;
  std::atomic<int> users_{0};
};

}  // namespace capmux

#endif  // CAPMUX_SUPPORT_MUXER_LINK_H_
