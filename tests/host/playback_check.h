// Judges a finished file the way a player would: FFmpeg's demuxer must give
// back the packets a host fed (bytes as stored, times counted from the
// movie's start and rescaled to each track's time base, key flags), and
// libavcodec must decode every frame.
#ifndef CAPMUX_TESTS_HOST_PLAYBACK_CHECK_H_
#define CAPMUX_TESTS_HOST_PLAYBACK_CHECK_H_

#include <gtest/gtest.h>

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

// Reads path with libavformat and compares the packets of each track with
// expected; tracks without expected packets must be absent. Then decodes it.
inline void ExpectPlayback(const std::string& path, const std::vector<std::vector<ExpectedPacket>>& expected) {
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

}  // namespace capmux::testing

#endif  // CAPMUX_TESTS_HOST_PLAYBACK_CHECK_H_
