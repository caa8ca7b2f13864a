// The repair fuzzer's input: a cut-off output file, its recovery dump and its
// event side file in one buffer. Layout: the output's and the dump's lengths
// as 4 little-endian bytes each, the output, the dump, then the side file.
#ifndef CAPMUX_FUZZ_REPAIR_INPUT_H_
#define CAPMUX_FUZZ_REPAIR_INPUT_H_

#include <cstdint>
#include <cstring>
#include <vector>

namespace capmux::fuzz {

struct RepairInput {
  std::vector<uint8_t> output;
  std::vector<uint8_t> dump;
  std::vector<uint8_t> side;
};

inline RepairInput SplitRepairInput(const uint8_t* data, size_t size) {
  RepairInput input;
  uint32_t lengths[2] = {0, 0};
  if (size < sizeof lengths) return input;
  std::memcpy(lengths, data, sizeof lengths);
  const uint8_t* at = data + sizeof lengths;
  size_t left = size - sizeof lengths;
  for (auto [part, length] : {std::pair{&input.output, lengths[0]}, std::pair{&input.dump, lengths[1]}}) {
    const size_t take = length < left ? length : left;
    part->assign(at, at + take);
    at += take;
    left -= take;
  }
  input.side.assign(at, at + left);
  return input;
}

inline std::vector<uint8_t> JoinRepairInput(const RepairInput& input) {
  const uint32_t lengths[2] = {static_cast<uint32_t>(input.output.size()), static_cast<uint32_t>(input.dump.size())};
  std::vector<uint8_t> joined(sizeof lengths);
  std::memcpy(joined.data(), lengths, sizeof lengths);
  for (const auto* part : {&input.output, &input.dump, &input.side}) joined.insert(joined.end(), part->begin(), part->end());
  return joined;
}

}  // namespace capmux::fuzz

#endif  // CAPMUX_FUZZ_REPAIR_INPUT_H_
