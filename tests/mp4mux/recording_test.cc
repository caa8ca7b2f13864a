// The recording path with hand-made packets: intake, the worker's samples and
// durations, the media data and the dump records. The files are read after
// the host lets the muxer go without Close, which leaves a recording the way
// a crash at that moment would (with every buffer flushed).
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

#include "dump_reader.h"
#include "mp4mux/mp4_capture_muxer.h"
#include "stream_descs.h"
#include "support/payload_arena.h"
#include "temp_dir.h"

namespace capmux {
namespace {

using scombase::ComRef;
using testing::AudioDesc;
using testing::VideoDesc;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kNoPts = static_cast<int64_t>(0x8000000000000000ull);

CapturePacket VideoPacket(const Bytes& payload, int64_t pts, int64_t dts, int64_t duration, bool key) {
  CapturePacket packet;
  packet.kind = kCaptureStreamVideo;
  packet.data = payload.data();
  packet.size = static_cast<int32_t>(payload.size());
  packet.pts = pts;
  packet.dts = dts;
  packet.duration = duration;
  packet.flags = key ? kCapturePacketKeyFrame : 0;
  return packet;
}

CapturePacket AudioPacket(const Bytes& payload, int64_t pts, int64_t duration) {
  CapturePacket packet;
  packet.kind = kCaptureStreamAudio;
  packet.audioData = payload.data();
  packet.audioSize = static_cast<int32_t>(payload.size());
  packet.pts = pts;
  packet.dts = pts;
  packet.duration = duration;
  return packet;
}

Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  std::iota(bytes.begin(), bytes.end(), seed);
  return bytes;
}

class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override { muxer_->SetOutputPath(dir_.wpath("rec.mp4").c_str()); }
  void TearDown() override { ReleaseAll(); }

  ICaptureESStream* Add(const CaptureStreamDesc& desc) {
    ICaptureESStream* stream = nullptr;
    EXPECT_EQ(muxer_->AddStream(&desc, nullptr, &stream), S_OK);
    streams_.push_back(stream);
    return stream;
  }
  // Ends the worker once it has written everything queued.
  void Drain() { muxer_->Stop(); }
  const Mp4Track* track(size_t id) { return &muxer_->mediaWriter(id)->track(); }
  // Lets go of the muxer without Close: the files are flushed and kept.
  void ReleaseAll() {
    for (ICaptureESStream* stream : streams_) stream->Release();
    streams_.clear();
    muxer_.reset();
  }
  Bytes Output() { return testing::ReadFileBytes(dir_.path("rec.mp4")); }
  testing::Dump ReadDump() {
    auto dump = testing::ParseDump(testing::ReadFileBytes(dir_.path("rec.mp4.midx")));
    EXPECT_TRUE(dump.has_value());
    return dump.value_or(testing::Dump{});
  }

  testing::TempDir dir_;
  ComRef<CMP4CaptureMuxer> muxer_{new CMP4CaptureMuxer()};
  std::vector<ICaptureESStream*> streams_;
};

// Video frames 1/30 s apart from 0, pts = dts.
struct Frame {
  const Bytes* payload;
  bool key;
};
void WriteFrames(ICaptureESStream* video, std::initializer_list<Frame> frames) {
  int64_t t = 0;
  for (const Frame& f : frames) {
    const CapturePacket packet = VideoPacket(*f.payload, t, t, 333333, f.key);
    video->WritePacket(&packet, nullptr);
    t += 333333;
  }
}

struct TimedPacket {
  int64_t pts, dts, duration;
};

