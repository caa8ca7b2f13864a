// capmux info: boxes, tracks, metadata, events and the files beside a
// recording, checked against what was recorded and against the file itself.
#include <gtest/gtest.h>

#include "cut_off.h"

namespace capmux::testing {
namespace {

TEST(CapmuxInfo, DescribesAFinishedRecording) {
  TempDir dir;
  const std::string out = dir.path("take.mp4");
  ASSERT_EQ(RunCapmux({"record", out, "--type", "SMP4", "--seconds", "1", "--size", "320x240"}).status, 0);
  const ToolRun run = RunCapmux({"info", out, "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json j = run.json();
  EXPECT_TRUE(j.at("playable"));
  EXPECT_EQ(j.at("size"), ReadFileBytes(out).size());

  std::vector<std::string> types;
  uint64_t next = 0;
  for (const auto& box : j.at("boxes")) {
    types.push_back(box.at("type"));
    EXPECT_EQ(box.at("offset"), next);
    next += box.at("size").get<uint64_t>();
  }
  EXPECT_EQ(types, (std::vector<std::string>{"ftyp", "wide", "mdat", "moov", "skip"}));
  EXPECT_EQ(next, j.at("size"));

  ASSERT_EQ(j.at("tracks").size(), 2u);
  const nlohmann::json video = j.at("tracks")[0], audio = j.at("tracks")[1];
  EXPECT_EQ(video.at("codec"), "h264");
  EXPECT_EQ(video.at("width"), 320);
  EXPECT_EQ(video.at("height"), 240);
  EXPECT_NEAR(video.at("frame_rate").get<double>(), 30.0, 0.001);
  EXPECT_EQ(video.at("samples"), 30);
  EXPECT_EQ(video.at("key_frames"), 1);  // a key frame every two seconds
  EXPECT_NEAR(video.at("duration").get<double>(), 1.0, 0.001);
  EXPECT_EQ(audio.at("codec"), "aac");
  EXPECT_EQ(audio.at("sample_rate"), 48000);
  EXPECT_EQ(audio.at("channels"), 2);
  EXPECT_EQ(audio.at("samples"), 47);
  EXPECT_EQ(audio.at("samples"), audio.at("key_frames"));

  EXPECT_EQ(j.at("metadata").at("title"), "capmux synthetic screen recording");
  const nlohmann::json events = RunCapmux({"events", out, "--json"}).json();
  EXPECT_EQ(j.at("events").at("total"), events.at("events").size());
  EXPECT_EQ(j.at("events").at("streams"), events.at("streams"));
  EXPECT_FALSE(j.at("dump").at("present"));
  EXPECT_EQ(j.at("dump").at("path"), out + ".midx");
  EXPECT_FALSE(j.at("side_file").at("present"));
  EXPECT_EQ(j.at("side_file").at("path"), dir.path("take.exf"));

  const ToolRun text = RunCapmux({"info", out});
  ASSERT_EQ(text.status, 0);
  for (const char* line : {"  ftyp  offset            0  size           20", "h264", "320x240", "48000 Hz 2 ch",
                           "title = capmux synthetic screen recording", "events: 3 streams, 19 events"})
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
}

TEST(CapmuxInfo, CutOffRecordingShowsItsDumpAndNoTracks) {
  TempDir dir;
  const std::string out = dir.path("cut.mp4");
  ReleaseWithoutClose(out);
  const ToolRun run = RunCapmux({"info", out, "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json j = run.json();
  EXPECT_FALSE(j.at("playable"));
  EXPECT_TRUE(j.contains("problem"));
  EXPECT_TRUE(j.at("tracks").empty());
  EXPECT_TRUE(j.at("events").is_null());
  EXPECT_TRUE(j.at("dump").at("present"));
  ASSERT_EQ(j.at("boxes").size(), 3u);
  EXPECT_EQ(j.at("boxes")[2].at("type"), "mdat");
  EXPECT_EQ(j.at("boxes")[2].at("offset").get<uint64_t>() + j.at("boxes")[2].at("size").get<uint64_t>(),
            j.at("size"));
  EXPECT_NE(RunCapmux({"info", out}).out.find("(present: repairable)"), std::string::npos);
}

TEST(CapmuxInfo, WavShowsItsTrackWithoutBoxes) {
  TempDir dir;
  const std::string out = dir.path("tone.wav");
  ASSERT_EQ(RunCapmux({"record", out, "--type", "WAV", "--seconds", "0.5"}).status, 0);
  const nlohmann::json j = RunCapmux({"info", out, "--json"}).json();
  EXPECT_EQ(j.at("format"), "wav");
  EXPECT_TRUE(j.at("boxes").empty());
  ASSERT_EQ(j.at("tracks").size(), 1u);
  EXPECT_EQ(j.at("tracks")[0].at("codec"), "pcm_s16le");
  EXPECT_NEAR(j.at("duration").get<double>(), 24 * 1024 / 48000.0, 0.01);
}

// Metadata is whatever bytes a file carries; JSON holds only Unicode. Bytes
// that are not UTF-8 show as U+FFFD, with a note on standard error.
TEST(CapmuxInfo, MetadataThatIsNotUtf8IsReplacedAndSaidSo) {
  TempDir dir;
  const std::string out = dir.path("odd.mp4");
  {
    const Module module(&DllGetClassObject, &CaptureFixMP4File);
    ICaptureMultiplexer* muxer = module.CreateMuxer(CaptureFourCC("CMP4"), WidePathOf(out));
    ASSERT_NE(muxer, nullptr);
    ICaptureMultiplexerMetaSetting* meta = nullptr;
    ASSERT_EQ(muxer->QueryInterface(IID_ICaptureMultiplexerMetaSetting, reinterpret_cast<void**>(&meta)), S_OK);
    EXPECT_EQ(meta->SetMetaData("title", "caf\xe9 \xff take"), S_OK);  // Latin-1, and a byte no text has
    meta->Release();
    const HostStream audio = AudioStream(MakePcmS16(48000, 2, 1024, 4));
    ASSERT_EQ(muxer->AddStream(&audio.desc, nullptr, nullptr), S_OK);
    ASSERT_EQ(muxer->Open(), S_OK);
    ASSERT_EQ(muxer->Close(), S_OK);
    muxer->Release();
  }
  const ToolRun run = RunCapmux({"info", out, "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.json().at("metadata").at("title"), "caf\xef\xbf\xbd \xef\xbf\xbd take");
  ASSERT_EQ(run.errLines().size(), 1u) << run.err;
  EXPECT_NE(run.err.find("capmux: note: " + out + ": metadata that is not UTF-8"), std::string::npos) << run.err;
  EXPECT_EQ(RunCapmux({"info", out}).status, 0) << "the text form prints the bytes as they are";
}

TEST(CapmuxInfo, UnreadableFilesAreOneLine) {
  TempDir dir;
  const std::string text = dir.path("notes.txt");
  std::ofstream(text) << "no media here\n";
  const struct {
    std::string file, says;
  } cases[] = {
      {dir.path("missing.mp4"), "cannot open " + dir.path("missing.mp4")},
      {dir.path(""), dir.path("") + " is a directory"},
      {text, text + " is not an MP4 file"},
  };
  for (const auto& c : cases) {
    const ToolRun run = RunCapmux({"info", c.file});
    EXPECT_EQ(run.status, 1) << c.file;
    ASSERT_EQ(run.errLines().size(), 1u) << run.err;
    EXPECT_NE(run.err.find("capmux: " + c.says), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace capmux::testing
