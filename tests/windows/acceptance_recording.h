// What the acceptance host records, shared with its judge: the judge must
// know what a whole recording holds.
#ifndef CAPMUX_TESTS_WINDOWS_ACCEPTANCE_RECORDING_H_
#define CAPMUX_TESTS_WINDOWS_ACCEPTANCE_RECORDING_H_

namespace capmux::acceptance {

constexpr int kWidth = 640, kHeight = 360, kFps = 30, kSeconds = 8;
constexpr int kFrames = kFps * kSeconds;
constexpr int kSampleRate = 48000, kChannels = 2;
constexpr int kAacFrames = kSeconds * kSampleRate / 1024;  // 1024 samples each
// One keyboard event after every video frame.
constexpr int kEvents = kFrames;

// The recordings, in the folder the host is given (UTF-8).
constexpr char kWholeName[] = "Z\xc3\xbcrich-\xe9\x8c\xb2\xe7\x94\xbb-1.mp4";
constexpr char kCutName[] = "Z\xc3\xbcrich-\xe9\x8c\xb2\xe7\x94\xbb-2.mp4";
// What the crash left of the second, copied before the repair.
constexpr char kCrashCopies[] = "as-left-by-the-crash";

}  // namespace capmux::acceptance

#endif  // CAPMUX_TESTS_WINDOWS_ACCEPTANCE_RECORDING_H_
