// Telling a live host from one ahead of real time by its time stamps.
#include "support/hand_over_pace.h"

#include <gtest/gtest.h>

#include <vector>

namespace capmux {
namespace {

constexpr int64_t kSecond = 10'000'000;  // host units
constexpr int64_t kNoTime = INT64_MIN;

TEST(HandOverPaceTest, OnlyMediaWellAheadOfTheClockIsAheadOfRealTime) {
  struct Case {
    const char* name;
    std::vector<int64_t> times;  // handed over at once
    bool ahead;
  };
  const Case cases[] = {
      {"nothing yet", {}, false},
      {"one packet", {5 * kSecond}, false},
      {"an encoder's delay within the slack", {0, kSecond}, false},
      {"a remux: a minute in an instant", {0, 30 * kSecond, 60 * kSecond}, true},
      {"from any origin, negative too", {-100 * kSecond, -40 * kSecond}, true},
      {"out of order", {60 * kSecond, 0, 30 * kSecond}, false},
      {"no time stamps", {kNoTime, kNoTime}, false},
      {"no time stamp first", {kNoTime, 0, 60 * kSecond}, true},
      {"a span that does not fit", {INT64_MIN + 1, INT64_MAX}, false},
      {"over a century", {0, int64_t{200} * 365 * 24 * 3600 * kSecond}, false},
  };
  for (const Case& c : cases) {
    HandOverPace pace;
    for (const int64_t time : c.times) pace.Note(time);
    EXPECT_EQ(pace.AheadOfRealTime(), c.ahead) << c.name;
  }
}

}  // namespace
}  // namespace capmux
