// The repair fuzzer's input: a cut-off output file and its recovery dump in
// one buffer. Layout: the output's length as 4 little-endian bytes, the
// output, then the dump.
#ifndef CAPMUX_FUZZ_REPAIR_INPUT_H_
#define CAPMUX_FUZZ_REPAIR_INPUT_H_

#include <cstdint>
#include <cstring>
#include <vector>

namespace capmux::fuzz {

struct RepairInput {
  std::vector<uint8_t> output;
  std::vector<uint8_t> dump;
};

inline RepairInput SplitRepairInput(const uint8_t* data, size_t size) {
  RepairInput input;
  uint32_t outputSize = 0;
  if (size >= 4) std::memcpy(&outputSize, data, 4);
  const size_t rest = size >= 4 ? size - 4 : 0;
  const size_t take = outputSize < rest ? outputSize : rest;
  input.output.assign(data + 4, data + 4 + take);
  input.dump.assign(data + 4 + take, data + 4 + rest);
  return input;
}

inline std::vector<uint8_t> JoinRepairInput(const std::vector<uint8_t>& output, const std::vector<uint8_t>& dump) {
  std::vector<uint8_t> joined(4);
  const auto outputSize = static_cast<uint32_t>(output.size());
  std::memcpy(joined.data(), &outputSize, 4);
  joined.insert(joined.end(), output.begin(), output.end());
  joined.insert(joined.end(), dump.begin(), dump.end());
  return joined;
}

}  // namespace capmux::fuzz

#endif  // CAPMUX_FUZZ_REPAIR_INPUT_H_
