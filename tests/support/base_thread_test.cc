// BaseThread and CSingleLock.
#include "support/base_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "platform/critical_section.h"
#include "support/single_lock.h"

namespace capmux {
namespace {

using Clock = std::chrono::steady_clock;

// A worker that polls its stop request every 30 ms, as the module's workers do.
class PollingWorker : public BaseThread {
 public:
  ~PollingWorker() override { Stop(); }
  std::atomic<int> turns{0};

 protected:
  void Run() override {
    while (!StopRequested()) {
      ++turns;
      wake_.WaitFor(std::chrono::milliseconds(30));
    }
  }

 private:
  platform::Event wake_{platform::Event::ResetMode::kAuto, false};
};

// A worker whose body returns at once.
class ShortWorker : public BaseThread {
 public:
  ~ShortWorker() override { Stop(); }
  std::atomic<int> runs{0};

 protected:
  void Run() override { ++runs; }
};

TEST(BaseThreadTest, StartStopAndRestart) {
  PollingWorker worker;
  EXPECT_EQ(worker.state(), BaseThread::kNeverStarted);
  ASSERT_TRUE(worker.Start());
  EXPECT_EQ(worker.state(), BaseThread::kRunning);
  EXPECT_FALSE(worker.Start()) << "a running worker is not started twice";
  worker.Stop();
  EXPECT_EQ(worker.state(), BaseThread::kFinished);
  ASSERT_TRUE(worker.Start()) << "a finished worker may run again";
  worker.Stop();
  EXPECT_EQ(worker.state(), BaseThread::kFinished);
}

TEST(BaseThreadTest, StopIsNoticedWithinOneWaitInterval) {
  PollingWorker worker;
  ASSERT_TRUE(worker.Start());
  while (worker.turns.load() < 2) std::this_thread::yield();
  const auto begin = Clock::now();
  worker.Stop();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
  ::testing::Test::RecordProperty("stop_latency_ms", static_cast<int>(waited.count()));
  // The bound catches a worker that waits for work instead of its stop
  // request; the 30 ms figure itself is the worker's wait interval.
  EXPECT_LT(waited.count(), 1000);
}

TEST(BaseThreadTest, NeverStartedWorkerIsNotWaitedFor) {
  auto worker = std::make_unique<PollingWorker>();
  worker->Stop();
  worker.reset();  // must not block
}

TEST(BaseThreadTest, AFinishedWorkerIsJoinedByItsDestructor) {
  auto worker = std::make_unique<ShortWorker>();
  ASSERT_TRUE(worker->Start());
  while (worker->state() != BaseThread::kFinished) std::this_thread::yield();
  worker->Stop();  // returns without waiting
  EXPECT_EQ(worker->runs.load(), 1);
  worker.reset();
}

TEST(BaseThreadTest, BaseRunWaitsForTheStopRequest) {
  BaseThread worker;
  ASSERT_TRUE(worker.Start());
  worker.Stop();
  EXPECT_EQ(worker.state(), BaseThread::kFinished);
}

TEST(SingleLockTest, LeavesTheSectionWhenAnErrorEndsItsScope) {
  platform::CriticalSection section;
  try {
    CSingleLock lock(&section);
    throw std::runtime_error("allocation failed");
  } catch (const std::runtime_error&) {
  }
  // Another thread can enter: the section was left.
  std::atomic<bool> entered{false};
  std::thread other([&] {
    CSingleLock lock(&section);
    entered = true;
  });
  other.join();
  EXPECT_TRUE(entered.load());
}

TEST(SingleLockTest, TheOwnerMayEnterAgain) {
  platform::CriticalSection section;
  CSingleLock outer(&section);
  CSingleLock inner(&section);  // recursive: no deadlock
  SUCCEED();
}

}  // namespace
}  // namespace capmux
