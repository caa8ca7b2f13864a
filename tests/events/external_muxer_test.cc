// The event side file, byte for byte.
#include "events/external_muxer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "side_file_reader.h"
#include "temp_dir.h"

namespace capmux {
namespace {

using testing::ReadFileBytes;
using Bytes = std::vector<uint8_t>;

// Appends value as four bytes, lowest first, the byte order that every 32-bit field of the
// expected side file uses here.
void PutWord(Bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The 64-bit counterpart of PutWord, also lowest byte first; it is used for the index offset.
void PutWide(Bytes& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The packet only points into payload, so payload must stay alive until Intake has taken the
// packet; dts is set equal to pts.
CapturePacket Event(const Bytes& payload, int64_t pts) {
  CapturePacket packet;
  packet.kind = kCaptureStreamEvents;
  packet.data = payload.data();
  packet.size = static_cast<int32_t>(payload.size());
  packet.pts = pts;
  packet.dts = pts;
  return packet;
}

class ExternalMuxerTest : public ::testing::Test {
 protected:
  // Builds a muxer whose side file is events.exf in the test's own directory. Each event id gets
  // the code "keyb", while streamIds and tags are paired position by position in the header.
  // OpenFile must succeed before Start is called.
  std::unique_ptr<CFFCaptureExternalMuxer> Make(std::vector<uint32_t> eventIds, std::vector<uint32_t> streamIds,
                                                std::vector<uint32_t> tags) {
    auto muxer = std::make_unique<CFFCaptureExternalMuxer>();
    muxer->sidePath = dir_.wpath("events.exf");
    for (uint32_t id : eventIds) {
      muxer->streams.eventStreamIds.push_back(id);
      muxer->streams.eventStreamCodes.push_back(CaptureFourCC("keyb"));
    }
    muxer->streams.streamIds = std::move(streamIds);
    muxer->streams.streamTags = std::move(tags);
    EXPECT_TRUE(muxer->OpenFile());
    return muxer;
  }
  Bytes File() { return ReadFileBytes(dir_.path("events.exf")); }

  testing::TempDir dir_;
};

TEST_F(ExternalMuxerTest, NoEventsGiveA48ByteFile) {
  // Two stream entries and no event streams: 12 bytes of magic and counts, 16 bytes of id and tag
  // pairs, then 20 bytes of index header, 48 in all.
  auto muxer = Make({}, {0, 1}, {5, 7});
  ASSERT_TRUE(muxer->Start());
  muxer->Stop();
  Bytes expected = {'C', 'P', 'T', 'F'};
  PutWord(expected, 0);
  PutWord(expected, 2);
  // Each pair is written as stream id then tag: (0, 5), then (1, 7).
  for (uint32_t v : {0u, 5u, 1u, 7u}) PutWord(expected, v);
  PutWide(expected, 48);  // the index offset points at the end of the file
  // A record count of 0, as nothing was taken in.
  PutWord(expected, 0);
  expected.insert(expected.end(), {'E', 'X', 'I', 'D'});
  PutWord(expected, 0);
  EXPECT_EQ(File(), expected);
}

TEST_F(ExternalMuxerTest, RecordsAndTheIndex) {
  // With one event stream and one stream pair the header takes 32 bytes and the index header 20
  // more, so the first record starts at 52.
  auto muxer = Make({256}, {256}, {9});
  const Bytes ten(10, 0x11), none, five = {1, 2, 3, 4, 5};
  // Queued before Start: still the first record.
  muxer->Intake(Event(ten, 1000), 256);
  ASSERT_TRUE(muxer->Start());
  muxer->Intake(Event(none, 2000), 256);
  muxer->Intake(Event(five, 3000), 256);
  muxer->Stop();

  const Bytes bytes = File();
  const auto side = testing::ParseSideFile(bytes);
  ASSERT_TRUE(side.has_value());
  EXPECT_EQ(side->indexHeaderAt, 32u) << "H = 12 + 12 x 1 + 8 x 1";
  ASSERT_EQ(side->records.size(), 3u);
  // A record takes 34 bytes besides its payload: the 10-byte one ends at 52 + 44, the empty one 34
  // bytes later, and the 5-byte one 39 bytes after that.
  const uint64_t starts[] = {52, 52 + 44, 52 + 44 + 34};
  const uint32_t sizes[] = {10, 0, 5};
  const int64_t pts[] = {1000, 2000, 3000};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(side->records[i].start, starts[i]);
    // payloadOffset points 33 bytes into the record, past its head.
    EXPECT_EQ(side->records[i].entry.payloadOffset, starts[i] + 33);
    EXPECT_EQ(side->records[i].entry.size, sizes[i]);
    EXPECT_EQ(side->records[i].entry.pts, pts[i]);
    EXPECT_EQ(side->records[i].entry.streamId, 256u);
  }
  EXPECT_EQ(side->records[0].payload, ten);
  EXPECT_EQ(side->records[2].payload, five);
  EXPECT_EQ(side->recordCount, 3u);
  // The index follows the last record directly: 130 + 39 = 169.
  EXPECT_EQ(side->indexOffset, 52u + 44 + 34 + 39);
  // Three entries of 32 bytes each.
  EXPECT_EQ(bytes.size(), side->indexOffset + 96) << "a 96-byte index table ends the file";
  ASSERT_EQ(side->index.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(side->index[i], side->records[i].entry);
}

TEST_F(ExternalMuxerTest, RecordsAreOnDiskWhileRecording) {
  auto muxer = Make({256}, {256}, {0});
  ASSERT_TRUE(muxer->Start());
  const Bytes payload(7, 0x42);
  muxer->Intake(Event(payload, 5), 256);
  // The record is written as soon as the thread takes it; the header stays
  // incomplete (index offset and count 0) until the stop.
  const size_t expected = 52 + 7 + 34;
  // Polls the file every 5 ms for up to 10 s until the one record has made it 93 bytes long; past
  // the deadline the assertions below report whatever was found.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (File().size() < expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto side = testing::ParseSideFile(File());
  ASSERT_TRUE(side.has_value());
  EXPECT_EQ(side->records.size(), 1u);
  EXPECT_EQ(side->indexOffset, 0u);
  EXPECT_EQ(side->recordCount, 0u);
  // Stop comes only after the checks, so they see the file as it stands during recording.
  muxer->Stop();
}

TEST_F(ExternalMuxerTest, UnusablePacketsAreDropped) {
  auto muxer = Make({256}, {256}, {0});
  // Neither packet may become a record: one has a negative size, and the other claims 4 bytes over
  // an empty payload. Both are queued before Start.
  CapturePacket negative = Event({}, 0);
  negative.size = -1;
  CapturePacket missing = Event({}, 0);
  missing.size = 4;
  muxer->Intake(negative, 256);
  muxer->Intake(missing, 256);
  ASSERT_TRUE(muxer->Start());
  muxer->Stop();
  // recordCount is written at Stop, so 0 here means both packets were left out.
  EXPECT_EQ(testing::ParseSideFile(File())->recordCount, 0u);
}

TEST_F(ExternalMuxerTest, EventsFromManyThreadsKeepEachThreadsOrder) {
  // 8000 events over four event streams, with one writer thread per stream and each stream's pts
  // counting up from 0.
  constexpr int kThreads = 4, kPerThread = 2000;
  auto muxer = Make({256, 257, 258, 259}, {256, 257, 258, 259}, {0, 0, 0, 0});
  ASSERT_TRUE(muxer->Start());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&muxer, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The payload carries the thread number and the two low bytes of i, keeping each record
        // distinct.
        const Bytes payload = {static_cast<uint8_t>(t), static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
        muxer->Intake(Event(payload, i), 256 + t);
      }
    });
  }
  // Stop runs only after every thread has joined, so all 8000 Intake calls have returned first.
  for (auto& thread : threads) thread.join();
  muxer->Stop();  // every event handed over is written
  const auto side = testing::ParseSideFile(File());
  ASSERT_TRUE(side.has_value());
  ASSERT_EQ(side->records.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(side->recordCount, side->records.size());
  std::vector<int64_t> next(kThreads, 0);
  // Records of different threads may interleave in any way; only each stream's own pts must run in
  // order without gaps, and next[t] holds the value that stream must show next.
  for (const auto& record : side->records) {
    const int t = static_cast<int>(record.entry.streamId) - 256;
    ASSERT_EQ(record.entry.pts, next[t]++);
  }
}

}  // namespace
}  // namespace capmux
