// Telling a live host from one ahead of real time by the rate of its time
// stamps: a jump, a pause or streams on offset clocks never make a live
// host count as ahead.
#include "support/hand_over_pace.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace capmux {
namespace {

constexpr int64_t kSecond = 10'000'000;  // host units
constexpr int64_t kFrame = kSecond / 25;
constexpr int64_t kNoTime = INT64_MIN;

using Stamps = std::vector<std::pair<int, int64_t>>;  // (stream, time), handed over at once

// Frames of stream from `from` for `span`, kFrame apart.
Stamps Frames(int stream, int64_t from, int64_t span) {
  Stamps stamps;
  for (int64_t t = from; t < from + span; t += kFrame) stamps.emplace_back(stream, t);
  return stamps;
}

Stamps Join(std::initializer_list<Stamps> parts) {
  Stamps all;
  for (const Stamps& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Two streams' frames interleaved, the second's clock `offset` ahead.
Stamps Interleaved(int64_t span, int64_t offset) {
  Stamps stamps;
  for (int64_t t = 0; t < span; t += kFrame) {
    stamps.emplace_back(0, t);
    stamps.emplace_back(1, t + offset);
  }
  return stamps;
}

TEST(HandOverPaceTest, OnlyMediaHandedOverFasterThanTheClockIsAheadOfRealTime) {
  struct Case {
    const char* name;
    Stamps stamps;
    bool ahead;
  };
  const Case cases[] = {
      {"nothing yet", {}, false},
      {"one packet", {{0, 5 * kSecond}}, false},
      {"an encoder's delay within the slack", Frames(0, 0, kSecond), false},
      {"a remux: a minute in an instant", Frames(0, 0, 60 * kSecond), true},
      {"from any origin, negative too", Frames(0, -100 * kSecond, 60 * kSecond), true},
      {"a remux's streams together", Interleaved(60 * kSecond, 0), true},
      {"no time stamps", {{0, kNoTime}, {0, kNoTime}}, false},
      {"no time stamp first", Join({{{0, kNoTime}}, Frames(0, 0, 60 * kSecond)}), true},
      {"a clock stepped 3 s forward", Join({Frames(0, 0, kSecond), Frames(0, 4 * kSecond, kSecond / 2)}), false},
      {"a pause of a minute", Join({Frames(0, 0, kSecond / 2), Frames(0, 60 * kSecond, kSecond)}), false},
      {"two streams on clocks 3 s apart", Interleaved(kSecond, 3 * kSecond), false},
      {"a clock stepped back", Join({Frames(0, 60 * kSecond, kSecond), Frames(0, 0, kSecond / 2)}), false},
      {"a step that wraps", {{0, INT64_MIN + 1}, {0, INT64_MAX}}, false},
      {"steps of a second each, 3 s in an instant", {{0, 0}, {0, kSecond}, {0, 2 * kSecond}, {0, 3 * kSecond}}, true},
  };
  for (const Case& c : cases) {
    HandOverPace pace;
    for (const auto& [stream, time] : c.stamps) pace.Note(stream, time);
    EXPECT_EQ(pace.AheadOfRealTime(), c.ahead) << c.name;
  }
}

}  // namespace
}  // namespace capmux
