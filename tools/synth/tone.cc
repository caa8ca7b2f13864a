/*
 * Generates the test tone sample by sample, and SineS16 scales ToneSample to interleaved 16-bit
 * values.
 */
#include "synth/tone.h"

#include <cmath>
#include <numbers>

namespace capmux::synth {

double ToneSample(int sampleRate, int channel, int64_t n) {
  // (f * n) mod rate keeps the argument small for long streams.
  const int64_t hz = 440 * (channel + 1);
  // For example, at 48000 Hz on channel 0 with n = 200, 88000 mod 48000 gives 40000, the same
  // phase as the full product.
  const int64_t cycles = (hz * n) % sampleRate;
  return 0.5 * std::sin(2 * std::numbers::pi * static_cast<double>(cycles) / sampleRate);
}

std::vector<int16_t> SineS16(int sampleRate, int channels, int64_t firstSample, int samples) {
  if (sampleRate <= 0 || channels <= 0 || samples <= 0) return {};
  std::vector<int16_t> out(static_cast<size_t>(samples) * channels);
  for (int s = 0; s < samples; ++s)
    for (int c = 0; c < channels; ++c)
      out[static_cast<size_t>(s) * channels + c] =
          static_cast<int16_t>(std::lround(32768.0 * ToneSample(sampleRate, c, firstSample + s)));
  return out;
}

}  // namespace capmux::synth