// Two host threads configuring one stream while it records (the worker
// writing the dump anew when the describing configuration changes): nothing
// races (the thread-sanitizer build runs this), and the track and its dump
// keep the first configuration that can describe it.
TEST_F(RecordingTest, ConfigurationsFromTwoThreadsAtOnce) {
  ICaptureESStream* video = Add(VideoDesc("C264", 64, 64, 30));
  ASSERT_EQ(muxer_->Open(), S_OK);
  const Bytes sps[2] = {{0x67, 0x64, 0, 0x1F, 1}, {0x67, 0x42, 0, 0x1E, 2}};
  const Bytes pps = {0x68, 0xEE, 0x3C, 0x80};
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    threads[t] = std::thread([&, t] {
      for (int i = 0; i < 100; ++i) {
        const CaptureCodecConfig config = CaptureH264Config(sps[t], pps, static_cast<uint32_t>(t + 1));
        video->SetCodecConfig(&config);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const CaptureCodecConfig last = CaptureH264Config(sps[0], pps, 9);
  video->SetCodecConfig(&last);
  Drain();
  ASSERT_NE(track(0)->codecConfig, nullptr);
  const CaptureCodecConfig& kept = track(0)->codecConfig->get();
  ASSERT_EQ(kept.size2, 5);
  const uint8_t profile = kept.data2[1];
  EXPECT_TRUE(profile == 0x64 || profile == 0x42) << "one of the parameter sets given";
  ReleaseAll();
  const testing::Dump dump = ReadDump();
  ASSERT_EQ(dump.streams.size(), 1u);
  ASSERT_EQ(dump.configs.size(), 1u) << "one configuration describes the track";
  EXPECT_EQ(dump.configs[0].data2[1], profile) << "the dump describes the track as the file does";
}

// A configuration that comes while the worker stores the first key frame
// (a GPU encoder's HEVC: its parameter sets in band, and the host learns
// them from the first output too): the track's record is built from the
// key frame's stored bytes only once the worker has stopped, never on the
// host's thread while the worker writes them (the thread-sanitizer build
// runs this).
TEST_F(RecordingTest, AConfigurationWhileTheFirstKeyFrameIsStored) {
  const Bytes sets = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0, 0, 0, 1, 0x42, 0x01, 0x01,
                      0x01, 0, 0, 0, 1, 0x44, 0x01, 0xC1, 0x73};  // VPS, SPS, PPS
  const CaptureCodecConfig config = CaptureDecoderConfig(sets);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::TempDir dir;
    ComRef<CMP4CaptureMuxer> muxer(new CMP4CaptureMuxer());
    muxer->SetOutputPath(dir.wpath("rec.mp4").c_str());
    CaptureStreamDesc desc = VideoDesc("C265", 64, 64);
    ICaptureESStream* video = nullptr;
    ASSERT_EQ(muxer->AddStream(&desc, nullptr, &video), S_OK);
    ASSERT_EQ(muxer->Open(), S_OK);
    Bytes key = sets;  // parameter sets in band, then a large IDR picture
    key.insert(key.end(), {0, 0, 1, 0x28, 0x01});
    key.resize(key.size() + 64 * 1024 + 4096 * static_cast<size_t>(round), 0x5A);
    std::thread configuring([&] { video->SetCodecConfig(&config); });
    for (int i = 0; i < 8; ++i) {
      const CapturePacket frame = VideoPacket(key, i * 333333, i * 333333, 333333, true);
      video->WritePacket(&frame, nullptr);
    }
    configuring.join();
    muxer->Close();  // builds the record from the configuration and the stored key frame
    EXPECT_GT(testing::ReadFileBytes(dir.path("rec.mp4")).size(), 8 * key.size());
    video->Release();
  }
}

// Hosts that take the parameter sets from each IDR give the same ones again
// before every key frame: that changes nothing the dump holds, so the dump
// gets one configuration record, when the track first can be described,
// and none for a tag, a repeat, or a configuration after the describing
// one. The record lies where the configuration took effect, and costs its
// bytes alone: the dump is never written anew.
TEST_F(RecordingTest, AConfigurationGivenAgainWritesNothing) {
  ICaptureESStream* video = Add(VideoDesc("C264", 64, 64, 30));
  ASSERT_EQ(muxer_->Open(), S_OK);
  const Bytes sps = {0x67, 0x64, 0, 0x1F, 1}, otherSps = {0x67, 0x42, 0, 0x1E, 2};
  const Bytes pps = {0x68, 0xEE, 0x3C, 0x80};
  const Bytes idr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  for (int i = 0; i < 20; ++i) {
    if (i >= 3) {
      const CaptureCodecConfig config =
          CaptureH264Config(i == 15 ? otherSps : sps, pps, static_cast<uint32_t>(i % 3));
      video->SetCodecConfig(&config);
    }
    const int64_t t = int64_t{i} * 333333;
    const CapturePacket frame = VideoPacket(idr, t, t, 333333, true);
    video->WritePacket(&frame, nullptr);
  }
  Drain();
  ReleaseAll();
  const testing::Dump dump = ReadDump();
  ASSERT_EQ(dump.streams.size(), 1u);
  EXPECT_EQ(dump.streams[0].configKind, 0u) << "no configuration at Open";
  EXPECT_EQ(dump.records.size(), 20u);
  EXPECT_EQ(dump.trailingBytes, 0u);
  ASSERT_EQ(dump.configs.size(), 1u);
  EXPECT_EQ(dump.configs[0].samplesBefore, 3u);
  EXPECT_EQ(dump.configs[0].streamIndex, 0u);
  EXPECT_EQ(dump.configs[0].kind, 1u);
  EXPECT_EQ(dump.configs[0].data2, sps);
  EXPECT_EQ(dump.configs[0].data1, pps);
  EXPECT_FALSE(testing::PathExists(dir_.path("rec.mp4.midx.new")));
}

TEST_F(RecordingTest, SampleTimesAndTrackDurations) {
  struct Case {
    const char* name;
    std::vector<TimedPacket> packets;
    int64_t startDts;
    std::vector<int64_t> dts;
    std::vector<int32_t> cts;
    int64_t trackDuration;
    bool compositionOffsets;
  };
  const Case cases[] = {
      {"durations given", {{1000000, 1000000, 400000}, {1400000, 1400000, 400000}}, 1000000,
       {0, 400000}, {0, 0}, 800000, false},
      {"starting at 0", {{0, 0, 400000}, {400000, 400000, 400000}}, 0, {0, 400000}, {0, 0}, 800000, false},
      {"no durations: the distance to the previous sample",
       {{0, 0, 0}, {333333, 333333, 0}}, 0, {0, 333333}, {0, 0}, 666666, false},
      {"a lone sample without duration lasts 0", {{5, 5, 0}}, 5, {0}, {0}, 0, false},
      {"pts after dts gives composition offsets that stay on",
       {{800000, 0, 400000}, {400000, 400000, 400000}}, 0, {0, 400000}, {800000, 0}, 800000, true},
      {"a missing pts takes the dts", {{kNoPts, 1000, 10}}, 1000, {0}, {0}, 10, false},
  };
  const Bytes payload = Pattern(16, 1);
  std::vector<ICaptureESStream*> streams;
  for (size_t i = 0; i < std::size(cases); ++i) streams.push_back(Add(VideoDesc("MJPG", 64, 64)));
  ASSERT_EQ(muxer_->Open(), S_OK);
  for (size_t i = 0; i < std::size(cases); ++i) {
    for (const TimedPacket& t : cases[i].packets) {
      const CapturePacket packet = VideoPacket(payload, t.pts, t.dts, t.duration, true);
      streams[i]->WritePacket(&packet, nullptr);
    }
  }
  Drain();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Mp4Track* w = track(i);
    EXPECT_EQ(w->hostStartDts(), c.startDts) << c.name;
    ASSERT_EQ(w->samples().size(), c.dts.size()) << c.name;
    EXPECT_EQ(w->sampleCount(), c.dts.size()) << c.name;
    for (size_t k = 0; k < c.dts.size(); ++k) {
      EXPECT_EQ(w->samples()[k].dts, c.dts[k]) << c.name << " sample " << k;
      EXPECT_EQ(w->samples()[k].cts, c.cts[k]) << c.name << " sample " << k;
      EXPECT_EQ(w->samples()[k].entries, 1u);
      EXPECT_EQ(w->samples()[k].samplesInChunk, 1u);
      EXPECT_EQ(w->samples()[k].chunkNumber, 0u);
    }
    EXPECT_EQ(w->trackDuration(), c.trackDuration) << c.name;
    EXPECT_EQ(w->hasCompositionOffsets(), c.compositionOffsets) << c.name;
  }
}

