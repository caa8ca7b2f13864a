// Judges a finished file the way a player would: FFmpeg's demuxer must give
// back the packets a host fed (bytes as stored, times counted from the
// movie's start and rescaled to each track's time base, key flags), and
// libavcodec must decode every frame. GStreamer, a second player, must
// present every frame and audio sample fed. Its box tree must be sound too,
// which players do not insist on.
#ifndef CAPMUX_TESTS_HOST_PLAYBACK_CHECK_H_
#define CAPMUX_TESTS_HOST_PLAYBACK_CHECK_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "box_tree.h"
#if CAPMUX_TEST_GSTREAMER
#include "gst_playback.h"
#endif
#include "host/host_module.h"
#include "test_media.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace capmux::testing {

struct ExpectedPacket {
  int size;
  int64_t pts, dts;
  bool key;
};

// Where a file's times start: the native muxer presents every track from the
// earliest first pts of all its tracks (an edit list places each track, and
// FFmpeg's demuxer hands back the times as fed, less that origin); FFmpeg's
// own mov muxer keeps the times as fed.
// A repair from a dump that did not record where its tracks started presents
// each track from its own first pts.
enum class TimeOrigin { kEarliestStart, kEachTrackStart, kAsFed };

// The first counts[s] packets of each stream s as a reader must find them
// (every packet when counts is empty).
inline std::vector<std::vector<ExpectedPacket>> Expectations(const std::vector<HostStream>& streams,
                                                             const std::vector<size_t>& counts = {},
                                                             TimeOrigin origin = TimeOrigin::kEarliestStart) {
  constexpr AVRational kHost = {1, 10000000};
  auto countOf = [&](size_t s) { return counts.empty() ? streams[s].packets.size() : counts[s]; };
  auto isTrack = [&](size_t s) { return countOf(s) > 0 && streams[s].desc.kind != kCaptureStreamEvents; };
  int64_t zero = 0;
  if (origin == TimeOrigin::kEarliestStart) {
    zero = INT64_MAX;
    for (size_t s = 0; s < streams.size(); ++s) {
      if (isTrack(s)) zero = std::min(zero, streams[s].packets.front().pts);
    }
  }
  std::vector<std::vector<ExpectedPacket>> expected(streams.size());
  for (size_t s = 0; s < streams.size(); ++s) {
    if (!isTrack(s)) continue;  // events make no track
    const HostStream& stream = streams[s];
    const bool h264 = stream.video() && stream.desc.fourcc == CaptureFourCC("C264");
    const AVRational track = stream.video() ? kHost : AVRational{1, static_cast<int>(stream.desc.sampleRate)};
    for (size_t i = 0; i < countOf(s); ++i) {
      const EncodedPacket& p = stream.packets[i];
      if (origin == TimeOrigin::kEachTrackStart) zero = stream.packets.front().pts;
      const int size = static_cast<int>(h264 ? AnnexBToLengthPrefixed(p.data).size() : p.data.size());
      const int64_t dts = av_rescale_q(p.dts - zero, kHost, track);
      const int64_t pts = stream.video() ? av_rescale_q(p.pts - zero, kHost, track) : dts;
      expected[s].push_back({size, pts, dts, stream.video() ? p.key : true});
    }
  }
  return expected;
}

// Checks path's box tree, reads it with libavformat and compares the packets
// of each track with expected; tracks without expected packets must be
// absent. Then decodes it.
inline void ExpectPlayback(const std::string& path, const std::vector<std::vector<ExpectedPacket>>& expected) {
  EXPECT_TRUE(BoxTreeIsSound(path));
  const ReadFile file = ReadMediaFile(path);
  ASSERT_TRUE(file.ok) << file.error;
  std::vector<size_t> present;  // the streams that have packets, in order
  for (size_t s = 0; s < expected.size(); ++s) {
    if (!expected[s].empty()) present.push_back(s);
  }
  ASSERT_EQ(file.streams.size(), present.size());
  std::vector<std::vector<ReadPacket>> read(file.streams.size());
  for (const ReadPacket& p : file.packets) read.at(p.streamIndex).push_back(p);
  for (size_t index = 0; index < present.size(); ++index) {
    const auto& want = expected[present[index]];
    ASSERT_EQ(read[index].size(), want.size()) << "stream " << index;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(read[index][i].size, want[i].size) << "stream " << index << " packet " << i;
      // Within a tick: audio times pass through the sample rate on the way in.
      EXPECT_NEAR(read[index][i].dts, want[i].dts, 1) << "stream " << index << " packet " << i;
      EXPECT_NEAR(read[index][i].pts, want[i].pts, 1) << "stream " << index << " packet " << i;
      EXPECT_EQ(read[index][i].key, want[i].key) << "stream " << index << " packet " << i;
    }
  }
  const DecodeReport decoded = DecodeMediaFile(path);
  EXPECT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.errors, 0);
}

// The samples an Opus stream's OpusHead says to skip (the encoder's
// lookahead), which no player presents: libopus's 312 for a stream given
// without a configuration, as the muxer assumes; 0 for other streams.
inline int64_t PreSkip(const HostStream& s) {
  if (s.desc.audioFourcc != CaptureFourCC("OPUS")) return 0;
  if (!s.hasConfig) return 312;
  if (s.config.size1 < 12) return 0;
  return s.config.data1[10] | s.config.data1[11] << 8;
}

