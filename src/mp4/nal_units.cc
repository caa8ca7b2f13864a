#include "mp4/nal_units.h"

#include <cassert>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace capmux {

const uint8_t* FindStartCode(const uint8_t* from, const uint8_t* end) {
  const uint8_t* p = from;
#if defined(__SSE2__)
  // Sixteen places at a time: a code starts where a byte and the next are
  // zero and the one after is 01. Slice data holds a 01 every few hundred
  // bytes, so looking for the 01s alone stops far more often than this.
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  constexpr ptrdiff_t kLanes = 16;
  while (end - p >= kLanes + 2) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i third = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
    const __m128i zeros = _mm_and_si128(_mm_cmpeq_epi8(first, zero), _mm_cmpeq_epi8(second, zero));
    const int starts = _mm_movemask_epi8(_mm_and_si128(zeros, _mm_cmpeq_epi8(third, one)));
    if (starts != 0) return p + __builtin_ctz(static_cast<unsigned>(starts));
    p += kLanes;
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