TEST_F(RecordingTest, MediaDataAndDumpRecordsFollowTheQueueOrder) {
  ICaptureESStream* video = Add(VideoDesc("MJPG", 64, 64));
  ICaptureESStream* audio = Add(AudioDesc("S16L", 48000, 2));
  ASSERT_EQ(muxer_->Open(), S_OK);
  const Bytes v0 = Pattern(100, 0), v1 = Pattern(50, 7), a0 = Pattern(64, 3);
  const CapturePacket p0 = VideoPacket(v0, 0, 0, 333333, true);
  const CapturePacket p1 = AudioPacket(a0, 0, 6667);
  const CapturePacket p2 = VideoPacket(v1, 333333, 333333, 333333, false);
  video->WritePacket(&p0, nullptr);
  audio->WritePacket(&p1, nullptr);
  video->WritePacket(&p2, nullptr);
  Drain();
  EXPECT_EQ(track(0)->syncSampleCount(), 1u);
  ReleaseAll();

  const Bytes output = Output();
  Bytes expected = {0, 0, 0, 20, 'f', 't', 'y', 'p', 'q', 't', ' ', ' ', 0, 0, 2, 0,  'q', 't',
                    ' ', ' ', 0, 0, 0, 8, 'w', 'i', 'd', 'e', 0, 0, 0, 0, 'm', 'd', 'a', 't'};
  for (const Bytes* b : {&v0, &a0, &v1}) expected.insert(expected.end(), b->begin(), b->end());
  EXPECT_EQ(output, expected);

  const testing::Dump dump = ReadDump();
  ASSERT_EQ(dump.streams.size(), 2u);
  EXPECT_EQ(dump.headerSize, 20u + 2 * (sizeof(CaptureStreamDesc) + 8));
  ASSERT_EQ(dump.records.size(), 3u);
  EXPECT_EQ(dump.trailingBytes, 0u);
  const struct {
    uint32_t streamId;
    uint64_t pos;
    int64_t dts;
    uint32_t size, flags;
  } expectedRecords[] = {{0, 36, 0, 100, 1}, {1, 136, 0, 64, 1}, {0, 200, 333333, 50, 0}};
  // Each record carries its sample's checksum too (bit 2).
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(dump.records[i].streamId, expectedRecords[i].streamId) << i;
    EXPECT_EQ(dump.records[i].pos, expectedRecords[i].pos) << i;
    EXPECT_EQ(dump.records[i].dts, expectedRecords[i].dts) << i;
    EXPECT_EQ(dump.records[i].size, expectedRecords[i].size) << i;
    EXPECT_EQ(dump.records[i].flags, expectedRecords[i].flags | 4u) << i;
    EXPECT_EQ(dump.records[i].entries, 1u) << i;
  }
}

