// capmux repair: cut-off recordings made playable through CaptureFixMP4File,
// judged by ffprobe and by the events they still carry.
#include <gtest/gtest.h>

#include "box_tree.h"
#include "cut_off.h"

namespace capmux::testing {
namespace {

TEST(CapmuxRepair, KilledRecordingPlaysWithEveryWholeEvent) {
  TempDir dir;
  const std::string out = dir.path("killed.mp4");
  ASSERT_TRUE(KillRecordingMidway(out));
  const nlohmann::json before = RunCapmux({"info", out, "--json"}).json();
  EXPECT_FALSE(before.at("playable"));
  EXPECT_TRUE(before.at("dump").at("present"));
  EXPECT_TRUE(before.at("side_file").at("present"));
  const nlohmann::json sideEvents = RunCapmux({"events", dir.path("killed.exf"), "--json"}).json();
  ASSERT_FALSE(sideEvents.at("events").empty());

  const ToolRun run = RunCapmux({"repair", out});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("recovered: 2 tracks"), std::string::npos) << run.out;
  EXPECT_FALSE(PathExists(out + ".midx"));
  EXPECT_FALSE(PathExists(dir.path("killed.exf")));

  const nlohmann::json probe = Probe(out);
  ASSERT_FALSE(probe.is_null());
  EXPECT_EQ(ProbeStream(probe, "video").at("codec_name"), "h264");
  EXPECT_EQ(ProbeStream(probe, "audio").at("codec_name"), "aac");
  EXPECT_GT(Packets(ProbeStream(probe, "video")), 0);
  EXPECT_TRUE(DecodesCleanly(out));
  EXPECT_TRUE(BoxTreeIsSound(out));
  // The box carries what the side file held when the process died.
  const nlohmann::json boxEvents = RunCapmux({"events", out, "--json"}).json();
  EXPECT_TRUE(boxEvents.at("complete"));
  EXPECT_EQ(boxEvents.at("events"), sideEvents.at("events"));
  EXPECT_NE(run.out.find(std::to_string(sideEvents.at("events").size()) + " events"), std::string::npos) << run.out;
}

TEST(CapmuxRepair, ReleasedMuxerGetsEverySampleBack) {
  TempDir dir;
  const std::string out = dir.path("released.mp4");
  const ReleasedRecording fed = ReleaseWithoutClose(out);
  ASSERT_TRUE(PathExists(out + ".midx"));
  const ToolRun run = RunCapmux({"repair", out});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json probe = Probe(out);
  ASSERT_FALSE(probe.is_null());
  EXPECT_EQ(Packets(ProbeStream(probe, "video")), fed.videoPackets);
  EXPECT_EQ(Packets(ProbeStream(probe, "audio")), fed.audioPackets);
  EXPECT_NE(run.out.find("recovered: 2 tracks, " + std::to_string(fed.videoPackets + fed.audioPackets) + " samples"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(DecodesCleanly(out));
  EXPECT_TRUE(BoxTreeIsSound(out));
}

TEST(CapmuxRepair, ScanFindsEveryRecordingWithADump) {
  TempDir dir;
  std::filesystem::create_directories(dir.path("day1/morning"));
  ASSERT_TRUE(KillRecordingMidway(dir.path("day1/morning/a.mp4")));
  ReleaseWithoutClose(dir.path("day1/b.mp4"));
  ASSERT_EQ(RunCapmux({"record", dir.path("finished.mp4"), "--seconds", "0.3", "--size", "64x64"}).status, 0);

  const ToolRun run = RunCapmux({"repair", "--scan", dir.path("")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("2 of 2 recordings play"), std::string::npos) << run.out;
  for (const char* name : {"day1/morning/a.mp4", "day1/b.mp4"}) {
    EXPECT_FALSE(PathExists(dir.path(name) + ".midx")) << name;
    EXPECT_TRUE(DecodesCleanly(dir.path(name))) << name;
    EXPECT_TRUE(BoxTreeIsSound(dir.path(name)));
  }
  EXPECT_EQ(run.out.find("finished.mp4"), std::string::npos) << run.out;

  const ToolRun again = RunCapmux({"repair", "--scan", dir.path("")});
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("no recording with a recovery dump"), std::string::npos) << again.out;
}

// A folder the scan cannot open (its permissions, which hold for the tool
// even when the tests run as root) is reported on one line, and the
// recordings in the other folders are still repaired.
TEST(CapmuxRepair, ScanReportsAnUnreadableFolderAndGoesOn) {
  TempDir dir;
  const std::string locked = dir.path("a-locked"), hidden = dir.path("a-locked/c.mp4");
  std::filesystem::create_directories(locked);
  std::filesystem::create_directories(dir.path("b-later"));
  ReleaseWithoutClose(dir.path("top.mp4"));
  ReleaseWithoutClose(hidden);
  ReleaseWithoutClose(dir.path("b-later/b.mp4"));
  std::filesystem::permissions(locked, std::filesystem::perms::none);

  ChildLimits limits;
  limits.obeyPermissions = true;
  const ToolRun run = RunCapmux({"repair", "--scan", dir.path("")}, limits);
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
  // Every recording it found plays.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "capmux: cannot read " + locked + ": Permission denied\n");
  EXPECT_NE(run.out.find("2 of 2 recordings play"), std::string::npos) << run.out;
  for (const char* name : {"top.mp4", "b-later/b.mp4"}) {
    EXPECT_TRUE(DecodesCleanly(dir.path(name))) << name;
    EXPECT_TRUE(BoxTreeIsSound(dir.path(name)));
  }
  EXPECT_TRUE(PathExists(hidden + ".midx"));
}

TEST(CapmuxRepair, FilesThatEndUnplayableFailTheRun) {
  TempDir dir;
  const std::string broken = dir.path("broken.mp4"), good = dir.path("good.mp4"), text = dir.path("notes.txt");
  ReleaseWithoutClose(broken);
  ReleaseWithoutClose(good);
  // A dump that is not one: the library refuses and leaves both files alone.
  std::ofstream(broken + ".midx", std::ios::trunc) << "garbage, not a recovery dump";
  std::ofstream(text) << "not a recording\n";

  const ToolRun run = RunCapmux({"repair", broken, good, dir.path("missing.mp4"), text});
  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> lines = run.errLines();
  ASSERT_EQ(lines.size(), 3u) << run.err;
  EXPECT_NE(lines[0].find("capmux: " + broken + ": repair failed"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("cannot open " + dir.path("missing.mp4")), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(text + ": no recovery dump beside it, and it does not play"), std::string::npos) << lines[2];
  EXPECT_NE(run.out.find("1 of 4 recordings play"), std::string::npos) << run.out;
  EXPECT_TRUE(PathExists(broken + ".midx"));
  EXPECT_TRUE(DecodesCleanly(good));
  EXPECT_TRUE(BoxTreeIsSound(good));
}

// A repair the library refuses is reported with the library's reason, not
// with whatever it logged last; a repair that went through and still left a
// file that does not play says so, without a reason left from another file.
struct RefusalCase {
  const char* says;  // how the line goes on after "repair failed: "
  // Damages the cut-off recording at `path` (and its dump) the way the case needs.
  void (*damage)(const std::string& path);
};

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                static_cast<std::streamsize>(bytes.size()));
}

// ftyp (20 bytes) and wide (8): a recording's first boxes, before its mdat
// header (8 more).
constexpr size_t kBoxesBeforeMdat = 28, kMdatHeader = 8;

void KeepFirstBytes(const std::string& path, size_t count) {
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  WriteBytes(path, {bytes.begin(), bytes.begin() + count});
}

const RefusalCase kRefusals[] = {
    {"[CMP4CaptureMuxer::FixOutputFile] Version not compatible",
     [](const std::string& path) { std::ofstream(path + ".midx", std::ios::trunc) << "garbage, not a recovery dump"; }},
    {"[CMP4CaptureMuxer::FixOutputFile] Stream count error",
     [](const std::string& path) {
       // The dump's magic is 16 bytes, the stream count the 4 after it.
       constexpr size_t kCountOffset = 16;
       std::vector<uint8_t> dump = ReadFileBytes(path + ".midx");
       std::fill_n(dump.begin() + kCountOffset, 4, 0xFF);
       WriteBytes(path + ".midx", dump);
     }},
    {"[CMP4CaptureMuxer::FixOutputFile] Stream parse error",
     [](const std::string& path) {
       const std::vector<uint8_t> dump = ReadFileBytes(path + ".midx");
       WriteBytes(path + ".midx", {dump.begin(), dump.begin() + 120});
     }},
    {"[CMP4CaptureMuxer::FixOutputFile] no ftyp return",
     [](const std::string& path) { std::ofstream(path, std::ios::trunc) << "not a recording\n"; }},
    {"[CMP4CaptureMuxer::FixOutputFile] no mdat return",
     [](const std::string& path) { KeepFirstBytes(path, kBoxesBeforeMdat); }},
    // No sample reached the disk: nothing to recover, and no movie of nothing
    // that would look finished.
    {"[CMP4CaptureMuxer::FixOutputFile] No sample to recover, files kept",
     [](const std::string& path) { KeepFirstBytes(path, kBoxesBeforeMdat + kMdatHeader); }},
};

TEST(CapmuxRepair, FailureQuotesItsOwnReason) {
  TempDir dir;
  std::vector<std::string> args = {"repair"};
  for (size_t i = 0; i < std::size(kRefusals); ++i) {
    args.push_back(dir.path("refused" + std::to_string(i) + ".mp4"));
    ReleaseWithoutClose(args.back());
    kRefusals[i].damage(args.back());
  }
  const ToolRun run = RunCapmux(args);
  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> lines = run.errLines();
  ASSERT_EQ(lines.size(), std::size(kRefusals)) << run.err;
  for (size_t i = 0; i < std::size(kRefusals); ++i) {
    const std::string expected = "capmux: " + args[i + 1] + ": repair failed: " + kRefusals[i].says;
    EXPECT_EQ(lines[i].substr(0, expected.size()), expected);
  }
}

TEST(CapmuxRepair, FinishedFileNeedsNothing) {
  TempDir dir;
  const std::string out = dir.path("done.mp4");
  ASSERT_EQ(RunCapmux({"record", out, "--seconds", "0.3", "--size", "64x64"}).status, 0);
  const std::vector<uint8_t> bytes = ReadFileBytes(out);
  const ToolRun run = RunCapmux({"repair", out});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("nothing to repair"), std::string::npos) << run.out;
  EXPECT_EQ(ReadFileBytes(out), bytes);
}

TEST(CapmuxRepair, ScanOfAMissingDirectoryIsOneLine) {
  TempDir dir;
  const ToolRun run = RunCapmux({"repair", "--scan", dir.path("nowhere")});
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.errLines().size(), 1u) << run.err;
  EXPECT_NE(run.err.find("not a directory"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace capmux::testing
