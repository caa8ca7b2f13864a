// capmux events: the synthetic user's events read back from a finished
// recording and from side files cut off by a crash.
#include <gtest/gtest.h>

#include <filesystem>

#include "cut_off.h"

namespace capmux::testing {
namespace {

// Reads the word-th 32-bit little-endian value from a hex string of eight digits a word, taking
// byte pairs from the last to the first: for "01000000" and word 0, i runs 3 down to 0 and only
// the pair at i = 0 adds 1, so v = 1. The string must hold at least (word + 1) * 8 hex digits, or
// substr or stoul throws.
uint32_t LeWord(const std::string& hex, size_t word) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | std::stoul(hex.substr(word * 8 + i * 2, 2), nullptr, 16);
  return v;
}

// One recording, made once for the whole suite and only read by its tests; dir_ is static so the
// file lasts from SetUpTestSuite to TearDownTestSuite, and File() may be called only between the
// two.
class CapmuxEvents : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    // One second at 320x240 fixes the event counts and the pointer bounds checked below.
    ASSERT_EQ(RunCapmux({"record", File(), "--type", "SMP4", "--seconds", "1", "--size", "320x240"}).status, 0);
  }
  static void TearDownTestSuite() { dir_.reset(); }
  static std::string File() { return dir_->path("take.mp4"); }

  static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> CapmuxEvents::dir_;

