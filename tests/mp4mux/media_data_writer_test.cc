// The media data writer and the durability flusher: batches of samples go
// out in one gathered write straight from their packets, each record
// stamped with its sample's checksum; the flusher then flushes the output,
// then the dump.
#include "mp4mux/media_data_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "mp4mux/durability_flusher.h"
#include "mp4mux/record_checksum.h"
#include "mp4mux/recovery_dump.h"
#include "platform/file_faults.h"
#include "platform/file_trace.h"
#include "support/avio_file.h"
#include "temp_dir.h"

namespace capmux {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::ReadFileBytes;

constexpr char kHeader[] = "HEAD";  // stands for the file's boxes before the media data
constexpr int64_t kHeaderSize = 4;

// A dump record as written: the stream id, then the sample entry as in memory.
struct WrittenRecord {
  uint32_t streamId;
  SampleEntry entry;
};

std::vector<WrittenRecord> ParseRecords(const Bytes& dump) {
  std::vector<WrittenRecord> records(dump.size() / kDumpRecordSize);
  for (size_t i = 0; i < records.size(); ++i) {
    std::memcpy(&records[i].streamId, dump.data() + i * kDumpRecordSize, 4);
    std::memcpy(&records[i].entry, dump.data() + i * kDumpRecordSize + 4, sizeof(SampleEntry));
  }
  return records;
}

class MediaDataWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Files opened while a trace hook is installed name themselves in it.
    platform::SetFileTraceHook(&LogOperation, &operations_);
    output_ = platform::File::Open(dir_.wpath("media.bin").c_str(), platform::OpenMode::kReadWriteCreateTruncate);
    dump_ = platform::File::Open(dir_.wpath("dump.bin").c_str(), platform::OpenMode::kReadWriteCreateTruncate);
    ASSERT_EQ(output_.Write(kHeader, kHeaderSize), kHeaderSize);
    dumpIo_ = MakeFileWriter(&dump_, 4096);
    writer_.Start(kHeaderSize);
  }
  void TearDown() override {
    platform::SetFileFaultHook(nullptr, nullptr);
    platform::SetFileTraceHook(nullptr, nullptr);
  }

  // What the files saw, as "operation file" lines.
  static void LogOperation(const platform::TracedFileOperation& operation, void* context) {
    const char* name = operation.path.find(L"media.bin") != std::wstring_view::npos ? "media" : "dump";
    const char* kind = operation.operation == platform::TracedOperation::kSync ? "sync" : "write";
    if (operation.operation == platform::TracedOperation::kCreate) return;
    static_cast<std::vector<std::string>*>(context)->push_back(std::string(kind) + " " + name);
  }

  // Adds a sample as H.264 goes out: a 4-byte length made on the stack (and
  // gone before the write), then the payload, which stays in its packet.
  // Returns the bytes it adds to the media data.
  Bytes AddSample(uint32_t streamId, const Bytes& payload) {
    PacketPtr packet = queue_.NewPacket(payload.data(), static_cast<int>(payload.size()));
    SampleEntry entry;
    entry.pos = static_cast<uint64_t>(writer_.position());
    entry.size = static_cast<uint32_t>(kNalLengthSize + payload.size());
    {
      uint8_t length[kNalLengthSize] = {0, 0, static_cast<uint8_t>(payload.size() >> 8),
                                        static_cast<uint8_t>(payload.size())};
      writer_.Append(length, sizeof(length));
      std::memset(length, 0xEE, sizeof(length));
    }
    writer_.Append(packet->data, payload.size());
    writer_.EndSample(std::move(packet), streamId, entry);
    Bytes sample = {0, 0, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
    sample.insert(sample.end(), payload.begin(), payload.end());
    return sample;
  }

  // Writes the batch and its records, as the worker does.
  void WriteBatch() {
    writer_.Write();
    for (const PendingDumpRecord& record : writer_.writtenRecords()) {
      WriteDumpRecord(dumpIo_.get(), record.streamId, record.entry);
    }
    avio_flush(dumpIo_.get());
    writer_.writtenRecords().clear();
  }

  // A durability point, by the flusher's thread or (threaded false) inline.
  void MakeDurable(bool threaded = false) {
    WriteBatch();
    writer_.MarkDurabilityPoint();
    DurabilityFlusher flusher(&output_);
    flusher.SetDump(&dump_);
    if (threaded) {
      ASSERT_TRUE(flusher.Start());
    }
    flusher.RequestRound();
    flusher.Drain();
  }

  Bytes Output() const { return ReadFileBytes(dir_.path("media.bin")); }
  Bytes Dump() const { return ReadFileBytes(dir_.path("dump.bin")); }

  testing::TempDir dir_;
  platform::File output_;
  platform::File dump_;
  AvioContextPtr dumpIo_;
  PacketQueue queue_;
  MediaDataWriter writer_{&output_, &queue_};
  std::vector<std::string> operations_;
};

