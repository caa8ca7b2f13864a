// Judges a finished file the way a player would: FFmpeg's demuxer must give
// back the packets a host fed (bytes as stored, times rebased on each track's
// first dts and rescaled to its time base, key flags), and libavcodec must
// decode every frame.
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

// Where a file's times start: the native muxer rebases every track on its
// first dts; FFmpeg's own mov muxer keeps the times as fed (with an edit list).
enum class TimeOrigin { kTrackStart, kAsFed };

// The first counts[s] packets of each stream s as a reader must find them
// (every packet when counts is empty).
inline std::vector<std::vector<ExpectedPacket>> Expectations(const std::vector<HostStream>& streams,
                                                             const std::vector<size_t>& counts = {},
                                                             TimeOrigin origin = TimeOrigin::kTrackStart) {
  constexpr AVRational kHost = {1, 10000000};
  std::vector<std::vector<ExpectedPacket>> expected(streams.size());
  for (size_t s = 0; s < streams.size(); ++s) {
    const HostStream& stream = streams[s];
    const size_t count = counts.empty() ? stream.packets.size() : counts[s];
    if (count == 0 || stream.desc.kind == kCaptureStreamEvents) continue;  // events make no track
    const bool h264 = stream.video() && stream.desc.fourcc == CaptureFourCC("C264");
    const AVRational track = stream.video() ? kHost : AVRational{1, static_cast<int>(stream.desc.sampleRate)};
    const int64_t start =
        origin == TimeOrigin::kTrackStart ? av_rescale_q(stream.packets.front().dts, kHost, track) : 0;
    for (size_t i = 0; i < count; ++i) {
      const EncodedPacket& p = stream.packets[i];
      const int size = static_cast<int>(h264 ? AnnexBToLengthPrefixed(p.data).size() : p.data.size());
      const int64_t dts = av_rescale_q(p.dts, kHost, track) - start;
      const int64_t pts = stream.video() ? av_rescale_q(p.pts, kHost, track) - start : dts;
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
      EXPECT_EQ(read[index][i].dts, want[i].dts) << "stream " << index << " packet " << i;
      EXPECT_EQ(read[index][i].pts, want[i].pts) << "stream " << index << " packet " << i;
      EXPECT_EQ(read[index][i].key, want[i].key) << "stream " << index << " packet " << i;
    }
  }
  const DecodeReport decoded = DecodeMediaFile(path);
  EXPECT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.errors, 0);
}

}  // namespace capmux::testing

#endif  // CAPMUX_TESTS_HOST_PLAYBACK_CHECK_H_
