#include "mp4/creation_time.h"

#include <cstdio>
#include <ctime>

extern "C" {
#include <libavutil/parseutils.h>
}

#include "platform/clock.h"

namespace capmux {

int64_t ParseDateTime(const char* text) {
  if (text == nullptr) text = "";
  struct tm spaced {};
  struct tm withT {};
  const bool spacedParsed = av_small_strptime(text, "%Y - %m - %d %H:%M:%S", &spaced) != nullptr;
  const bool withTParsed = av_small_strptime(text, "%Y - %m - %dT%H:%M:%S", &withT) != nullptr;
  return av_timegm(withTParsed && !spacedParsed ? &withT : &spaced);
}

uint64_t CurrentCreationTime() {
  const auto now = platform::CurrentUtcDateTime();
  if (!now) return kMp4EpochOffset;
  // The time goes through text and back, so it is the same whole second that
  // a log line of it would show.
  char text[1024];
  snprintf(text, sizeof text, "%d - %d - %d %d:%d:%d", now->year, now->month, now->day, now->hour,
           now->minute, now->second);
  return static_cast<uint64_t>(ParseDateTime(text)) + kMp4EpochOffset;
}

}  // namespace capmux