// When a stream's first sample is presented on the host's clock: its first
// pts, after the pre-skip of Opus.
inline int64_t PresentedStart(const HostStream& s) {
  return s.packets.front().pts + av_rescale(PreSkip(s), kHostTicksPerSecond, 48000);
}

// What a player must present of each stream when every sample fed plays:
// video frames, or audio samples per channel.
inline std::vector<int64_t> FedUnits(const std::vector<HostStream>& streams) {
  std::vector<int64_t> units;
  for (const HostStream& s : streams) {
    int64_t n = 0;
    for (const EncodedPacket& p : s.packets) {
      if (s.video()) {
        ++n;
      } else if (s.desc.audioFourcc == CaptureFourCC("AAC ")) {
        n += 1024;  // AAC-LC frames
      } else if (s.desc.audioFourcc == CaptureFourCC("OPUS")) {
        n += 960;  // 20 ms packets
      } else {
        n += static_cast<int64_t>(p.data.size() / (2 * s.desc.channels));  // 16-bit PCM
      }
    }
    units.push_back(n - PreSkip(s));
  }
  return units;
}

// Each video frame's host pts in presentation order (an audio stream's
// first: where its presentation starts), in seconds from the earliest
// presentation of all streams.
inline std::vector<double> HostTimes(const std::vector<HostStream>& streams, size_t s) {
  int64_t origin = std::numeric_limits<int64_t>::max();
  for (const HostStream& h : streams) {
    if (h.packets.empty() || h.desc.kind == kCaptureStreamEvents) continue;
    origin = std::min(origin, PresentedStart(h));
    for (const EncodedPacket& p : h.packets) {
      if (h.video()) origin = std::min(origin, p.pts);
    }
  }
  std::vector<double> times;
  for (const EncodedPacket& p : streams[s].packets) {
    times.push_back(static_cast<double>(p.pts - origin) / kHostTicksPerSecond);
  }
  std::sort(times.begin(), times.end());
  if (!streams[s].video() && !times.empty()) {
    times.front() = static_cast<double>(PresentedStart(streams[s]) - origin) / kHostTicksPerSecond;
  }
  return times;
}

#if CAPMUX_TEST_GSTREAMER
// GStreamer plays path to its end with no error or warning and presents every
// video frame and audio sample fed, at its host time from the earliest first
// pts of all streams (within one tick of the track's time scale): each video
// frame, and the audio as one gapless run from its first pts. Returns what it
// saw. audioSlack: audio samples the count may fall short by (FFmpeg's own
// files state their edits in milliseconds).
inline GstPlaybackReport ExpectGstPlayback(const std::string& path, const std::vector<HostStream>& streams,
                                           int64_t audioSlack = 0) {
  const GstPlaybackReport played = GstPlaybackCheck(path);
  EXPECT_TRUE(played.finished) << played.Summary();
  EXPECT_TRUE(played.errors.empty()) << played.Summary();
  EXPECT_TRUE(played.warnings.empty()) << played.Summary();
  const ReadFile file = ReadMediaFile(path);  // for the tracks' time scales
  EXPECT_TRUE(file.ok) << file.error;
  EXPECT_EQ(played.streams.size(), streams.size()) << played.Summary();
  if (!file.ok || file.streams.size() != streams.size() || played.streams.size() != streams.size()) return played;

  const std::vector<int64_t> fed = FedUnits(streams);
  int64_t origin = std::numeric_limits<int64_t>::max();
  for (const GstStreamReport& s : played.streams) {
    if (!s.times.empty()) origin = std::min(origin, *std::min_element(s.times.begin(), s.times.end()));
  }
  for (size_t s = 0; s < streams.size(); ++s) {
    const GstStreamReport& got = played.streams[s];
    EXPECT_EQ(got.video, streams[s].video()) << "stream " << s << "\n" << played.Summary();
    const int64_t presented = got.video ? got.buffers : got.audioSamples;
    EXPECT_TRUE(presented == fed[s] || (!got.video && presented < fed[s] && presented + audioSlack >= fed[s]))
        << presented << " of " << fed[s] << ": stream " << s << (got.video ? ": video frames" : ": audio samples") << " GStreamer presented\n"
        << played.Summary();
    const std::vector<double> host = HostTimes(streams, s);
    const double tick = av_q2d(file.streams[s].timeBase) + 1e-6;  // GStreamer counts whole ns
    int64_t position = 0;  // audio samples before the buffer
    for (size_t i = 0; i < got.times.size(); ++i) {
      const double at = static_cast<double>(got.times[i] - origin) / 1e9;
      double want = 0;
      if (got.video) {
        if (i >= host.size()) break;
        want = host[i];
      } else {
        want = host.front() + static_cast<double>(position) / got.sampleRate;
        position += got.samples.at(i);
      }
      if (std::abs(at - want) > tick) {
        ADD_FAILURE() << "GStreamer presents " << (got.video ? "video frame " : "audio buffer ") << i << " at " << at
                      << " s, fed for " << want << " s\n"
                      << played.Summary();
        break;
      }
    }
  }
  return played;
}
#endif  // CAPMUX_TEST_GSTREAMER: files written under Wine play in GStreamer on the Linux side

}  // namespace capmux::testing

#endif  // CAPMUX_TESTS_HOST_PLAYBACK_CHECK_H_
