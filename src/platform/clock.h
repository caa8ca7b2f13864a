// Wall-clock time broken down in UTC.
#ifndef CAPMUX_PLATFORM_CLOCK_H_
#define CAPMUX_PLATFORM_CLOCK_H_

#include <optional>

namespace capmux::platform {

struct UtcDateTime {
  int year;    // e.g. 2026
  int month;   // 1 to 12
  int day;     // 1 to 31
  int hour;
  int minute;
  int second;
};

// The current time, or nothing when the clock cannot be read or broken down.
std::optional<UtcDateTime> CurrentUtcDateTime();

}  // namespace capmux::platform

#endif  // CAPMUX_PLATFORM_CLOCK_H_