TEST_F(MediaDataWriterTest, ABatchGoesOutInOneWriteItsRecordsRightAfterAndEachProvesItsBytes) {
  for (const bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "on the flusher's thread" : "inline");
    std::vector<uint32_t> streams;
    Bytes expected = Output();
    const size_t recordsBefore = Dump().size() / kDumpRecordSize;
    for (int i = 0; i < 5; ++i) {
      const Bytes payload(static_cast<size_t>(100 + 300 * i), static_cast<uint8_t>(i + 1));
      const Bytes sample = AddSample(static_cast<uint32_t>(i % 2), payload);
      expected.insert(expected.end(), sample.begin(), sample.end());
      streams.push_back(static_cast<uint32_t>(i % 2));
    }
    EXPECT_EQ(writer_.position(), static_cast<int64_t>(expected.size()));
    EXPECT_LT(Output().size(), expected.size()) << "nothing is written before Write";

    operations_.clear();
    WriteBatch();
    EXPECT_EQ(Output(), expected);
    EXPECT_EQ(Dump().size() / kDumpRecordSize, recordsBefore + 5u) << "the records follow their bytes at once";
    EXPECT_TRUE(writer_.HasUndurable());
    MakeDurable(threaded);
    EXPECT_FALSE(writer_.HasUndurable());

    EXPECT_FALSE(writer_.failed());
    // One write for the samples, one for their records, then the flushes:
    // the output's first.
    EXPECT_EQ(operations_, (std::vector<std::string>{"write media", "write dump", "sync media", "sync dump"}));
    const std::vector<WrittenRecord> records = ParseRecords(Dump());
    ASSERT_EQ(records.size(), recordsBefore + 5u);
    for (size_t i = 0; i < 5; ++i) {
      SCOPED_TRACE("record " + std::to_string(i));
      EXPECT_EQ(records[recordsBefore + i].streamId, streams[i]);
      const SampleEntry& entry = records[recordsBefore + i].entry;
      ASSERT_LE(entry.pos + entry.size, expected.size());
      EXPECT_EQ(expected[entry.pos + kNalLengthSize], static_cast<uint8_t>(i + 1));
      ASSERT_NE(entry.flags & kSampleFlagChecksum, 0u);
      SampleBytesInMemory stored(expected.data() + entry.pos, entry.size);
      EXPECT_TRUE(StoredBytesMatchChecksum(stored, streams[i], entry));
    }
  }
}

