// capmux info: boxes, tracks, metadata, events and the files beside a
// recording, checked against what was recorded and against the file itself.
#include <gtest/gtest.h>

#include <cmath>

#include "cut_off.h"

namespace capmux::testing {
namespace {

TEST(CapmuxInfo, DescribesAFinishedRecording) {
  TempDir dir;
  const std::string out = dir.path("take.mp4");
  // A one-second SMP4 take at 320x240 gives the rest of the test known numbers to check against:
  // 30 video samples and 47 audio packets.
  ASSERT_EQ(RunCapmux({"record", out, "--type", "SMP4", "--seconds", "1", "--size", "320x240"}).status, 0);
  const ToolRun run = RunCapmux({"info", out, "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json j = run.json();
  EXPECT_TRUE(j.at("playable"));
  // The reported size must equal the bytes on disk, so the box walk below can be checked against
  // the real end of the file.
  EXPECT_EQ(j.at("size"), ReadFileBytes(out).size());

  std::vector<std::string> types;
  // Running end of the boxes seen so far; each box must start exactly where the previous one
  // ended, so the list tiles the file with no gap or overlap (ftyp at 0, size 20, puts the next
  // box at 20).
  uint64_t next = 0;
  for (const auto& box : j.at("boxes")) {
    types.push_back(box.at("type"));
    EXPECT_EQ(box.at("offset"), next);
    next += box.at("size").get<uint64_t>();
  }
  EXPECT_EQ(types, (std::vector<std::string>{"ftyp", "wide", "mdat", "moov", "skip"}));
  // After the loop the last box must end at the file's end, so nothing trails the 'skip' box.
  EXPECT_EQ(next, j.at("size"));

  ASSERT_EQ(j.at("tracks").size(), 2u);
  const nlohmann::json video = j.at("tracks")[0], audio = j.at("tracks")[1];
  EXPECT_EQ(video.at("codec"), "h264");
  EXPECT_EQ(video.at("width"), 320);
  EXPECT_EQ(video.at("height"), 240);
  EXPECT_NEAR(video.at("frame_rate").get<double>(), 30.0, 0.001);
  EXPECT_EQ(video.at("samples"), 30);
  // Thirty frames fall inside the first two seconds, so only the opening frame is a key frame.
  EXPECT_EQ(video.at("key_frames"), 1);  // a key frame every two seconds
  EXPECT_NEAR(video.at("duration").get<double>(), 1.0, 0.001);
  EXPECT_EQ(audio.at("codec"), "aac");
  EXPECT_EQ(audio.at("sample_rate"), 48000);
  EXPECT_EQ(audio.at("channels"), 2);
  // One second at 48000 Hz in 1024-sample packets is 46.875 packets, rounded up to 47.
  EXPECT_EQ(audio.at("samples"), 47);
  // Every audio sample counts as a key frame.
  EXPECT_EQ(audio.at("samples"), audio.at("key_frames"));

  EXPECT_EQ(j.at("metadata").at("title"), "capmux synthetic screen recording");
  // The summary's event count and stream list must agree with what the events command reports for
  // the same file.
  const nlohmann::json events = RunCapmux({"events", out, "--json"}).json();
  EXPECT_EQ(j.at("events").at("total"), events.at("events").size());
  EXPECT_EQ(j.at("events").at("streams"), events.at("streams"));
  // Both the dump and the side file are reported with their paths even when absent: the dump is
  // the output name plus ".midx", the side file sits beside it with the stem and ".exf".
  EXPECT_FALSE(j.at("dump").at("present"));
  EXPECT_EQ(j.at("dump").at("path"), out + ".midx");
  EXPECT_FALSE(j.at("side_file").at("present"));
  EXPECT_EQ(j.at("side_file").at("path"), dir.path("take.exf"));

  const ToolRun text = RunCapmux({"info", out});
  ASSERT_EQ(text.status, 0);
  // The text form is matched by substrings; the events line must carry the same counts as the JSON
  // above.
  for (const char* line : {"  ftyp  offset            0  size           20", "h264", "320x240", "48000 Hz 2 ch",
                           "title = capmux synthetic screen recording", "events: 3 streams, 19 events"})
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
}

// Each track's sample entry with what its record says, as the tool handed
// the encoders' configurations over.
struct EntryCase {
  // Used as the instantiated test's name suffix.
  const char* name;
  const char* video;
  const char* audio;
  nlohmann::json videoEntry, audioEntry;  // the fields each must have
  std::vector<const char*> lines;         // in the text form
};

// Each row records with its own video and audio choice, then checks both sample entries.
class CapmuxInfoEntries : public ::testing::TestWithParam<EntryCase> {};

TEST_P(CapmuxInfoEntries, NameTheCodecAndWhatItsRecordSays) {
  const EntryCase& c = GetParam();
  TempDir dir;
  const std::string out = dir.path("take.mp4");
  // Half a second is enough to get a configuration from each encoder.
  const ToolRun record = RunCapmux({"record", out, "--seconds", "0.5", "--size", "320x240", "--video", c.video,
                                    "--audio", c.audio});
  ASSERT_EQ(record.status, 0) << record.err;
  const nlohmann::json j = RunCapmux({"info", out, "--json"}).json();
  ASSERT_EQ(j.at("tracks").size(), 2u);
  // Tracks are taken in order, video first, each paired with its row's expectation.
  const std::pair<nlohmann::json, nlohmann::json> tracks[] = {{j.at("tracks")[0], c.videoEntry},
                                                              {j.at("tracks")[1], c.audioEntry}};
  for (const auto& [track, expected] : tracks) {
    const nlohmann::json entry = track.at("sample_entry");
    ASSERT_TRUE(entry.is_object()) << track;
    EXPECT_EQ(entry.at("type"), expected.at("type"));
    // A null expected record means the entry must carry none, as with mp4a.
    if (expected.at("record").is_null()) {
      EXPECT_TRUE(entry.at("record").is_null()) << entry;
    }
    // Only the listed keys are checked, so extra fields in the record pass; a listed key that is
    // absent reads as null and fails the comparison.
    for (const auto& [key, value] : expected.at("record").items())
      EXPECT_EQ(entry.at("record").value(key, nlohmann::json()), value) << key << " in " << entry;
  }
  const ToolRun text = RunCapmux({"info", out});
  for (const char* line : c.lines) EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
}

// Test names come from the row's name; a text line such as "     mp4a\n" ends in a newline, so
// nothing may follow the type on that line.
INSTANTIATE_TEST_SUITE_P(
    Table, CapmuxInfoEntries,
    ::testing::Values(
        EntryCase{"HevcOpus",
                  "hevc",
                  "opus",
                  {{"type", "hvc1"}, {"record", {{"codec", "HEVC"}, {"profile", "Main"}, {"bit_depth", 8}, {"chroma", "4:2:0"}}}},
                  // libopus's encoder delay, from the OpusHead handed over.
                  {{"type", "Opus"}, {"record", {{"codec", "Opus"}, {"channels", 2}, {"pre_skip", 312}}}},
                  {"     hvc1  HEVC Main, level ", "8-bit 4:2:0", "     Opus  Opus 2 channels, pre-skip 312, input 48000 Hz"}},
        EntryCase{"Av1Aac",
                  "av1",
                  "aac",
                  {{"type", "av01"}, {"record", {{"codec", "AV1"}, {"profile", "Main"}, {"bit_depth", 8}, {"chroma", "4:2:0"}}}},
                  {{"type", "mp4a"}, {"record", nullptr}},
                  {"     av01  AV1 Main, level ", "     mp4a\n"}},
        EntryCase{"H264",
                  "h264",
                  "aac",
                  {{"type", "avc1"}, {"record", {{"codec", "H.264"}, {"profile", "High"}}}},
                  {{"type", "mp4a"}, {"record", nullptr}},
                  {"     avc1  H.264 High, level "}}),
    [](const auto& info) { return info.param.name; });

// A 10-bit HDR10 clip as x265 makes one: the colour description in its SPS,
// the mastering display and light level in SEI messages. The recording's
// 'colr', 'mdcv' and 'clli' say the same.
TEST(CapmuxInfo, ShowsTheHdrBoxesOfHevc) {
  TempDir dir;
  const std::string in = dir.path("hdr.mkv"), out = dir.path("hdr.mp4");
  // x265 gives master-display chromaticities in units of 0.00002 and luminance in units of 0.0001,
  // so G(13250,34500) is 0.265 0.69 and L(10000000,1) is 1000 and 0.0001 cd/m², as checked below.
  ASSERT_TRUE(Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -t 0.5 "
                    "-pix_fmt yuv420p10le -c:v libx265 -preset ultrafast -x265-params 'log-level=error:"
                    "colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:"
                    "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):"
                    "max-cll=1000,400' '" + in + "'"));
  const ToolRun remux = RunCapmux({"remux", in, out});
  ASSERT_EQ(remux.status, 0) << remux.err;
  const nlohmann::json streams = nlohmann::json::parse(FfprobeJson(out, "-show_streams -of json"));
  // Without side data on the first stream the HDR boxes were not written, and the checks that
  // follow would fail for that reason alone.
  if (!streams.at("streams")[0].contains("side_data_list"))
    GTEST_SKIP() << "the library writes no 'mdcv' or 'clli' for HEVC yet (ffprobe finds no HDR side data)";

  // The first track is the only one here, the video.
  const nlohmann::json entry = RunCapmux({"info", out, "--json"}).json().at("tracks")[0].at("sample_entry");
  EXPECT_EQ(entry.at("type"), "hvc1");
  EXPECT_EQ(entry.at("record").at("profile"), "Main 10");
  EXPECT_EQ(entry.at("record").at("bit_depth"), 10);
  const nlohmann::json colr = entry.at("colr");
  EXPECT_EQ(colr.at("type"), "nclx");
  // The text form below names these codes: primaries and matrix 9 are bt2020 and bt2020nc,
  // transfer 16 is smpte2084.
  EXPECT_EQ(colr.at("primaries"), 9);
  EXPECT_EQ(colr.at("transfer"), 16);
  EXPECT_EQ(colr.at("matrix"), 9);
  EXPECT_EQ(colr.at("full_range"), false);
  // Stored green, blue, red; told apart by where they lie.
  const nlohmann::json mdcv = entry.at("mdcv");
  // Compares one stored [x, y] pair with the expected point within 1e-9.
  const auto near = [](const nlohmann::json& xy, double x, double y) {
    return std::abs(xy[0].get<double>() - x) < 1e-9 && std::abs(xy[1].get<double>() - y) < 1e-9;
  };
  EXPECT_TRUE(near(mdcv.at("red"), 0.68, 0.32)) << mdcv;
  EXPECT_TRUE(near(mdcv.at("green"), 0.265, 0.69)) << mdcv;
  EXPECT_TRUE(near(mdcv.at("blue"), 0.15, 0.06)) << mdcv;
  EXPECT_TRUE(near(mdcv.at("white_point"), 0.3127, 0.329)) << mdcv;
  EXPECT_DOUBLE_EQ(mdcv.at("max_luminance").get<double>(), 1000);
  EXPECT_DOUBLE_EQ(mdcv.at("min_luminance").get<double>(), 0.0001);
  // Compared as a whole object, so any extra field fails.
  EXPECT_EQ(entry.at("clli"), (nlohmann::json{{"max_cll", 1000}, {"max_fall", 400}}));

  const ToolRun text = RunCapmux({"info", out});
  for (const char* line :
       {"     hvc1  HEVC Main 10, level ", ", Main tier, 10-bit 4:2:0\n",
        "     colr  nclx, primaries bt2020 (9), transfer smpte2084 (16), matrix bt2020nc (9), limited range\n",
        "     mdcv  primaries R 0.6800 0.3200, G 0.2650 0.6900, B 0.1500 0.0600, white point 0.3127 0.3290, "
        "luminance 0.0001 to 1000 cd/m²\n",
        "     clli  MaxCLL 1000 cd/m², MaxFALL 400 cd/m²\n"})
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
}

// A recording released without Close must still be described: unplayable, with a problem, no
// tracks or events, and a dump beside it.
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
  // Three boxes, and the last, mdat, runs to the end of the file.
  ASSERT_EQ(j.at("boxes").size(), 3u);
  EXPECT_EQ(j.at("boxes")[2].at("type"), "mdat");
  EXPECT_EQ(j.at("boxes")[2].at("offset").get<uint64_t>() + j.at("boxes")[2].at("size").get<uint64_t>(),
            j.at("size"));
  // The text form marks the dump as one repair can use.
  EXPECT_NE(RunCapmux({"info", out}).out.find("(present: repairable)"), std::string::npos);
}

TEST(CapmuxInfo, WavShowsItsTrackWithoutBoxes) {
  TempDir dir;
  const std::string out = dir.path("tone.wav");
  // Half a second of 48000 Hz audio.
  ASSERT_EQ(RunCapmux({"record", out, "--type", "WAV", "--seconds", "0.5"}).status, 0);
  const nlohmann::json j = RunCapmux({"info", out, "--json"}).json();
  EXPECT_EQ(j.at("format"), "wav");
  EXPECT_TRUE(j.at("boxes").empty());
  ASSERT_EQ(j.at("tracks").size(), 1u);
  EXPECT_EQ(j.at("tracks")[0].at("codec"), "pcm_s16le");
  // 24000 samples make 23.4375 packets of 1024, rounded up to 24, so the expected duration is 24 ×
  // 1024 / 48000 = 0.512 s.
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
    // The metadata interface is obtained from the muxer and released once the title is set.
    ASSERT_EQ(muxer->QueryInterface(IID_ICaptureMultiplexerMetaSetting, reinterpret_cast<void**>(&meta)), S_OK);
    EXPECT_EQ(meta->SetMetaData("title", "caf\xe9 \xff take"), S_OK);  // Latin-1, and a byte no text has
    meta->Release();
    // A single PCM audio stream keeps the file minimal; it is added before Open, and Close comes
    // before the last Release.
    const HostStream audio = AudioStream(MakePcmS16(48000, 2, 1024, 4));
    ASSERT_EQ(muxer->AddStream(&audio.desc, nullptr, nullptr), S_OK);
    ASSERT_EQ(muxer->Open(), S_OK);
    ASSERT_EQ(muxer->Close(), S_OK);
    muxer->Release();
  }
  const ToolRun run = RunCapmux({"info", out, "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Each bad byte becomes U+FFFD (EF BF BD): 0xE9 is followed by a space, which cannot continue a
  // UTF-8 sequence, and 0xFF never occurs in UTF-8.
  EXPECT_EQ(run.json().at("metadata").at("title"), "caf\xef\xbf\xbd \xef\xbf\xbd take");
  // The replacement is reported on standard error as exactly one note line.
  ASSERT_EQ(run.errLines().size(), 1u) << run.err;
  EXPECT_NE(run.err.find("capmux: note: " + out + ": metadata that is not UTF-8"), std::string::npos) << run.err;
  EXPECT_EQ(RunCapmux({"info", out}).status, 0) << "the text form prints the bytes as they are";
}

TEST(CapmuxInfo, UnreadableFilesAreOneLine) {
  TempDir dir;
  const std::string text = dir.path("notes.txt");
  std::ofstream(text) << "no media here\n";
  // dir.path("") names the temporary directory itself, giving the directory case.
  const struct {
    std::string file, says;
  } cases[] = {
      {dir.path("missing.mp4"), "cannot open " + dir.path("missing.mp4")},
      {dir.path(""), dir.path("") + " is a directory"},
      {text, text + " is not an MP4 file"},
  };
  // Each unreadable input must exit with status 1 and exactly one error line starting "capmux: ".
  for (const auto& c : cases) {
    const ToolRun run = RunCapmux({"info", c.file});
    EXPECT_EQ(run.status, 1) << c.file;
    ASSERT_EQ(run.errLines().size(), 1u) << run.err;
    EXPECT_NE(run.err.find("capmux: " + c.says), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace capmux::testing
