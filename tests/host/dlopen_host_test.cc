// A host as a real application would be: it loads the module (libcapmux.so
// with dlopen, capmux.dll with LoadLibraryW) and knows only the public header. It records real H.264 (with B-frames, so
// pts and dts differ) and AAC, then checks the media data and the recovery
// dump byte for byte, and has FFmpeg decode what was written.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "capture/capmux.h"
#include "dump_reader.h"
#include "host/host_module.h"
#include "temp_dir.h"
#include "test_media.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}

namespace {

using capmux::testing::EncodedAudio;
using capmux::testing::EncodedVideo;
using capmux::testing::Module;
using capmux::testing::RecordChecksum;
using Bytes = std::vector<uint8_t>;

struct HostPacket {
  bool video;
  const capmux::testing::EncodedPacket* packet;
};

// The packets of both streams in the order a capture host hands them over.
std::vector<HostPacket> Interleave(const EncodedVideo& video, const EncodedAudio& audio) {
  std::vector<HostPacket> order;
  for (const auto& p : video.packets) order.push_back({true, &p});
  for (const auto& p : audio.packets) order.push_back({false, &p});
  std::stable_sort(order.begin(), order.end(),
                   [](const HostPacket& a, const HostPacket& b) { return a.packet->dts < b.packet->dts; });
  return order;
}

TEST(DlopenHostTest, RecordsRealH264AndAacIntoTheMediaDataAndTheDump) {
  av_log_set_level(AV_LOG_WARNING);
  Module module;
  ASSERT_TRUE(module.loaded()) << Module::LoadError();
  capmux::testing::TempDir dir;

  capmux::testing::VideoOptions options;
  options.width = 320;
  options.height = 240;
  options.frames = 45;
  options.bFrames = 2;
  const EncodedVideo video = capmux::testing::EncodeH264(options);
  const EncodedAudio audio = capmux::testing::EncodeAac(48000, 2, 70);
  ASSERT_TRUE(std::any_of(video.packets.begin(), video.packets.end(),
                          [](const auto& p) { return p.pts != p.dts; }));

  ICaptureMultiplexer* muxer = module.CreateMuxer(CaptureFourCC("CMP4"), dir.wpath("take1.mp4"));
  ASSERT_NE(muxer, nullptr);

  CaptureStreamDesc videoDesc{};
  videoDesc.kind = kCaptureStreamVideo;
  videoDesc.fourcc = CaptureFourCC("C264");
  videoDesc.width = 320;
  videoDesc.height = 240;
  videoDesc.frameRate = 30;
  const CaptureCodecConfig videoConfig = CaptureH264Config(video.sps, video.pps, /*streamTag=*/11);

  CaptureStreamDesc audioDesc{};
  audioDesc.kind = kCaptureStreamAudio;
  audioDesc.audioFourcc = CaptureFourCC("AAC ");
  audioDesc.sampleRate = 48000;
  audioDesc.channels = 2;
  const CaptureCodecConfig audioConfig = CaptureDecoderConfig(audio.config, /*streamTag=*/22);

  ICaptureESStream* videoStream = nullptr;
  ICaptureESStream* audioStream = nullptr;
  ASSERT_EQ(muxer->AddStream(&videoDesc, &videoConfig, &videoStream), S_OK);
  ASSERT_EQ(muxer->AddStream(&audioDesc, &audioConfig, &audioStream), S_OK);
  ASSERT_EQ(muxer->Open(), S_OK);

  const std::vector<HostPacket> order = Interleave(video, audio);
  for (const HostPacket& h : order) {
    CapturePacket packet;
    packet.pts = h.packet->pts;
    packet.dts = h.packet->dts;
    packet.duration = h.packet->duration;
    if (h.video) {
      packet.kind = kCaptureStreamVideo;
      packet.data = h.packet->data.data();
      packet.size = static_cast<int32_t>(h.packet->data.size());
      packet.flags = h.packet->key ? kCapturePacketKeyFrame : 0;
      ASSERT_EQ(videoStream->WritePacket(&packet, nullptr), S_OK);
    } else {
      packet.kind = kCaptureStreamAudio;
      packet.audioData = h.packet->data.data();
      packet.audioSize = static_cast<int32_t>(h.packet->data.size());
      ASSERT_EQ(audioStream->WritePacket(&packet, nullptr), S_OK);
    }
  }
  videoStream->Release();
  audioStream->Release();
  // Released without Close: what is on disk is what a crash after the last
  // flush would leave, with the dump that repairs it.
  EXPECT_EQ(muxer->Release(), 0u);

  // The media data: ftyp, wide, an mdat of size 0, then every sample in the
  // order it was handed over, H.264 with 4-byte lengths.
  const Bytes output = capmux::testing::ReadFileBytes(dir.path("take1.mp4"));
  const Bytes headers = {0, 0, 0, 20, 'f', 't', 'y', 'p', 'q', 't', ' ', ' ', 0, 0, 2, 0,  'q', 't',
                         ' ', ' ', 0, 0, 0, 8, 'w', 'i', 'd', 'e', 0, 0, 0, 0, 'm', 'd', 'a', 't'};
  ASSERT_GE(output.size(), headers.size());
  EXPECT_EQ(Bytes(output.begin(), output.begin() + 36), headers);
  Bytes expectedMedia;
  std::vector<Bytes> videoSamples, audioSamples;
  for (const HostPacket& h : order) {
    Bytes sample = h.video ? capmux::testing::AnnexBToLengthPrefixed(h.packet->data) : h.packet->data;
    expectedMedia.insert(expectedMedia.end(), sample.begin(), sample.end());
    (h.video ? videoSamples : audioSamples).push_back(std::move(sample));
  }
  EXPECT_TRUE(Bytes(output.begin() + 36, output.end()) == expectedMedia) << "media data differs";

  // The dump: the header with both streams, then one record per sample.
  const auto dump = capmux::testing::ParseDump(capmux::testing::ReadFileBytes(dir.path("take1.mp4.midx")));
  ASSERT_TRUE(dump.has_value());
  const size_t expectedHeader = 16 + 4 + (sizeof(CaptureStreamDesc) + 8 + 4 + video.sps.size() + 4 +
                                          video.pps.size()) +
                                (sizeof(CaptureStreamDesc) + 8 + 4 + audio.config.size());
  EXPECT_EQ(dump->headerSize, expectedHeader);
  ASSERT_EQ(dump->streams.size(), 2u);
  // Each description as given, but for its two pointer fields: there the
  // recording keeps where its track started (the first dts, in track units)
  // and that value's complement. The first also names the recording's side
  // file (1: none, for 'CMP4') and its complement, in the video block's size
  // and padding words, and says that its records carry checksums (1) in the
  // audio block's.
  const std::pair<const CaptureStreamDesc*, int64_t> described[] = {
      {&videoDesc, video.packets.front().dts},
      {&audioDesc, av_rescale(audio.packets.front().dts, audio.sampleRate, 10000000)}};
  for (size_t s = 0; s < 2; ++s) {
    CaptureStreamDesc stored = dump->streams[s].desc;
    EXPECT_EQ(reinterpret_cast<int64_t>(stored.videoExt.buffer), described[s].second) << s;
    EXPECT_EQ(reinterpret_cast<int64_t>(stored.audioExt.buffer), ~described[s].second) << s;
    stored.videoExt.buffer = stored.audioExt.buffer = nullptr;
    if (s == 0) {
      EXPECT_EQ(stored.videoExt.bufferSize, 1u);
      EXPECT_EQ(stored.videoExt.padding, ~1u);
      EXPECT_EQ(stored.audioExt.bufferSize, 1u);
      EXPECT_EQ(stored.audioExt.padding, ~1u);
      stored.videoExt.bufferSize = stored.videoExt.padding = 0;
      stored.audioExt.bufferSize = stored.audioExt.padding = 0;
    }
    EXPECT_EQ(std::memcmp(&stored, described[s].first, sizeof stored), 0) << s;
  }
  EXPECT_EQ(dump->streams[0].configKind, 1u);
  EXPECT_EQ(dump->streams[0].streamTag, 11u);
  EXPECT_EQ(dump->streams[0].sps, video.sps);
  EXPECT_EQ(dump->streams[0].pps, video.pps);
  EXPECT_EQ(dump->streams[1].configKind, 2u);
  EXPECT_EQ(dump->streams[1].streamTag, 22u);
  EXPECT_EQ(dump->streams[1].decoderSpecific, audio.config);
  ASSERT_EQ(dump->records.size(), order.size());
  EXPECT_EQ(dump->trailingBytes, 0u);

  const int64_t videoStart = video.packets.front().dts;
  const int64_t audioStart = audio.packets.front().dts;
  uint64_t pos = 36;
  for (size_t i = 0; i < order.size(); ++i) {
    const HostPacket& h = order[i];
    const capmux::testing::DumpRecord& r = dump->records[i];
    const Bytes sample = h.video ? capmux::testing::AnnexBToLengthPrefixed(h.packet->data) : h.packet->data;
    ASSERT_EQ(r.streamId, h.video ? 0u : 1u) << i;
    EXPECT_EQ(r.pos, pos) << i;
    EXPECT_EQ(r.size, sample.size()) << i;
    EXPECT_EQ(r.entries, 1u);
    EXPECT_EQ(r.samplesInChunk, 1u);
    // Bit 2: chunkNumber holds the checksum of the sample's bytes and the
    // record's fields.
    EXPECT_EQ(r.chunkNumber, RecordChecksum(sample, r)) << i;
    if (h.video) {
      EXPECT_EQ(r.dts, h.packet->dts - videoStart) << i;
      EXPECT_EQ(r.cts, h.packet->pts - h.packet->dts) << i;
      EXPECT_EQ(r.flags, h.packet->key ? 5u : 4u) << i;
    } else {
      const AVRational host = {1, 10000000}, track = {1, 48000};
      EXPECT_EQ(r.dts, av_rescale_q(h.packet->dts, host, track) - av_rescale_q(audioStart, host, track)) << i;
      EXPECT_EQ(r.cts, 0) << i;
      EXPECT_EQ(r.flags, 5u) << i;
    }
    pos += sample.size();
  }

  // FFmpeg's decoders take every sample as written.
  const auto videoDecode =
      capmux::testing::DecodeH264Samples(capmux::testing::MakeAvcC(video.sps, video.pps), videoSamples);
  EXPECT_TRUE(videoDecode.ok) << videoDecode.error;
  EXPECT_EQ(videoDecode.videoFrames, options.frames);
  const auto audioDecode = capmux::testing::DecodeSamples(AV_CODEC_ID_AAC, audio.config, audioSamples);
  EXPECT_TRUE(audioDecode.ok) << audioDecode.error;
  EXPECT_EQ(audioDecode.audioFrames, 70);
}

TEST(DlopenHostTest, TheImplementationIsHidden) {
  Module module;
  ASSERT_TRUE(module.loaded()) << Module::LoadError();
  for (const char* hidden : {"_ZN6capmux16CMP4CaptureMuxerC1Ev", "_ZN8scombase8CUnknown19NonDelegatingAddRefEv",
                             "_ZN6capmux15ConvertNalUnitsERSt6vectorIhSaIhEEPKhm"}) {
    EXPECT_EQ(module.Symbol(hidden), nullptr) << hidden;
  }
}

}  // namespace

namespace {

TEST(DlopenHostTest, RepairsThroughTheExport) {
  Module module;
  ASSERT_TRUE(module.loaded()) << Module::LoadError();
  capmux::testing::TempDir dir;
  const auto audio = capmux::testing::EncodeAac(44100, 1, 30);
  capmux::testing::HostStream stream = capmux::testing::AudioStream(audio);
  capmux::testing::SetDecoderSpecificInfo(stream, audio.config);
  const auto recorded =
      capmux::testing::RecordThroughModule(module, CaptureFourCC("CMP4"), dir.wpath("cut.mp4"), {stream}, false);
  ASSERT_EQ(recorded.open, S_OK);
  ASSERT_TRUE(capmux::testing::PathExists(dir.path("cut.mp4.midx")));
  module.FixFile(dir.wpath("cut.mp4"));
  EXPECT_FALSE(capmux::testing::PathExists(dir.path("cut.mp4.midx")));
  const auto file = capmux::testing::ReadMediaFile(dir.path("cut.mp4"));
  ASSERT_TRUE(file.ok) << file.error;
  EXPECT_EQ(file.packets.size(), 30u);
}

}  // namespace
