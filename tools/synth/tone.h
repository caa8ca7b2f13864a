// The synthetic sound: channel c is a (440 * (c + 1)) Hz sine at half scale.
#ifndef CAPMUX_TOOLS_SYNTH_TONE_H_
#define CAPMUX_TOOLS_SYNTH_TONE_H_

#include <cstdint>
#include <vector>

namespace capmux::synth {

// Sample n of channel c, in [-0.5, 0.5].
double ToneSample(int sampleRate, int channel, int64_t n);

// `samples` interleaved s16 samples per channel starting at sample
// `firstSample`; empty for a non-positive rate, channel count or length.
std::vector<int16_t> SineS16(int sampleRate, int channels, int64_t firstSample, int samples);

}  // namespace capmux::synth

#endif  // CAPMUX_TOOLS_SYNTH_TONE_H_