// A checksum covers the sample's bytes and every field of its record: a
// change of any of them, as a lost write or a torn record leaves, shows.
TEST_F(MediaDataWriterTest, AChecksumFailsForAnyChangedByteOrField) {
  const Bytes sample = AddSample(3, Bytes(700, 9));
  WriteBatch();
  const std::vector<WrittenRecord> records = ParseRecords(Dump());
  ASSERT_EQ(records.size(), 1u);
  const SampleEntry good = records[0].entry;
  SampleBytesInMemory intact(sample.data(), sample.size());
  ASSERT_TRUE(StoredBytesMatchChecksum(intact, 3, good));

  Bytes zeroed = sample;
  std::fill(zeroed.begin() + 300, zeroed.end(), 0);
  SampleBytesInMemory lost(zeroed.data(), zeroed.size());
  EXPECT_FALSE(StoredBytesMatchChecksum(lost, 3, good)) << "zeros where the bytes never reached the disk";
  EXPECT_FALSE(StoredBytesMatchChecksum(intact, 2, good)) << "another stream";

  struct Change {
    const char* field;
    void (*apply)(SampleEntry&);
  };
  const Change changes[] = {
      {"pos", [](SampleEntry& e) { e.pos += 1; }},
      {"dts", [](SampleEntry& e) { e.dts += 1; }},
      {"cts", [](SampleEntry& e) { e.cts = 1; }},
      {"flags", [](SampleEntry& e) { e.flags ^= kSampleFlagSync; }},
      {"checksum", [](SampleEntry& e) { e.chunkNumber ^= 0x100; }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.field);
    SampleEntry torn = good;
    change.apply(torn);
    EXPECT_FALSE(StoredBytesMatchChecksum(intact, 3, torn));
  }
  EXPECT_EQ(WithoutChecksum(good).chunkNumber, 0u);
  EXPECT_EQ(WithoutChecksum(good).flags & kSampleFlagChecksum, 0u);
}

int FailEveryWrite(platform::FileOperation operation, void*) {
  return operation == platform::FileOperation::kWrite ? ENOSPC : 0;
}

// A record whose sample's bytes did not reach the file would make a repair
// take whatever lies there for the sample.
TEST_F(MediaDataWriterTest, AFailedWriteKeepsItsRecordsOutAndSticks) {
  AddSample(0, Bytes(1000, 1));
  platform::SetFileFaultHook(&FailEveryWrite, nullptr);
  writer_.Write();
  platform::SetFileFaultHook(nullptr, nullptr);
  MakeDurable();
  EXPECT_TRUE(writer_.failed());

  // The disk takes writes again, but the media data has a hole now: nothing
  // after it is written, while positions go on counting for the tracks.
  AddSample(0, Bytes(500, 2));
  writer_.Write();
  MakeDurable();
  EXPECT_TRUE(writer_.failed());
  EXPECT_EQ(writer_.position(), kHeaderSize + 1004 + 504);
  EXPECT_EQ(Output().size(), static_cast<size_t>(kHeaderSize));
  EXPECT_TRUE(Dump().empty());
}

TEST_F(MediaDataWriterTest, ABatchIsFullAtItsFirstLimit) {
  struct Case {
    const char* name;
    size_t samples;
    size_t payload;
  };
  const Case cases[] = {
      {"samples", MediaDataWriter::kBatchSamples, 10},
      {"bytes", 2, MediaDataWriter::kBatchBytes / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i + 1 < c.samples; ++i) AddSample(0, Bytes(c.payload, 1));
    EXPECT_FALSE(writer_.BatchFull());
    AddSample(0, Bytes(c.payload, 1));
    EXPECT_TRUE(writer_.BatchFull());
    writer_.Write();
    EXPECT_FALSE(writer_.BatchFull());
  }
  // One sample of many units: as many pieces as a gathered write takes.
  const Bytes units(MediaDataWriter::kBatchPieces * 8, 3);
  PacketPtr packet = queue_.NewPacket(units.data(), static_cast<int>(units.size()));
  for (size_t i = 0; i + 1 < MediaDataWriter::kBatchPieces; ++i) writer_.Append(packet->data + i * 8, 8);
  EXPECT_FALSE(writer_.BatchFull());
  writer_.Append(packet->data + units.size() - 8, 8);
  EXPECT_TRUE(writer_.BatchFull());
  writer_.EndSample(std::move(packet), 0, SampleEntry{});
  writer_.Write();
}

}  // namespace
}  // namespace capmux
