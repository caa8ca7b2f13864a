// Two's-complement arithmetic on 64-bit time stamps. Host time stamps are
// not trusted to be sane; differences of wild values wrap instead of being
// undefined behaviour.
#ifndef CAPMUX_SUPPORT_WRAPPING_MATH_H_
#define CAPMUX_SUPPORT_WRAPPING_MATH_H_

#include <cstdint>

namespace capmux {

constexpr int64_t WrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

constexpr int64_t WrappingSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}  // namespace capmux

#endif  // CAPMUX_SUPPORT_WRAPPING_MATH_H_
