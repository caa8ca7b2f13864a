// The debug checks of the threading rules: a worker's state belongs to the
// thread that bound it; control calls nest on one thread.
#include "support/sequence_checker.h"

#include <gtest/gtest.h>

#include <thread>

namespace capmux {
namespace {

#ifndef NDEBUG
TEST(SequenceCheckerTest, TheBoundThreadOwnsTheState) {
  SequenceChecker checker;
  checker.Bind();
  EXPECT_TRUE(checker.CalledOnValidSequence());
  bool elsewhere = true;
  std::thread([&] { elsewhere = checker.CalledOnValidSequence(); }).join();
  EXPECT_FALSE(elsewhere);
  // Detached (the worker ended), the next thread to look takes it over.
  checker.Detach();
  std::thread([&] { elsewhere = checker.CalledOnValidSequence(); }).join();
  EXPECT_TRUE(elsewhere);
}

TEST(SequenceCheckerTest, ControlCallsNestOnOneThreadAndPassToAnother) {
  ExclusiveCalls calls;
  {
    ExclusiveCalls::Scope outer(calls);
    ExclusiveCalls::Scope inner(calls);  // a repair calls Close
  }
  std::thread([&] { ExclusiveCalls::Scope later(calls); }).join();
}
#endif

}  // namespace
}  // namespace capmux
