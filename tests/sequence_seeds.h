// The seeds a test of random call sequences runs: each sequence is drawn from
// its own, so that a failing one can be run again alone.
#ifndef CAPMUX_TESTS_SEQUENCE_SEEDS_H_
#define CAPMUX_TESTS_SEQUENCE_SEEDS_H_

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace capmux::testing {

// The one seed the variable `oneSeed` names, or else as many seeds from
// `first` on as the variable `count` says (`usual` without it).
inline std::vector<uint32_t> SequenceSeeds(const char* oneSeed, const char* count, uint32_t first, int usual) {
  std::vector<uint32_t> seeds;
  if (const char* one = std::getenv(oneSeed)) {
    seeds.push_back(static_cast<uint32_t>(std::strtoul(one, nullptr, 10)));
    return seeds;
  }
  const char* given = std::getenv(count);
  const int sequences = given != nullptr ? std::atoi(given) : usual;
  for (int i = 0; i < sequences; ++i) seeds.push_back(first + static_cast<uint32_t>(i));
  return seeds;
}

}  // namespace capmux::testing

#endif  // CAPMUX_TESTS_SEQUENCE_SEEDS_H_