// What each codec makes of the packets a host flagged key: HEVC's sync
// samples are IRAP pictures (a key-flagged trailing picture is not one), and
// the first key frame's stored bytes are kept for a record built in band.
TEST_F(RecordingTest, SyncSamplesAndTheFirstKeyFrameOfHevc) {
  ICaptureESStream* video = Add(VideoDesc("C265", 64, 64));
  ASSERT_EQ(muxer_->Open(), S_OK);
  const Bytes idr = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 1, 0x28, 0x01, 0xAF, 0x11};  // VPS, IDR_N_LP
  const Bytes cra = {0, 0, 1, 0x2A, 0x01, 0xAF, 0x12};                                  // CRA
  const Bytes trail = {0, 0, 1, 0x02, 0x01, 0xD0, 0x13};                                // TRAIL_R
  WriteFrames(video, {{&trail, false}, {&idr, true}, {&trail, true}, {&cra, true}, {&trail, false}});
  Drain();
  const Mp4Track& hevc = *track(0);
  ASSERT_EQ(hevc.sampleCount(), 5u);
  const uint32_t expectedSync[] = {0, kSampleFlagSync, 0, kSampleFlagSync, 0};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(hevc.samples()[i].flags, expectedSync[i]) << i;
  // The first sample stood in until a key frame came.
  EXPECT_EQ(hevc.firstKeyFrame, (Bytes{0, 0, 0, 3, 0x40, 0x01, 0x0C, 0, 0, 0, 4, 0x28, 0x01, 0xAF, 0x11}));
  EXPECT_TRUE(hevc.firstKeyFrameFlagged);
}

