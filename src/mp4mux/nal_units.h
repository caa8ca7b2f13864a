// H.264 arrives from the host in Annex B form (start codes); MP4 stores each
// NAL unit behind a 4-byte big-endian length. ConvertNalUnits rewrites one
// packet into the second form.
#ifndef CAPMUX_MP4MUX_NAL_UNITS_H_
#define CAPMUX_MP4MUX_NAL_UNITS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace capmux {

// Converts the size bytes at data into length-prefixed NAL units in buffer
// and returns the number of bytes produced there. The buffer only grows, to
// four times the largest packet seen, so steady-state conversion does not
// allocate.
//
// - Packets of 4 bytes or less give 0 (they cannot hold a NAL unit).
// - Data that does not begin with a start code (00 00 00 01 or 00 00 01) is
//   taken to be length-prefixed already and copied unchanged.
// - A start code that begins in the last 5 bytes is not recognised and stays
//   part of the last unit. Emulation-prevention bytes are left alone.
size_t ConvertNalUnits(std::vector<uint8_t>& buffer, const uint8_t* data, size_t size);

}  // namespace capmux

#endif  // CAPMUX_MP4MUX_NAL_UNITS_H_
