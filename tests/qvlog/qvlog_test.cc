// The logging library: formatting, the callback, and concurrent callers.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "test_log_capture.h"

namespace capmux::testing {
namespace {

// Each QV_Log call becomes one captured line, so the four calls below must give exactly four
// lines, in call order, with %ls, %d and %p expanded.
TEST(QvLogTest, FormatsWideMessagesVerbatim) {
  LogCapture log;
  int value = 0;
  QV_Log(L"[CMP4CaptureMuxer::Close]Begin");
  QV_Log(L"Error: [CMP4CaptureMuxer::Open] open Failed File:%ls", L"/tmp/\u00e9.mp4");
  QV_Log(L"[CMP4CaptureMuxer::FixOutputFile] Get stream count:%d", 2);
  // The address differs from run to run, so only its form is checked below.
  QV_Log(L"%p", static_cast<void*>(&value));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], L"[CMP4CaptureMuxer::Close]Begin");
  EXPECT_EQ(lines[1], L"Error: [CMP4CaptureMuxer::Open] open Failed File:/tmp/\u00e9.mp4");
  EXPECT_EQ(lines[2], L"[CMP4CaptureMuxer::FixOutputFile] Get stream count:2");
  // A pointer in the C runtime's own form: "0x..." on Linux, 16 hex digits
  // without a prefix from Windows' msvcrt.
#if defined(_WIN32)
  EXPECT_EQ(lines[3].size(), 16u) << std::string(lines[3].begin(), lines[3].end());
#else
  // Only the prefix is fixed; the digits depend on where value lies.
  EXPECT_EQ(lines[3].substr(0, 2), L"0x");
#endif
}

TEST(QvLogTest, LongMessagesAreNotCut) {
  LogCapture log;
  // 5000 characters, far more than a small fixed buffer holds; the expected line is "File:"
  // followed by all of them.
  const std::wstring path(5000, L'p');
  QV_Log(L"File:%ls", path.c_str());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], L"File:" + path);
}

TEST(QvLogTest, NullFormatIsIgnored) {
  LogCapture log;
  // A null format gives no line at all, not an empty one.
  QV_Log(nullptr);
  EXPECT_TRUE(log.lines().empty());
}

TEST(QvLogTest, ConcurrentCallersLoseNothing) {
  LogCapture log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, so each thread logs its own number; four threads times 500 lines
    // make the 2000 expected below.
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) QV_Log(L"thread %d line %d", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  // A line lost or merged under contention would leave fewer than 2000.
  EXPECT_EQ(log.lines().size(), 2000u);
}

// No LogCapture here, so the call reaches the default sink, whose output is searched as narrow
// text ending in a newline.
TEST(QvLogTest, DefaultSinkWritesToStandardError) {
  ::testing::internal::CaptureStderr();
  QV_Log(L"[Test]stderr line %d", 7);
  const std::string output = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(output.find("[Test]stderr line 7\n"), std::string::npos) << output;
}

}  // namespace
}  // namespace capmux::testing
