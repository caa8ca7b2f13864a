// capmux record: synthetic recordings of each output type, judged by ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <set>
#include <span>
#include <thread>

#include "box_tree.h"
#include "tool_run.h"

namespace capmux::testing {
namespace {

struct RecordCase {
  const char* name;
  const char* type;
  double seconds;
  int width, height, fps;
  const char* video = "h264";  // --video, and ffprobe's name for it
  const char* audio = "aac";   // --audio
  bool inBand = false;         // --parameter-sets in-band
};

// ffprobe's name of an --audio choice, and the samples of one packet the
// tool writes (PCM's packets may be regrouped by the container).
struct AudioExpectation {
  const char* codec;
  int packetSamples;
};
AudioExpectation ExpectedAudio(const std::string& choice) {
  if (choice == "opus") return {"opus", 960};
  if (choice == "pcm") return {"pcm_s16le", 0};
  return {"aac", 1024};
}

// Whether a stored video sample (4-byte NAL lengths, or sized OBUs) carries
// the codec's parameter sets: the SPS, VPS+SPS+PPS, or a sequence header.
bool CarriesParameterSets(const std::string& codec, std::span<const uint8_t> sample) {
  if (codec == "av1") {
    const auto obus = SplitObus(sample);
    return obus && std::any_of(obus->begin(), obus->end(), [](const Obu& o) { return o.type == kObuSequenceHeader; });
  }
  const auto nals = SplitLengthPrefixed(sample);
  if (!nals) return false;
  std::set<int> types;
  for (const auto nal : *nals) types.insert(codec == "hevc" ? HevcNalType(nal) : NalType(nal));
  if (codec == "hevc") return types.count(kHevcVps) && types.count(kHevcSps) && types.count(kHevcPps);
  constexpr int kH264Sps = 7, kH264Pps = 8;
  return types.count(kH264Sps) && types.count(kH264Pps);
}

class CapmuxRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(CapmuxRecord, WritesWhatWasAskedFor) {
  const RecordCase& c = GetParam();
  const bool wav = std::string(c.type) == "WAV";
  TempDir dir;
  const std::string out = dir.path(wav ? "take.wav" : "take.mp4");
  std::vector<std::string> args = {"record", out, "--type", c.type, "--seconds", std::to_string(c.seconds), "--size",
                                   std::to_string(c.width) + "x" + std::to_string(c.height), "--fps",
                                   std::to_string(c.fps)};
  if (!wav) args.insert(args.end(), {"--video", c.video, "--audio", c.audio});
  if (c.inBand) args.insert(args.end(), {"--parameter-sets", "in-band"});
  const ToolRun run = RunCapmux(args);
  ASSERT_EQ(run.status, 0) << run.err;
  // Not a terminal: no progress bar, nothing on standard error.
  EXPECT_TRUE(run.err.empty()) << run.err;
  EXPECT_NE(run.out.find("recorded " + out), std::string::npos) << run.out;

  const nlohmann::json probe = Probe(out);
  ASSERT_FALSE(probe.is_null());
  const nlohmann::json audio = ProbeStream(probe, "audio");
  ASSERT_FALSE(audio.is_null());
  const AudioExpectation expected = ExpectedAudio(wav ? "pcm" : c.audio);
  EXPECT_EQ(audio.at("codec_name"), expected.codec);
  EXPECT_EQ(audio.at("sample_rate"), "48000");
  EXPECT_EQ(audio.at("channels"), 2);
  if (expected.packetSamples == 0) {
    // A muxer may regroup PCM; the samples must add up.
    const int packets = static_cast<int>(std::ceil(c.seconds * 48000 / 1024));
    EXPECT_NEAR(Seconds(wav ? probe.at("format").at("duration") : audio.at("duration")), packets * 1024 / 48000.0,
                0.01);
  } else {
    const int packets = static_cast<int>(std::ceil(c.seconds * 48000 / expected.packetSamples));
    EXPECT_EQ(Packets(audio), packets);
    // Opus's pre-skip (6.5 ms of encoder delay) is not shown.
    EXPECT_NEAR(Seconds(audio.at("duration")), packets * expected.packetSamples / 48000.0, 0.007);
  }