// AV1: a sync sample is a key frame with its sequence header; temporal
// delimiters are not stored, and an OBU without a size field gains one.
TEST_F(RecordingTest, SyncSamplesAndStoredObusOfAv1) {
  ICaptureESStream* video = Add(VideoDesc("CAV1", 64, 64));
  ASSERT_EQ(muxer_->Open(), S_OK);
  const Bytes key = {0x12, 0x00, 0x0A, 0x02, 0xAB, 0xCD, 0x32, 0x03, 0x10, 0x20, 0x30};  // TD, sequence header, frame
  const Bytes keyWithout = {0x12, 0x00, 0x30, 0x10, 0x20, 0x31};  // TD, a frame without its size field
  WriteFrames(video, {{&key, true}, {&keyWithout, true}, {&key, false}});
  Drain();
  const Mp4Track& av1 = *track(0);
  ASSERT_EQ(av1.sampleCount(), 3u);
  const uint32_t expectedSync[] = {kSampleFlagSync, 0, 0};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(av1.samples()[i].flags, expectedSync[i]) << i;
  EXPECT_EQ(av1.firstKeyFrame, Bytes(key.begin() + 2, key.end()));
  ReleaseAll();
  const Bytes output = Output();
  const Bytes stored(output.begin() + 36, output.end());
  Bytes expected(key.begin() + 2, key.end());
  for (const uint8_t b : {0x32, 0x03, 0x10, 0x20, 0x31}) expected.push_back(b);
  expected.insert(expected.end(), key.begin() + 2, key.end());
  EXPECT_EQ(stored, expected);
}

TEST_F(RecordingTest, DumpHeaderSizeOfTheTwoStreamExample) {
  // H.264 with an SPS of 25 bytes and a PPS of 4, AAC with 2 bytes of
  // decoder-specific information.
  const Bytes sps = Pattern(25, 0x67), pps = Pattern(4, 0x68), asc = {0x11, 0x90};
  const CaptureCodecConfig videoConfig = CaptureH264Config(sps, pps);
  const CaptureCodecConfig audioConfig = CaptureDecoderConfig(asc);
  const CaptureStreamDesc video = VideoDesc("C264", 1280, 720), audio = AudioDesc("AAC ", 48000, 2);
  ASSERT_EQ(muxer_->AddStream(&video, &videoConfig, nullptr), S_OK);
  ASSERT_EQ(muxer_->AddStream(&audio, &audioConfig, nullptr), S_OK);
  ASSERT_EQ(muxer_->Open(), S_OK);
  ReleaseAll();
  const Bytes bytes = testing::ReadFileBytes(dir_.path("rec.mp4.midx"));
  EXPECT_EQ(bytes.size(), 57823u);
  const testing::Dump dump = ReadDump();
  ASSERT_EQ(dump.streams.size(), 2u);
  EXPECT_EQ(dump.streams[0].sps, sps);
  EXPECT_EQ(dump.streams[0].pps, pps);
  EXPECT_EQ(dump.streams[1].decoderSpecific, asc);
}

