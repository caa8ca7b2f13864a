// H.264 arrives from the host in Annex B form (start codes); MP4 stores each
// NAL unit behind a 4-byte big-endian length.
#ifndef CAPMUX_MP4MUX_NAL_UNITS_H_
#define CAPMUX_MP4MUX_NAL_UNITS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace capmux {

// Length of the start code at p (00 00 01 or 00 00 00 01), or 0. At least 4
// bytes must be readable at p.
inline size_t StartCodeAt(const uint8_t* p) {
  if (p[0] != 0 || p[1] != 0) return 0;
  if (p[2] == 1) return 3;
  if (p[2] == 0 && p[3] == 1) return 4;
  return 0;
}

// Calls unit(payload, length) for every NAL unit of the size bytes at data,
// which must be more than 4 and begin with a start code, and returns the
// bytes of the length-prefixed form (4 + length per unit). A start code that
// begins in the last 5 bytes is not recognised and stays part of the last
// unit; emulation-prevention bytes are left alone.
template <typename Unit>
size_t ForEachNalUnit(const uint8_t* data, size_t size, Unit&& unit) {
  // A start code needs this many bytes from its first byte on to be seen.
  constexpr size_t kMinTail = 6;
  const uint8_t* const end = data + size;
  const uint8_t* unitStart = data;
  size_t prefix = StartCodeAt(data);
  size_t total = 0;
  const uint8_t* q = data + 4;
  while (static_cast<size_t>(end - q) >= kMinTail) {
    // A start code opens with two zero bytes; skip straight to the next zero.
    if (*q != 0) {
      const void* zero = std::memchr(q, 0, static_cast<size_t>(end - q) - (kMinTail - 1));
      if (zero == nullptr) break;
      q = static_cast<const uint8_t*>(zero);
      continue;
    }
    const size_t found = StartCodeAt(q);
    if (found == 0) {
      ++q;
      continue;
    }
    const uint8_t* payload = unitStart + prefix;
    unit(payload, static_cast<size_t>(q - payload));
    total += 4 + static_cast<size_t>(q - payload);
    unitStart = q;
    prefix = found;
    q = unitStart + prefix + 1;
  }
  const uint8_t* payload = unitStart + prefix;
  if (payload < end) {
    unit(payload, static_cast<size_t>(end - payload));
    total += 4 + static_cast<size_t>(end - payload);
  }
  return total;
}

// Converts the size bytes at data into length-prefixed NAL units in buffer
// and returns the number of bytes produced there. The buffer only grows, to
// four times the largest packet seen, so steady-state conversion does not
// allocate.
//
// - Packets of 4 bytes or less give 0 (they cannot hold a NAL unit).
// - Data that does not begin with a start code is taken to be
//   length-prefixed already and copied unchanged.
size_t ConvertNalUnits(std::vector<uint8_t>& buffer, const uint8_t* data, size_t size);

}  // namespace capmux

#endif  // CAPMUX_MP4MUX_NAL_UNITS_H_
