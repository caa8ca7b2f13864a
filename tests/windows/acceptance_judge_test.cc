// Judges what the acceptance host left in CAPMUX_ACCEPTANCE_DIR under Wine:
// the whole recording holds every sample and event it was given; the
// recording cut off by TerminateProcess was repaired into a file holding
// every sample whose dump record and bytes reached the disk, and every whole
// event record of its side file. FFmpeg reads and decodes both here; the
// script that runs this plays them with FFmpeg and GStreamer on Linux too,
// and takes the packet counts from the file this writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "acceptance_recording.h"
#include "box_tree.h"
#include "dump_reader.h"
#include "side_file_reader.h"
#include "temp_dir.h"
#include "test_media.h"

namespace capmux::testing {
namespace {

namespace rec = capmux::acceptance;

constexpr uint64_t kMediaDataStart = 36;  // after 'ftyp' and the 64-bit 'mdat' header

std::string Folder() {
  const wchar_t* folder = _wgetenv(L"CAPMUX_ACCEPTANCE_DIR");
  return folder == nullptr ? std::string() : Utf8Of(std::filesystem::path(folder));
}

// Video and audio packets per track, as FFmpeg's demuxer reads them.
std::vector<size_t> PacketsPerTrack(const ReadFile& file) {
  std::vector<size_t> counts(file.streams.size(), 0);
  for (const ReadPacket& p : file.packets) ++counts.at(p.streamIndex);
  return counts;
}

// What the Linux side must find, one line per file: the name, the video and
// audio packets, the picture's size.
void NoteCounts(const std::string& name, const std::vector<size_t>& counts) {
  std::ofstream(PathFromUtf8(Folder() + "/counts.txt"), std::ios::app | std::ios::binary)
      << name << ' ' << counts.at(0) << ' ' << counts.at(1) << ' ' << rec::kWidth << ' ' << rec::kHeight << '\n';
}

size_t EventRecords(const std::string& path) {
  const auto payload = TrailingSkipPayload(ReadFileBytes(path));
  if (!payload) return 0;
  const auto events = ParseSideFile(*payload);
  return events ? events->records.size() : 0;
}

void ExpectPlaysAndDecodes(const std::string& path, const ReadFile& file) {
  EXPECT_TRUE(BoxTreeIsSound(path));
  ASSERT_TRUE(file.ok) << file.error;
  ASSERT_EQ(file.streams.size(), 2u);
  EXPECT_EQ(file.streams[0].codecId, AV_CODEC_ID_H264);
  EXPECT_EQ(file.streams[1].codecId, AV_CODEC_ID_AAC);
  const DecodeReport decoded = DecodeMediaFile(path);
  EXPECT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.errors, 0);
}

TEST(AcceptanceJudge, TheWholeRecordingHoldsEverything) {
  ASSERT_FALSE(Folder().empty()) << "CAPMUX_ACCEPTANCE_DIR names the host's folder";
  const std::string path = Folder() + "/" + rec::kWholeName;
  const ReadFile file = ReadMediaFile(path);
  ExpectPlaysAndDecodes(path, file);
  const std::vector<size_t> counts = PacketsPerTrack(file);
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0], static_cast<size_t>(rec::kFrames));
  EXPECT_EQ(counts[1], static_cast<size_t>(rec::kAacFrames));
  EXPECT_EQ(EventRecords(path), static_cast<size_t>(rec::kEvents));
  EXPECT_FALSE(PathExists(path + ".midx"));
  NoteCounts(rec::kWholeName, counts);
}

TEST(AcceptanceJudge, TheCutOffRecordingKeepsWhatReachedTheDisk) {
  ASSERT_FALSE(Folder().empty()) << "CAPMUX_ACCEPTANCE_DIR names the host's folder";
  const std::string path = Folder() + "/" + rec::kCutName;
  const std::string copies = Folder() + "/" + rec::kCrashCopies + "/";
  const std::string stem = std::string(rec::kCutName).substr(0, std::string(rec::kCutName).rfind('.'));

  // What reached the disk: dump records whose sample bytes are in the file.
  const std::vector<uint8_t> cutFile = ReadFileBytes(copies + rec::kCutName);
  const auto dump = ParseDump(ReadFileBytes(copies + rec::kCutName + ".midx"));
  ASSERT_TRUE(dump.has_value()) << "the crash left the dump";
  std::vector<size_t> onDisk(2, 0);
  for (const DumpRecord& r : dump->records) {
    if (r.pos >= kMediaDataStart && r.pos + r.size <= cutFile.size()) ++onDisk.at(r.streamId);
  }
  const auto side = ParseSideFile(ReadFileBytes(copies + stem + ".exf"));
  ASSERT_TRUE(side.has_value()) << "the crash left the side file";

  const ReadFile file = ReadMediaFile(path);
  ExpectPlaysAndDecodes(path, file);
  const std::vector<size_t> counts = PacketsPerTrack(file);
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts, onDisk) << "every sample that reached the disk, and nothing else";
  EXPECT_GT(counts[0], 0u);
  EXPECT_LT(counts[0], static_cast<size_t>(rec::kFrames)) << "it was cut off in the middle";
  EXPECT_EQ(EventRecords(path), side->records.size()) << "every whole event record";
  EXPECT_GT(side->records.size(), 0u);
  EXPECT_FALSE(PathExists(path + ".midx")) << "the repair removes the dump";
  EXPECT_FALSE(PathExists(Folder() + "/" + stem + ".exf")) << "and the side file";
  NoteCounts(rec::kCutName, counts);
}

}  // namespace
}  // namespace capmux::testing