TEST_F(RecordingTest, AudioFrameSizeListsSplitThePayload) {
  struct Case {
    const char* name;
    std::vector<uint32_t> list;  // empty: no list, the whole payload is one frame
    int64_t pts, duration;
    std::vector<uint32_t> sizes;   // frames queued
    std::vector<size_t> offsets;   // where each queued frame starts in the payload
    std::vector<int64_t> dts;      // in 1/48,000, before rebasing on the first frame
  };
  const Case cases[] = {
      {"a zero-size frame is skipped", {4, 3, 100, 0, 120}, 0, 3000000, {3, 100, 120}, {0, 3, 103},
       {0, 3600, 10800}},
      {"two frames", {2, 10, 12}, 1000000, 400000, {10, 12}, {0, 10}, {4800, 5760}},
      {"no list", {}, 2000000, 213333, {40}, {0}, {9600}},
      {"a count of 0 queues nothing", {0}, 0, 1000, {}, {}, {}},
  };
  const Bytes payload = Pattern(400, 0);
  std::vector<ICaptureESStream*> streams;
  for (size_t i = 0; i < std::size(cases); ++i) streams.push_back(Add(AudioDesc("S16L", 48000, 1)));
  ASSERT_EQ(muxer_->Open(), S_OK);
  for (size_t i = 0; i < std::size(cases); ++i) {
    // A frame at time 0 first, so the track's times are not rebased.
    const Bytes anchor = Pattern(2, 0);
    const CapturePacket first = AudioPacket(anchor, 0, 0);
    streams[i]->WritePacket(&first, nullptr);
    CapturePacket packet = AudioPacket(payload, cases[i].pts, cases[i].duration);
    if (cases[i].list.empty()) packet.audioSize = 40;
    streams[i]->WritePacket(&packet, cases[i].list.empty() ? nullptr : cases[i].list.data());
  }
  Drain();
  std::vector<std::vector<SampleEntry>> tracks;
  for (size_t i = 0; i < std::size(cases); ++i) {
    tracks.emplace_back(track(i)->samples().begin(), track(i)->samples().end());
  }
  ReleaseAll();
  const Bytes output = Output();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    ASSERT_EQ(tracks[i].size(), 1 + c.sizes.size()) << c.name;
    for (size_t k = 0; k < c.sizes.size(); ++k) {
      const SampleEntry& e = tracks[i][k + 1];
      EXPECT_EQ(e.size, c.sizes[k]) << c.name;
      EXPECT_EQ(e.dts, c.dts[k]) << c.name;
      EXPECT_EQ(e.cts, 0) << c.name;
      EXPECT_EQ(e.flags, kSampleFlagSync) << c.name;
      ASSERT_LE(e.pos + e.size, output.size());
      EXPECT_EQ(Bytes(output.begin() + static_cast<ptrdiff_t>(e.pos),
                      output.begin() + static_cast<ptrdiff_t>(e.pos + e.size)),
                Bytes(payload.begin() + static_cast<ptrdiff_t>(c.offsets[k]),
                      payload.begin() + static_cast<ptrdiff_t>(c.offsets[k] + c.sizes[k])))
          << c.name;
    }
  }
}

TEST_F(RecordingTest, UnusablePacketsAreDropped) {
  ICaptureESStream* video = Add(VideoDesc("C264", 64, 64));
  ICaptureESStream* keyb = Add(testing::EventDesc("keyb"));
  ASSERT_EQ(muxer_->Open(), S_OK);
  const Bytes payload = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  CapturePacket good = VideoPacket(payload, 0, 0, 100, true);

  CapturePacket negative = good;
  negative.size = -5;
  CapturePacket missing = good;
  missing.data = nullptr;
  CapturePacket kindOne = good;
  kindOne.kind = 1;
  CapturePacket event = good;
  event.kind = kCaptureStreamEvents;
  const Bytes tiny = {0, 0, 0, 1};
  CapturePacket tooSmall = VideoPacket(tiny, 200, 200, 100, false);

  for (const CapturePacket* p : {&negative, &missing, &kindOne, &event}) {
    EXPECT_EQ(video->WritePacket(p, nullptr), S_OK);
  }
  EXPECT_EQ(video->WritePacket(nullptr, nullptr), S_OK);
  // A video packet through an event stream has no track to go to.
  EXPECT_EQ(keyb->WritePacket(&good, nullptr), S_OK);
  EXPECT_EQ(video->WritePacket(&good, nullptr), S_OK);
  // A start code alone holds no NAL unit: recorded with size 0.
  EXPECT_EQ(video->WritePacket(&tooSmall, nullptr), S_OK);
  Drain();
  const Mp4Track* w = track(0);
  ASSERT_EQ(w->samples().size(), 2u);
  EXPECT_EQ(w->samples()[0].size, 8u);
  EXPECT_EQ(w->samples()[1].size, 0u);
  EXPECT_EQ(w->samples()[1].pos, 36u + 8u);
  ReleaseAll();
  EXPECT_EQ(Output().size(), 36u + 8u);
}