  const nlohmann::json video = ProbeStream(probe, "video");
  if (wav) {
    EXPECT_TRUE(video.is_null());
    return;
  }
  ASSERT_FALSE(video.is_null());
  const int frames = static_cast<int>(std::lround(c.seconds * c.fps));
  EXPECT_EQ(video.at("codec_name"), c.video);
  EXPECT_EQ(video.at("width"), c.width);
  EXPECT_EQ(video.at("height"), c.height);
  EXPECT_EQ(Packets(video), frames);
  EXPECT_NEAR(Seconds(video.at("duration")), static_cast<double>(frames) / c.fps, 0.002);
  EXPECT_TRUE(DecodesCleanly(out));
  EXPECT_TRUE(BoxTreeIsSound(out));

  // In band, every key frame brings its parameter sets, as a GPU encoder's
  // do; apart, H.264's and HEVC's stay in the configuration (AV1 repeats its
  // sequence header either way).
  const ReadFile read = ReadMediaFile(out);
  ASSERT_TRUE(read.ok) << read.error;
  int keyFrames = 0;
  for (const ReadPacket& p : read.packets) {
    if (read.streams[p.streamIndex].type != AVMEDIA_TYPE_VIDEO || !p.key) continue;
    ++keyFrames;
    EXPECT_EQ(CarriesParameterSets(c.video, p.data), c.inBand || std::string(c.video) == "av1")
        << "key frame at " << p.pts;
  }
  EXPECT_EQ(keyFrames, (frames + 2 * c.fps - 1) / (2 * c.fps));

