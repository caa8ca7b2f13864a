// The trailing event box: the side path rule, the raw copy of a finished side
// file and the validated copy of one cut off by a crash.
#include "events/event_box.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "events/event_side_file.h"
#include "events/external_muxer.h"
#include "mp4/box_bytes.h"
#include "side_file_reader.h"

namespace capmux {
namespace {

using testing::BoxBytes;
using testing::Bytes;
using testing::ReadFileBytes;

// Only the file name loses its extension: a folder's '.' never moves the
// side file out of the output's folder, and a name without one still gets it.
TEST(SidePathTest, ReplacesTheFileNamesExtension) {
  const struct {
    const wchar_t* output;
    const wchar_t* side;
    const wchar_t* alternate;
  } cases[] = {
      {L"/rec/a.mp4", L"/rec/a.exf", L"/rec/a.mp4.exf"},
      {L"/home/me/a.b.mp4", L"/home/me/a.b.exf", L"/home/me/a.b.mp4.exf"},
      {L"/rec.d/clip", L"/rec.d/clip.exf", L"/rec.d/clip.exf"},
      {L"cam.1/out", L"cam.1/out.exf", L"cam.1/out.exf"},
      {L"take", L"take.exf", L"take.exf"},
      {L"/v/.take", L"/v/.take.exf", L"/v/.take.exf"},
      {L"/v/take.", L"/v/take.exf", L"/v/take..exf"},
      {L"/v/events.exf", L"/v/events.exf.exf", L"/v/events.exf.exf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SidePathFor(c.output), c.side) << c.output;
    EXPECT_EQ(AlternateSidePathFor(c.output), c.alternate) << c.output;
  }
}

class EventBoxTest : public ::testing::Test {
 protected:
  std::wstring SidePath() const { return dir_.wpath("rec.exf"); }
  // A finished side file with one 'keyb' stream and records of 10, 0 and 5 bytes.
  Bytes FinishedSideFile() {
    CFFCaptureExternalMuxer muxer;
    muxer.sidePath = SidePath();
    muxer.streams = {.eventStreamIds = {256},
                     .eventStreamCodes = {CaptureFourCC("keyb")},
                     .streamIds = {0, 256},
                     .streamTags = {3, 4}};
    EXPECT_TRUE(muxer.OpenFile());
    for (int i = 0; i < 3; ++i) {
      const Bytes payload(i == 0 ? 10 : i == 1 ? 0 : 5, static_cast<uint8_t>(0x30 + i));
      CapturePacket packet;
      packet.kind = kCaptureStreamEvents;
      packet.data = payload.data();
      packet.size = static_cast<int32_t>(payload.size());
      packet.pts = packet.dts = 1000 * i;
      muxer.Intake(packet, 256);
    }
    EXPECT_TRUE(muxer.Start());
    muxer.Stop();
    return ReadFileBytes(dir_.path("rec.exf"));
  }
  void WriteSide(const Bytes& bytes) {
    std::ofstream(testing::PathFromUtf8(dir_.path("rec.exf")), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  Bytes Box(bool validate) {
    return BoxBytes([&](BoxWriter& out) { WriteEventBox(out, SidePath(), validate); });
  }

  testing::TempDir dir_;
};

const Bytes kEmptyBox = {0, 0, 0, 12, 's', 'k', 'i', 'p', 'C', 'P', 'T', 'F'};

TEST_F(EventBoxTest, WithoutASideFile) {
  EXPECT_EQ(BoxBytes([](BoxWriter& out) { WriteEventBox(out, L"", false); }), kEmptyBox);
  EXPECT_EQ(Box(false), kEmptyBox) << "no file at the path";
  EXPECT_EQ(Box(true), kEmptyBox);
}

TEST_F(EventBoxTest, RawCopyHoldsTheSideFileByteForByte) {
  const Bytes side = FinishedSideFile();
  const Bytes box = Box(false);
  ASSERT_EQ(box.size(), side.size() + 8);
  EXPECT_EQ(testing::ReadU32(box, 0), side.size() + 8);
  EXPECT_EQ(Bytes(box.begin() + 4, box.begin() + 8), (Bytes{'s', 'k', 'i', 'p'}));
  EXPECT_EQ(Bytes(box.begin() + 8, box.end()), side);
}

TEST_F(EventBoxTest, ValidatedCopyOfACutOffSideFileRebuildsTheIndex) {
  const Bytes finished = FinishedSideFile();
  const auto parsed = testing::ParseSideFile(finished);
  ASSERT_TRUE(parsed.has_value());
  // As a crash leaves it: no index table, index offset and count still 0.
  Bytes cut(finished.begin(), finished.begin() + static_cast<ptrdiff_t>(parsed->indexOffset));
  std::fill_n(cut.begin() + static_cast<ptrdiff_t>(parsed->indexHeaderAt), 8, 0);
  std::fill_n(cut.begin() + static_cast<ptrdiff_t>(parsed->indexHeaderAt) + 16, 4, 0);
  WriteSide(cut);
  const Bytes box = Box(true);
  EXPECT_EQ(testing::ReadU32(box, 0), finished.size() + 8);
  EXPECT_EQ(Bytes(box.begin() + 8, box.end()), finished) << "the same bytes as the completed file";
}

TEST_F(EventBoxTest, ValidatedCopyStopsAtTheFirstDamagedRecord) {
  const Bytes finished = FinishedSideFile();
  const auto parsed = testing::ParseSideFile(finished);
  ASSERT_TRUE(parsed.has_value());
  Bytes damaged(finished.begin(), finished.begin() + static_cast<ptrdiff_t>(parsed->indexOffset));
  damaged.back() = 0x00;  // the third record lacks its 0xDF
  WriteSide(damaged);
  const Bytes box = Box(true);
  const auto copy = testing::ParseSideFile(Bytes(box.begin() + 8, box.end()));
  ASSERT_TRUE(copy.has_value());
  ASSERT_EQ(copy->records.size(), 2u);
  EXPECT_EQ(copy->recordCount, 2u);
  EXPECT_EQ(copy->indexOffset, parsed->records[2].start) << "the index follows the second record";
  ASSERT_EQ(copy->index.size(), 2u);
  EXPECT_EQ(copy->index[0], parsed->records[0].entry);
  EXPECT_EQ(copy->index[1], parsed->records[1].entry);
  EXPECT_EQ(testing::ReadU32(box, 0), box.size());
}

// Writes of the side file that never reached the disk leave zeros, or a
// record torn at a sector: the events end at the first record that is not
// whole, and every one before it goes in.
TEST_F(EventBoxTest, ValidatedCopyEndsAtTheFirstRecordThatIsNotWhole) {
  const Bytes finished = FinishedSideFile();
  const auto parsed = testing::ParseSideFile(finished);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->records.size(), 3u);
  // As a crash leaves it: no index table, index offset and count still 0.
  Bytes cut(finished.begin(), finished.begin() + static_cast<ptrdiff_t>(parsed->indexOffset));
  std::fill_n(cut.begin() + static_cast<ptrdiff_t>(parsed->indexHeaderAt), 8, 0);
  std::fill_n(cut.begin() + static_cast<ptrdiff_t>(parsed->indexHeaderAt) + 16, 4, 0);
  const auto recordAt = [&](size_t i) { return static_cast<ptrdiff_t>(parsed->records.at(i).start); };
  constexpr ptrdiff_t kEntry = 1;  // after the start marker
  const struct {
    const char* name;
    std::function<void(Bytes&)> damage;
    size_t kept;
  } cases[] = {
      {"a page of zeros after the last record", [](Bytes& b) { b.resize(b.size() + 4096, 0); }, 3},
      {"the last record read as zeros", [&](Bytes& b) { std::fill(b.begin() + recordAt(2), b.end(), 0); }, 2},
      {"the last record torn inside its entry",
       [&](Bytes& b) { std::fill(b.begin() + recordAt(2) + kEntry + 16, b.end(), 0); }, 2},
      {"zeros over the second record, the third whole",
       [&](Bytes& b) { std::fill(b.begin() + recordAt(1), b.begin() + recordAt(2), 0); }, 1},
      {"the second record's entry torn, its markers whole",
       [&](Bytes& b) { std::fill_n(b.begin() + recordAt(1) + kEntry, 16, 0); }, 1},
      // Stream 256 becomes 0, the media stream.
      {"the second record of no event stream", [&](Bytes& b) { b[static_cast<size_t>(recordAt(1) + kEntry + 1)] = 0; },
       1},
      {"the second record pointing at another payload",
       [&](Bytes& b) { ++b[static_cast<size_t>(recordAt(1) + kEntry + 8)]; }, 1},
  };
  for (const auto& c : cases) {
    Bytes side = cut;
    c.damage(side);
    WriteSide(side);
    const Bytes box = Box(true);
    EXPECT_EQ(testing::ReadU32(box, 0), box.size()) << c.name;
    const auto copy = testing::ParseSideFile(Bytes(box.begin() + 8, box.end()));
    ASSERT_TRUE(copy.has_value()) << c.name;
    ASSERT_EQ(copy->records.size(), c.kept) << c.name;
    EXPECT_EQ(copy->recordCount, c.kept) << c.name;
    ASSERT_EQ(copy->index.size(), c.kept) << c.name;
    for (size_t i = 0; i < c.kept; ++i) {
      EXPECT_EQ(copy->records[i].entry, parsed->records[i].entry) << c.name;
      EXPECT_EQ(copy->records[i].payload, parsed->records[i].payload) << c.name;
      EXPECT_EQ(copy->index[i], parsed->records[i].entry) << c.name;
    }
  }
}

TEST_F(EventBoxTest, ValidatedCopyOfDamagedHeaders) {
  const Bytes finished = FinishedSideFile();
  const Bytes runsToTheEnd = {0, 0, 0, 0, 's', 'k', 'i', 'p'};
  struct Case {
    const char* name;
    Bytes side;
    Bytes box;  // empty: only check that the box starts with size 0
  };
  Bytes hugeCount = finished;
  hugeCount[4] = hugeCount[5] = hugeCount[6] = hugeCount[7] = 0xFF;
  Bytes hugeRecord(finished.begin(), finished.begin() + 52 + 1 + 24);
  hugeRecord.insert(hugeRecord.end(), {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0});
  // A whole header and nothing more goes in as a completed side file with no
  // events: what Close carries of a recording without any.
  const auto parsed = testing::ParseSideFile(finished);
  ASSERT_TRUE(parsed.has_value());
  const size_t recordsAt = parsed->indexHeaderAt + 20;
  Bytes noEvents(finished.begin(), finished.begin() + static_cast<ptrdiff_t>(recordsAt));
  for (int i = 0; i < 8; ++i) noEvents[parsed->indexHeaderAt + i] = static_cast<uint8_t>(uint64_t{recordsAt} >> (8 * i));
  std::fill_n(noEvents.begin() + static_cast<ptrdiff_t>(parsed->indexHeaderAt) + 16, 4, 0);
  Bytes noEventsBox = {0, 0, 0, 0, 's', 'k', 'i', 'p'};
  noEventsBox[3] = static_cast<uint8_t>(recordsAt + 8);
  noEventsBox.insert(noEventsBox.end(), noEvents.begin(), noEvents.end());
  const Case cases[] = {
      {"a 2-byte side file", {'C', 'P'}, kEmptyBox},
      {"not a side file", {'R', 'I', 'F', 'F', 0, 0, 0, 0}, runsToTheEnd},
      {"an event stream count beyond the file", hugeCount, {}},
      {"a record size beyond the file", hugeRecord, noEventsBox},
  };
  for (const Case& c : cases) {
    WriteSide(c.side);
    const Bytes box = Box(true);
    if (!c.box.empty()) {
      EXPECT_EQ(box, c.box) << c.name;
    } else {
      EXPECT_EQ(testing::ReadU32(box, 0), 0u) << c.name << ": the header is cut short";
      EXPECT_LT(box.size(), finished.size() + 8) << c.name;
    }
  }
}

}  // namespace
}  // namespace capmux
