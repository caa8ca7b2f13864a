/*
 * Breaks the current 64-bit time into UTC fields, turning the year counted from 1900 and the month
 * counted from 0 into calendar numbers. Either call failing yields nothing.
 */
#include <time.h>

#include "platform/clock.h"

namespace capmux::platform {

std::optional<UtcDateTime> CurrentUtcDateTime() {
  const __time64_t now = _time64(nullptr);
  if (now == static_cast<__time64_t>(-1)) return std::nullopt;
  struct tm broken {};
  if (_gmtime64_s(&broken, &now) != 0) return std::nullopt;
  return UtcDateTime{broken.tm_year + 1900, broken.tm_mon + 1, broken.tm_mday,
                     broken.tm_hour,        broken.tm_min,     broken.tm_sec};
}

}  // namespace capmux::platform