  // The events box closes the file: 'skip' with "CPTF", the bare 12 bytes
  // when no events were recorded.
  const std::vector<uint8_t> bytes = ReadFileBytes(out);
  const nlohmann::json info = RunCapmux({"info", out, "--json"}).json();
  const nlohmann::json last = info.at("boxes").back();
  EXPECT_EQ(last.at("type"), "skip");
  EXPECT_EQ(last.at("offset").get<size_t>() + last.at("size").get<size_t>(), bytes.size());
  EXPECT_EQ(std::string(bytes.begin() + last.at("offset").get<long>() + 8,
                        bytes.begin() + last.at("offset").get<long>() + 12),
            "CPTF");
  if (std::string(c.type) == "CMP4") {
    EXPECT_EQ(last.at("size"), 12);
  } else {
    EXPECT_GT(last.at("size"), 12);
  }
  EXPECT_FALSE(PathExists(out + ".midx"));
}

INSTANTIATE_TEST_SUITE_P(Table, CapmuxRecord,
                         ::testing::Values(RecordCase{"Cmp4", "CMP4", 1, 320, 240, 30},
                                           RecordCase{"Smp4HalfSecond", "SMP4", 0.5, 160, 120, 15},
                                           RecordCase{"Cmp4At25Fps", "CMP4", 1.2, 640, 360, 25},
                                           RecordCase{"Wav", "WAV", 1, 320, 240, 30},
                                           // Every number option at the least it takes.
                                           RecordCase{"SmallestSizeAndRate", "CMP4", 2, 16, 16, 1},
                                           RecordCase{"HevcOpus", "CMP4", 1, 320, 240, 30, "hevc", "opus"},
                                           RecordCase{"Av1", "CMP4", 1, 320, 240, 30, "av1", "aac"},
                                           RecordCase{"Smp4HevcOpus", "SMP4", 0.5, 160, 120, 15, "hevc", "opus"},
                                           // libaom, as SVT-AV1 takes no picture under 64x64.
                                           RecordCase{"Av1PcmSmallest", "CMP4", 1, 16, 16, 1, "av1", "pcm"},
                                           // Three key frames each (one every two seconds).
                                           RecordCase{"H264InBand", "CMP4", 4.5, 160, 120, 10, "h264", "aac", true},
                                           RecordCase{"HevcInBand", "SMP4", 4.5, 160, 120, 10, "hevc", "opus", true},
                                           RecordCase{"Av1InBand", "CMP4", 4.5, 160, 120, 10, "av1", "opus", true}),
                         [](const auto& info) { return info.param.name; });

TEST(CapmuxRecordPacing, RealtimeTakesAsLongAsTheRecording) {
  TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  const ToolRun run = RunCapmux({"record", dir.path("live.mp4"), "--seconds", "1", "--size", "160x120", "--realtime"});
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(run.status, 0) << run.err;
  // A lower bound only: pacing must not be skipped.
  EXPECT_GE(elapsed, 0.9);
  EXPECT_EQ(Packets(ProbeStream(Probe(dir.path("live.mp4")), "video")), 30);
  EXPECT_TRUE(BoxTreeIsSound(dir.path("live.mp4")));
}

TEST(CapmuxRecordPacing, InterruptStopsEarlyAndFinishesTheFile) {
  TempDir dir;
  const std::string out = dir.path("stopped.mp4");
  const pid_t pid = StartCapmux({"record", out, "--type", "SMP4", "--seconds", "60", "--size", "160x120", "--realtime"},
                                dir.path("out.txt"), dir.path("err.txt"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  kill(pid, SIGINT);
  ASSERT_EQ(WaitFor(pid), 0) << ReadText(dir.path("err.txt"));
  EXPECT_NE(ReadText(dir.path("out.txt")).find("stopped early"), std::string::npos);
  const nlohmann::json probe = Probe(out);
  ASSERT_FALSE(probe.is_null());
  EXPECT_LT(Seconds(probe.at("format").at("duration")), 30);
  EXPECT_GT(Packets(ProbeStream(probe, "video")), 0);
  EXPECT_TRUE(BoxTreeIsSound(out));
  EXPECT_FALSE(PathExists(out + ".midx"));
  EXPECT_FALSE(PathExists(dir.path("stopped.exf")));
}

TEST(CapmuxRecordErrors, UnwritableOutputIsOneLine) {
  TempDir dir;
  for (const std::string& out : {dir.path("missing/take.mp4"), dir.path("")}) {
    const ToolRun run = RunCapmux({"record", out, "--seconds", "0.2", "--size", "64x64"});
    EXPECT_EQ(run.status, 1) << out;
    ASSERT_EQ(run.errLines().size(), 1u) << run.err;
    EXPECT_NE(run.err.find("capmux: cannot write " + out), std::string::npos) << run.err;
  }
}

// The MP4 muxer takes paths of up to 1018 characters (the dump's name adds
// five); a longer one that the file system still takes makes Open fail, and
// the tool quotes the library's error line.
TEST(CapmuxRecordErrors, RefusedOpenQuotesTheLibrarysError) {
  constexpr size_t kPathLength = 1020;
  const std::string component(200, 'd');
  TempDir dir;
  std::string folder = dir.path("");
  while (folder.size() + component.size() + 1 < kPathLength - 20) folder += component + "/";
  std::filesystem::create_directories(folder);
  const std::string out = folder + std::string(kPathLength - folder.size() - 4, 'f') + ".mp4";
  ASSERT_EQ(out.size(), kPathLength);
  const ToolRun run = RunCapmux({"record", out, "--seconds", "0.2", "--size", "64x64"});
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.errLines().size(), 1u) << run.err;
  EXPECT_EQ(run.err.rfind("capmux: cannot start the recording " + out +
                              ": Error: [CMP4CaptureMuxer::Open] open Failed File:",
                          0),
            0u)
      << run.err;
}

}  // namespace
}  // namespace capmux::testing
