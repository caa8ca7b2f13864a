#include "codecs/nal_units.h"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace capmux {

const uint8_t* FindStartCode(const uint8_t* from, const uint8_t* end) {
  const uint8_t* p = from;
#if defined(__SSE2__)
  // 32 bytes a step, looking for two zero bytes in a row: slice data never
  // holds them but before an emulation-prevention 03 or a start code, so a
  // step rarely finds one to check. (Looking for each 01 and then at the two
  // bytes before stops every few hundred bytes of slice data.) A pair that
  // starts at the step's last byte is checked by the next step, which
  // begins there.
  constexpr ptrdiff_t kStep = 31;
  const __m128i zero = _mm_setzero_si128();
  while (end - p >= 32 + 2) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const uint32_t zeros = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(low, zero))) |
                           static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(high, zero))) << 16;
    for (uint32_t pairs = zeros & zeros >> 1; pairs != 0; pairs &= pairs - 1) {
      const int at = __builtin_ctz(pairs);
      if (p[at + 2] == 1) return p + at;
    }
    p += kStep;
  }
#endif
  for (; end - p >= 3; ++p) {
    if (p[2] > 1) {
      p += 2;  // with the loop's step, past the two places this byte rules out
    } else if (p[0] == 0 && p[1] == 0 && p[2] == 1) {
      return p;
    }
  }
  return end;
}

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
