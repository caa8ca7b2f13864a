// libFuzzer target: ConvertNalUnits on arbitrary bytes, in H.264's syntax
// and in HEVC's. The output must fit its buffer and be the packet itself
// (neither form) or its units, each behind its length without the zero
// bytes that end it, none empty. A repair must take that output for a
// stored sample exactly when every unit begins with a valid header.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codecs/nal_units.h"
#include "codecs/stored_sample_check.h"

namespace {

void Check(const uint8_t* data, size_t size, capmux::NalSyntax syntax) {
  std::vector<uint8_t> buffer;
  const size_t written = capmux::ConvertNalUnits(buffer, data, size, syntax);
  if (written > buffer.size()) std::abort();
  const capmux::NalForm form = capmux::DetectNalForm(data, size, syntax);
  if (form == capmux::NalForm::kUnknown) {
    if (size > 4 && (written != size || std::memcmp(buffer.data(), data, size) != 0)) std::abort();
    return;
  }
  // The stored form walks back into exactly the units found.
  size_t at = 0;
  bool headersValid = true;
  auto unit = [&](const uint8_t* payload, size_t length) {
    if (length == 0 || payload[length - 1] == 0 || at + 4 + length > written) std::abort();
    if (capmux::ReadNalLength(buffer.data() + at) != length ||
        std::memcmp(buffer.data() + at + 4, payload, length) != 0) {
      std::abort();
    }
    headersValid = headersValid && capmux::IsValidNalHeader(syntax, payload, length);
    at += 4 + length;
  };
  if (form == capmux::NalForm::kAnnexB) {
    capmux::ForEachAnnexBUnit(data, size, unit);
  } else {
    capmux::ForEachLengthPrefixedUnit(data, size, unit);
  }
  if (at != written) std::abort();
  const auto check =
      syntax == capmux::NalSyntax::kHevc ? capmux::StoredSampleKind::kHevc : capmux::StoredSampleKind::kH264;
  if (capmux::CouldBeStoredSample(check, buffer.data(), written) != headersValid) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Check(data, size, capmux::NalSyntax::kH264);
  Check(data, size, capmux::NalSyntax::kHevc);
  return 0;
}