TEST_F(CapmuxEvents, JsonHoldsTheSyntheticUsersEvents) {
  const ToolRun run = RunCapmux({"events", File(), "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json j = run.json();
  EXPECT_EQ(j.at("source"), "mp4");
  EXPECT_TRUE(j.at("complete"));
  EXPECT_EQ(j.at("cut_off_bytes"), 0);
  // One second: keys go down every 250 ms and up 100 ms later, the pointer
  // reports every 100 ms, one marker at the start.
  std::map<std::string, int> expected = {{"keyb", 8}, {"mice", 10}, {"mark", 1}};
  std::map<uint32_t, std::string> typeOf;
  ASSERT_EQ(j.at("streams").size(), 3u);
  // typeOf maps each stream's id to its type so that every event can be checked against the stream
  // it names.
  for (const auto& s : j.at("streams")) {
    EXPECT_EQ(s.at("events"), expected.at(s.at("type")));
    typeOf[s.at("id")] = s.at("type");
  }
  EXPECT_EQ(typeOf.size(), 3u);  // distinct ids
  EXPECT_EQ(j.at("stream_tags").size(), 5u);  // video, audio and the three event streams

  std::string typed;
  double lastTime = -1;
  for (const auto& e : j.at("events")) {
    const std::string type = e.at("type"), data = e.at("data");
    EXPECT_EQ(typeOf.at(e.at("stream")), type);
    // size counts bytes while data is hex, two digits a byte.
    EXPECT_EQ(e.at("size").get<size_t>() * 2, data.size());
    // pts counts ten million units a second: a pts of 5000000 is 0.5 s.
    EXPECT_DOUBLE_EQ(e.at("time").get<double>(), e.at("pts").get<int64_t>() / 1e7);
    EXPECT_GE(e.at("time").get<double>(), lastTime);
    lastTime = e.at("time");
    // A keyb record is 8 bytes; only records whose second word is 1 add their first word as a
    // character, and four of the eight do, spelling the text checked at the end.
    if (type == "keyb") {
      ASSERT_EQ(data.size(), 16u);
      if (LeWord(data, 1) == 1) typed += static_cast<char>(LeWord(data, 0));
      EXPECT_LE(LeWord(data, 1), 1u);
    } else if (type == "mice") {
      // A mice record is three words: the first two must lie inside the 320x240 frame, the third
      // is always 1.
      ASSERT_EQ(data.size(), 24u);
      EXPECT_LT(LeWord(data, 0), 320u);
      EXPECT_LT(LeWord(data, 1), 240u);
      EXPECT_EQ(LeWord(data, 2), 1u);
    } else {
      EXPECT_EQ(data, "6d61726b65722031");  // "marker 1"
      EXPECT_EQ(e.at("pts"), 0);
    }
  }
  EXPECT_EQ(typed, "CAPM");
}

// 19 is the 8 keyb, 10 mice and 1 mark events; the marker row shows its type padded, its size of 8
// and its data as hex.
TEST_F(CapmuxEvents, TextListsTheSameEvents) {
  const ToolRun run = RunCapmux({"events", File()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind(File() + ": 3 event streams, 19 events, index complete", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("0.000000"), std::string::npos);
  EXPECT_NE(run.out.find("mark      8  6d61726b65722031"), std::string::npos) << run.out;
}

TEST(CapmuxEventsCutOff, SideFileListsEveryWholeRecord) {
  TempDir dir;
  const std::string out = dir.path("crash.mp4"), side = dir.path("crash.exf");
  ASSERT_TRUE(KillRecordingMidway(out));
  // cut_off_bytes is the tail that forms no whole record, so the file's size less it is where the
  // last whole record ends.
  const nlohmann::json whole = RunCapmux({"events", side, "--json"}).json();
  EXPECT_EQ(whole.at("source"), "side-file");
  EXPECT_FALSE(whole.at("complete"));
  const size_t count = whole.at("events").size();
  ASSERT_GT(count, 10u);
  const uintmax_t recordsEnd = std::filesystem::file_size(side) - whole.at("cut_off_bytes").get<uintmax_t>();

  // Cut the last whole record in half: it is left out, the rest stays.
  std::filesystem::resize_file(side, recordsEnd - 5);
  // Five bytes short of that end the last record is partial: it is dropped and every earlier event
  // must compare equal one by one.
  const ToolRun run = RunCapmux({"events", side, "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json cut = run.json();
  ASSERT_EQ(cut.at("events").size(), count - 1);
  EXPECT_GT(cut.at("cut_off_bytes"), 0);
  for (size_t i = 0; i + 1 < count; ++i) EXPECT_EQ(cut.at("events")[i], whole.at("events")[i]);
  const ToolRun text = RunCapmux({"events", side});
  EXPECT_NE(text.out.find("no index"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("cut off at the end left out"), std::string::npos) << text.out;

  // Cut inside the stream table: nothing to read.
  std::filesystem::resize_file(side, 10);
  const ToolRun header = RunCapmux({"events", side});
  // A header cut short fails with status 1, unlike the 2 of bad arguments.
  EXPECT_EQ(header.status, 1);
  EXPECT_NE(header.err.find("malformed event data in " + side), std::string::npos) << header.err;
}

// Each file here fails with status 1, empty standard output and one error line: one missing, the
// scratch directory itself, a text file, an MJPEG MP4 made by ffmpeg, and a CMP4 whose muxer was
// released without Close.
TEST(CapmuxEventsErrors, FilesWithoutEventsAreOneLine) {
  TempDir dir;
  const std::string text = dir.path("notes.txt"), plain = dir.path("plain.mp4"), cut = dir.path("cut.mp4");
  std::ofstream(text) << "hello\n";
  ASSERT_TRUE(Shell("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x64:rate=10 -t 0.5 -c:v mjpeg '" + plain +
                    "'"));
  // Only the file is used; the packet counts it returns are not needed here.
  ReleaseWithoutClose(cut);
  const struct {
    std::string file, says;
  } cases[] = {
      {dir.path("missing.mp4"), "cannot open " + dir.path("missing.mp4")},
      {dir.path(""), dir.path("") + " is a directory"},
      {text, text + " is not an MP4 file or an event side file"},
      {plain, plain + " holds no CPTF box"},
      {cut, cut + " holds no CPTF box"},
  };
  for (const auto& c : cases) {
    const ToolRun run = RunCapmux({"events", c.file, "--json"});
    EXPECT_EQ(run.status, 1) << c.file;
    EXPECT_TRUE(run.out.empty()) << run.out;
    ASSERT_EQ(run.errLines().size(), 1u) << run.err;
    EXPECT_NE(run.err.find("capmux: " + c.says), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace capmux::testing
