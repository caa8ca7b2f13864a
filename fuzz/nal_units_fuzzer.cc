// libFuzzer target: ConvertNalUnits on arbitrary bytes. The output must fit
// its buffer and be the packet itself (neither form) or its units, each
// behind its length without the zero bytes that end it, none empty.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mp4/nal_units.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> buffer;
  const size_t written = capmux::ConvertNalUnits(buffer, data, size);
  if (written > buffer.size()) std::abort();
  const capmux::NalForm form = capmux::DetectNalForm(data, size);
  if (form == capmux::NalForm::kUnknown) {
    if (size > 4 && (written != size || std::memcmp(buffer.data(), data, size) != 0)) std::abort();
    return 0;
  }
  // The stored form walks back into exactly the units found.
  size_t at = 0;
  auto unit = [&](const uint8_t* payload, size_t length) {
    if (length == 0 || payload[length - 1] == 0 || at + 4 + length > written) std::abort();
    if (capmux::ReadNalLength(buffer.data() + at) != length ||
        std::memcmp(buffer.data() + at + 4, payload, length) != 0) {
      std::abort();
    }
    at += 4 + length;
  };
  if (form == capmux::NalForm::kAnnexB) {
    capmux::ForEachAnnexBUnit(data, size, unit);
  } else {
    capmux::ForEachLengthPrefixedUnit(data, size, unit);
  }
  if (at != written) std::abort();
  return 0;
}
