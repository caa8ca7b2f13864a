/*
 * Reads the system clock and breaks it down in UTC with gmtime_r.
 */
#include <ctime>

#include "platform/clock.h"

namespace capmux::platform {

std::optional<UtcDateTime> CurrentUtcDateTime() {
  const time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1)) return std::nullopt;
  struct tm broken {};
  if (gmtime_r(&now, &broken) == nullptr) return std::nullopt;
  // tm_year counts from 1900 and tm_mon from 0, so the offsets bring month into 1 to 12.
  return UtcDateTime{broken.tm_year + 1900, broken.tm_mon + 1, broken.tm_mday,
                     broken.tm_hour,        broken.tm_min,     broken.tm_sec};
}

}  // namespace capmux::platform
