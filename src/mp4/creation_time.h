// Creation times of the movie and track headers: seconds since 1904-01-01
// 00:00 UTC.
#ifndef CAPMUX_MP4_CREATION_TIME_H_
#define CAPMUX_MP4_CREATION_TIME_H_

#include <cstdint>

namespace capmux {

// Seconds from 1904-01-01 to 1970-01-01.
constexpr uint64_t kMp4EpochOffset = 2082844800;

// Reads "Y - M - D h:m:s" or "Y - M - DTh:m:s" (a blank matches any run of
// white space, including none) as UTC and returns seconds since 1970. Text
// that matches neither form converts whatever fields the first form had read.
int64_t ParseDateTime(const char* text);

// The current time in seconds since 1904, or kMp4EpochOffset (1970) when the
// clock cannot be read.
uint64_t CurrentCreationTime();

}  // namespace capmux

#endif  // CAPMUX_MP4_CREATION_TIME_H_
