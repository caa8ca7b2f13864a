// One encoded packet as a capture host hands it over.
#ifndef CAPMUX_TOOLS_SYNTH_PACKET_H_
#define CAPMUX_TOOLS_SYNTH_PACKET_H_

#include <cstdint>
#include <vector>

namespace capmux::synth {

// Host time stamps count 100 ns.
constexpr int64_t kTicksPerSecond = 10'000'000;

struct Packet {
  std::vector<uint8_t> data;
  int64_t pts = 0;       // 100-ns units
  int64_t dts = 0;       // 100-ns units
  int64_t duration = 0;  // 100-ns units
  bool key = false;
};

}  // namespace capmux::synth

#endif  // CAPMUX_TOOLS_SYNTH_PACKET_H_
