#include "mp4/nal_units.h"

#include <cassert>

namespace capmux {

NalForm DetectNalForm(const uint8_t* data, size_t size, NalSyntax syntax) {
  // Walk the 4-byte lengths. Zero-length units are allowed after the first;
  // every other unit must start with a NAL header.
  size_t at = 0;
  bool first = true;
  while (size - at >= kNalLengthSize) {
    const uint32_t length = ReadNalLength(data + at);
    at += kNalLengthSize;
    if (length > size - at) break;
    if (length == 0 ? first : !IsValidNalHeader(syntax, data + at, length)) break;
    at += length;
    first = false;
    if (at == size) return NalForm::kLengthPrefixed;
  }
  return FindStartCode(data, data + size) < data + size ? NalForm::kAnnexB : NalForm::kUnknown;
}

size_t ConvertNalUnits(std::vector<uint8_t>& buffer, const uint8_t* data, size_t size, NalSyntax syntax) {
  // An Annex B unit takes at least 4 input bytes (start code and header) and
  // gains at most 1 (the length is one byte longer than a 3-byte start
  // code), so four times the input always fits.
  if (buffer.size() < size) buffer.assign(size * 4, 0);
  uint8_t* out = buffer.data();
  const size_t written = ForEachSampleChunk(data, size, [&out](const uint8_t* bytes, size_t length) {
    std::memcpy(out, bytes, length);
    out += length;
  }, syntax);
  assert(written <= buffer.size());
  return written;
}

}  // namespace capmux
