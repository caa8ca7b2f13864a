/*
 * Tests that ParseDateTime turns date-time text into seconds since 1970 and falls back to the
 * all-zero time on text it cannot read, and that CurrentCreationTime is the present time shifted
 * by kMp4EpochOffset.
 */
#include "mp4/creation_time.h"

#include <gtest/gtest.h>

#include <ctime>

extern "C" {
#include <libavutil/parseutils.h>
}

namespace capmux {
namespace {

TEST(ParseDateTimeTest, Forms) {
  struct tm zero {};
  // Unreadable text yields this value rather than an error.
  const int64_t allZero = av_timegm(&zero);
  struct Case {
    const char* text;
    int64_t seconds;
  };
  const Case cases[] = {
      {"2026 - 12 - 4 20:48:11", 1796417291},
      {"2026 - 12 - 04T20:48:11", 1796417291},
      {"2026-12-4 20:48:11", 1796417291},  // a blank matches no white space too
      {"1970 - 1 - 1 0:0:0", 0},
      {"2000 - 2 - 29 12:00:00", 951825600},
      {"no number", allZero},
      {"", allZero},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDateTime(c.text), c.seconds) << c.text;
}

TEST(ParseDateTimeTest, CreationTimeIsNowSince1904) {
  // The call is bracketed by two clock reads, so a second that ticks during it still passes.
  const auto before = static_cast<uint64_t>(time(nullptr)) + kMp4EpochOffset;
  const uint64_t created = CurrentCreationTime();
  const auto after = static_cast<uint64_t>(time(nullptr)) + kMp4EpochOffset;
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
}

}  // namespace
}  // namespace capmux
