// libFuzzer target: ConvertNalUnits on arbitrary bytes. The output must fit
// its buffer, and converting it must agree with the unit-by-unit walk.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mp4mux/nal_units.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> buffer;
  const size_t written = capmux::ConvertNalUnits(buffer, data, size);
  if (written > buffer.size()) std::abort();
  if (size > 4 && capmux::StartCodeAt(data) != 0) {
    // The length-prefixed form walks back into exactly the units found.
    size_t at = 0;
    capmux::ForEachNalUnit(data, size, [&](const uint8_t* payload, size_t length) {
      const size_t stored = size_t{buffer[at]} << 24 | size_t{buffer[at + 1]} << 16 | size_t{buffer[at + 2]} << 8 |
                            buffer[at + 3];
      if (stored != length || std::memcmp(buffer.data() + at + 4, payload, length) != 0) std::abort();
      at += 4 + length;
    });
    if (at != written) std::abort();
  } else if (size > 4 && (written != size || std::memcmp(buffer.data(), data, size) != 0)) {
    std::abort();
  }
  return 0;
}