TEST_F(RecordingTest, PacketsWrittenBeforeTheStopAreAllWritten) {
  ICaptureESStream* audio = Add(AudioDesc("S16L", 48000, 2));
  ASSERT_EQ(muxer_->Open(), S_OK);
  const Bytes payload = Pattern(32, 0);
  constexpr int kPackets = 5000;
  for (int i = 0; i < kPackets; ++i) {
    const CapturePacket packet = AudioPacket(payload, i * 1000LL, 1000);
    audio->WritePacket(&packet, nullptr);
  }
  Drain();  // right away, with most packets still queued
  EXPECT_EQ(track(0)->sampleCount(), static_cast<uint32_t>(kPackets));
  ReleaseAll();
  EXPECT_EQ(ReadDump().records.size(), static_cast<size_t>(kPackets));
  EXPECT_EQ(Output().size(), 36u + kPackets * payload.size());
}

// A remux hands over far more than the queue may hold, far ahead of real
// time: the host waits for the writer now and then, and every byte arrives,
// in order.
TEST_F(RecordingTest, ARemuxLargerThanTheQueuesPoolLosesNothing) {
  ICaptureESStream* video = Add(VideoDesc("MJPG", 64, 64));
  ASSERT_EQ(muxer_->Open(), S_OK);
  constexpr int kPackets = 160;
  constexpr size_t kSize = size_t{1} << 20;  // 160 MiB in all, the pool is 64
  static_assert(kPackets * kSize > 2 * PayloadArena::kPoolBytes);
  for (int i = 0; i < kPackets; ++i) {
    const Bytes payload = Pattern(kSize, static_cast<uint8_t>(i));
    const CapturePacket packet = VideoPacket(payload, i * 10'000'000LL, i * 10'000'000LL, 10'000'000, true);
    ASSERT_EQ(video->WritePacket(&packet, nullptr), S_OK);
  }
  Drain();
  EXPECT_EQ(track(0)->sampleCount(), static_cast<uint32_t>(kPackets));
  ReleaseAll();
  EXPECT_EQ(ReadDump().records.size(), static_cast<size_t>(kPackets));
  const Bytes output = Output();
  ASSERT_EQ(output.size(), 36u + kPackets * kSize);
  for (int i = 0; i < kPackets; ++i) {
    const size_t start = 36 + static_cast<size_t>(i) * kSize;
    ASSERT_EQ(output[start], static_cast<uint8_t>(i)) << i;
    ASSERT_EQ(output[start + kSize - 1], static_cast<uint8_t>(i + kSize - 1)) << i;
  }
}

TEST_F(RecordingTest, PacketsFromManyThreadsKeepEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<ICaptureESStream*> streams;
  for (int t = 0; t < kThreads; ++t) streams.push_back(Add(VideoDesc("MJPG", 64, 64)));
  ASSERT_EQ(muxer_->Open(), S_OK);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&streams, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const Bytes payload = {static_cast<uint8_t>(t), static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
        const CapturePacket packet = VideoPacket(payload, i * 10LL, i * 10LL, 10, true);
        streams[t]->WritePacket(&packet, nullptr);
      }
    });
  }
  for (auto& producer : producers) producer.join();
  Drain();
  for (int t = 0; t < kThreads; ++t) {
    const Mp4Track* w = track(t);
    ASSERT_EQ(w->samples().size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(w->samples()[i].dts, i * 10LL) << t;
  }
}

}  // namespace
}  // namespace capmux
