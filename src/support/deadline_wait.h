// A bounded wait of a host's thread: short waits, each followed by a look,
// until what it waits for is there or its time is up. The host must never
// hang on a consumer that stopped.
#ifndef CAPMUX_SUPPORT_DEADLINE_WAIT_H_
#define CAPMUX_SUPPORT_DEADLINE_WAIT_H_

#include <chrono>

namespace capmux {

// Calls waitAWhile (one short wait and whatever it takes to learn more)
// until done() holds or budget has passed; returns done().
template <typename Done, typename WaitAWhile>
bool WaitUntilDoneOrDeadline(std::chrono::steady_clock::duration budget, Done&& done, WaitAWhile&& waitAWhile) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    waitAWhile();
  }
  return true;
}

}  // namespace capmux

#endif  // CAPMUX_SUPPORT_DEADLINE_WAIT_H_
