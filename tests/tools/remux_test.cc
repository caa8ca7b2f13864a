// capmux remux: inputs made by the ffmpeg CLI in the containers and forms a
// host's files come in, fed through the module and judged by ffprobe.
#include <gtest/gtest.h>

#include "box_tree.h"
#include "cut_off.h"

namespace capmux::testing {
namespace {

const char kSource[] =
    "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -f lavfi "
    "-i sine=frequency=440:sample_rate=48000 -t 1 ";

struct RemuxCase {
  const char* name;
  const char* file;
  const char* codecs;  // ffmpeg arguments
  const char* video;   // expected codec names
  const char* audio;
};

class CapmuxRemux : public ::testing::TestWithParam<RemuxCase> {
 protected:
  TempDir dir_;
};

TEST_P(CapmuxRemux, FeedsEveryPacketThroughTheModule) {
  const RemuxCase& c = GetParam();
  const std::string in = dir_.path(c.file), out = dir_.path("out.mp4");
  ASSERT_TRUE(Shell(std::string(kSource) + c.codecs + " '" + in + "'"));
  const ToolRun run = RunCapmux({"remux", in, out});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.err.empty()) << run.err;

  const nlohmann::json input = Probe(in), output = Probe(out);
  ASSERT_FALSE(output.is_null());
  for (const auto& [type, codec] : {std::pair{"video", c.video}, std::pair{"audio", c.audio}}) {
    SCOPED_TRACE(type);
    const nlohmann::json from = ProbeStream(input, type), to = ProbeStream(output, type);
    ASSERT_FALSE(to.is_null());
    EXPECT_EQ(to.at("codec_name"), codec);
    EXPECT_EQ(Packets(to), Packets(from));
    EXPECT_NEAR(Seconds(to.at("duration")), 1.0, 0.05);
  }
  EXPECT_EQ(ProbeStream(output, "video").at("width"), 320);
  EXPECT_TRUE(DecodesCleanly(out));
  EXPECT_TRUE(BoxTreeIsSound(out));
  EXPECT_FALSE(PathExists(out + ".midx"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CapmuxRemux,
    ::testing::Values(
        // avcC parameter sets, length-prefixed pictures with B-frames.
        RemuxCase{"MovAvcC", "in.mov", "-c:v libx264 -preset superfast -bf 2 -c:a aac", "h264", "aac"},
        // Matroska gives B-frames no decode times.
        RemuxCase{"MatroskaWithoutDts", "in.mkv", "-c:v libx264 -preset superfast -bf 2 -c:a aac", "h264", "aac"},
        // Annex B with parameter sets in band, AAC behind ADTS headers.
        RemuxCase{"TransportStreamAnnexBAdts", "in.ts", "-c:v libx264 -preset superfast -bf 2 -c:a aac", "h264",
                  "aac"},
        RemuxCase{"AviMjpegPcm", "in.avi", "-c:v mjpeg -c:a pcm_s16le", "mjpeg", "pcm_s16le"},
        RemuxCase{"MovMjpegPcmMono", "mono.mov", "-c:v mjpeg -c:a pcm_s16le -ac 1 -ar 44100", "mjpeg", "pcm_s16le"},
        // hvcC parameter sets, length-prefixed pictures with B-frames and no
        // decode times.
        RemuxCase{"MatroskaHevc", "in.mkv", "-c:v libx265 -preset ultrafast -x265-params log-level=error -c:a aac",
                  "hevc", "aac"},
        // Annex B with the parameter sets in band (no global header), Opus
        // in PES packets.
        RemuxCase{"TransportStreamHevcOpus", "in.ts",
                  "-c:v libx265 -preset ultrafast -x265-params log-level=error -c:a libopus", "hevc", "opus"},
        // av1C, and Opus whose first packet lies before 0 by its pre-skip.
        RemuxCase{"WebmAv1Opus", "in.webm", "-c:v libsvtav1 -preset 12 -c:a libopus", "av1", "opus"},
        // hvcC and dOps (which FFmpeg reads as an OpusHead) from MP4.
        RemuxCase{"Mp4HevcOpus", "in.mp4",
                  "-c:v libx265 -preset ultrafast -x265-params log-level=error -tag:v hvc1 -c:a libopus", "hevc",
                  "opus"}),
    [](const auto& info) { return info.param.name; });

// An input cut by ffmpeg's stream copy (-ss, -t) keeps the pictures from the
// key frame before the cut and hides them with its edit list: the remux
// decodes them too and shows the same pictures and sound, no more.
TEST(CapmuxRemuxEditList, ShowsWhatTheInputShows) {
  TempDir dir;
  const std::string source = dir.path("source.mp4"), cut = dir.path("cut.mp4"), out = dir.path("out.mp4");
  ASSERT_TRUE(Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -f lavfi "
                    "-i sine=frequency=440:sample_rate=48000 -t 4 -c:v libx264 -preset superfast -bf 2 -g 60 "
                    "-c:a aac '" + source + "'"));
  ASSERT_TRUE(Shell("ffmpeg -nostdin -v error -y -ss 1.3 -i '" + source + "' -t 1.5 -c copy '" + cut + "'"));
  const ToolRun run = RunCapmux({"remux", cut, out});
  ASSERT_EQ(run.status, 0) << run.err;

  std::vector<DecodedStream> shown, remuxed;
  const DecodeReport a = DecodeMediaFile(cut, &shown), b = DecodeMediaFile(out, &remuxed);
  ASSERT_TRUE(a.ok && b.ok) << a.error << b.error;
  EXPECT_EQ(b.errors, 0);
  ASSERT_EQ(remuxed.size(), shown.size());
  for (size_t s = 0; s < shown.size(); ++s) {
    SCOPED_TRACE("stream " + std::to_string(s));
    if (shown[s].type != AVMEDIA_TYPE_VIDEO) {
      // AAC is cut at whole frames: a frame the cut begins inside is kept.
      EXPECT_NEAR(static_cast<double>(remuxed[s].frames.size()), static_cast<double>(shown[s].frames.size()), 1);
      continue;
    }
    ASSERT_EQ(remuxed[s].frames.size(), shown[s].frames.size()) << "the pictures shown";
    for (size_t i = 0; i < shown[s].frames.size(); ++i) {
      EXPECT_EQ(remuxed[s].frames[i].md5, shown[s].frames[i].md5) << "picture " << i;
    }
  }
  const nlohmann::json input = Probe(cut), output = Probe(out);
  EXPECT_NEAR(Seconds(output.at("format").at("duration")), Seconds(input.at("format").at("duration")), 0.05);
  EXPECT_NEAR(Seconds(ProbeStream(output, "video").at("duration")), Seconds(ProbeStream(input, "video").at("duration")),
              0.05);
}

// Opus of 2.5 ms packets: the input's edit list hides the packets wholly
// inside the pre-skip, and the pre-skip's end is where both files start.
// The remux decodes to the same samples at the same times, none lost.
TEST(CapmuxRemuxOpus, ShortPacketsStartWhereThePreSkipEnds) {
  TempDir dir;
  const std::string in = dir.path("in.mp4"), out = dir.path("out.mp4");
  ASSERT_TRUE(Shell("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 "
                    "-c:a libopus -frame_duration 2.5 '" + in + "'"));
  const ToolRun run = RunCapmux({"remux", in, out});
  ASSERT_EQ(run.status, 0) << run.err;

  std::vector<DecodedStream> source, remuxed;
  const DecodeReport a = DecodeMediaFile(in, &source), b = DecodeMediaFile(out, &remuxed);
  ASSERT_TRUE(a.ok && b.ok) << a.error << b.error;
  EXPECT_EQ(b.audioFrames, a.audioFrames);
  EXPECT_EQ(b.audioSamples, a.audioSamples);
  ASSERT_EQ(source.size(), 1u);
  ASSERT_EQ(remuxed.size(), 1u);
  ASSERT_FALSE(source[0].frames.empty());
  ASSERT_EQ(remuxed[0].frames.size(), source[0].frames.size());
  for (size_t i = 0; i < source[0].frames.size(); ++i) {
    const int64_t at = av_rescale_q(remuxed[0].frames[i].pts, remuxed[0].timeBase, source[0].timeBase);
    EXPECT_EQ(at, source[0].frames[i].pts) << "frame " << i;
    EXPECT_EQ(remuxed[0].frames[i].md5, source[0].frames[i].md5) << "frame " << i;
    if (HasFailure()) break;
  }
}

// Annex B video whose header lacks the parameter sets, with AAC behind ADTS
// headers: a transport stream joined within its first GOP (the next key
// frame, 10 s on, is past libavformat's probe).
struct JoinedCase {
  const char* name;
  const char* encoder;  // ffmpeg arguments: closed GOPs of 100 pictures, no scene cuts
  const char* noSets;   // the error without parameter sets
};

class CapmuxRemuxJoinedStream : public ::testing::TestWithParam<JoinedCase> {
 protected:
  void SetUp() override {
    const std::string whole = dir_.path("whole.ts");
    ASSERT_TRUE(Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=10 -f lavfi "
                      "-i sine=frequency=440:sample_rate=48000 -t 14 -vf noise=alls=30:allf=t " +
                      std::string(GetParam().encoder) + " -b:v 800k -bf 2 -c:a aac '" + whole + "'"));
    bytes_ = ReadFileBytes(whole);
    ASSERT_GT(bytes_.size(), kTransportPacket * kPacketsDropped);
    bytes_.erase(bytes_.begin(), bytes_.begin() + kTransportPacket * kPacketsDropped);
    WriteInput(bytes_.size());
    const nlohmann::json input = Probe(in_);
    for (const char* type : {"video", "audio"})
      ASSERT_EQ(ProbeStream(input, type).value("extradata_size", 0), 0) << type << ": the header has its configuration";
  }

  // The joined stream's first `size` bytes become the input.
  void WriteInput(size_t size) {
    std::ofstream(in_, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(size));
  }

  static constexpr size_t kTransportPacket = 188, kPacketsDropped = 200;
  TempDir dir_;
  std::vector<uint8_t> bytes_;
  const std::string in_ = dir_.path("joined.ts"), out_ = dir_.path("out.mp4");
};

// The pictures before the first parameter sets are left out, and those
// after decode.
TEST_P(CapmuxRemuxJoinedStream, StartsAtTheFirstParameterSets) {
  const ToolRun run = RunCapmux({"remux", in_, out_});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("before the first parameter sets left out"), std::string::npos) << run.out;
  const nlohmann::json video = ProbeStream(Probe(out_), "video");
  ASSERT_FALSE(video.is_null());
  EXPECT_GT(video.value("extradata_size", 0), 0);
  EXPECT_NEAR(Packets(video), 40, 2) << "the pictures from 10 s on";
  EXPECT_TRUE(DecodesCleanly(out_));
}

// Both configurations are found before the recording starts, so a remux cut
// off (here by a disk that stops taking writes) leaves a dump that holds
// them and the repaired tracks carry them.
TEST_P(CapmuxRemuxJoinedStream, CutOffRepairsToTracksWithTheirConfiguration) {
  constexpr rlim_t kCutOffBytes = 250'000;
  ASSERT_TRUE(RemuxCutOffAt(in_, out_, kCutOffBytes));
  const ToolRun run = RunCapmux({"repair", out_});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json probe = Probe(out_);
  ASSERT_FALSE(probe.is_null());
  for (const char* type : {"video", "audio"}) {
    SCOPED_TRACE(type);
    const nlohmann::json stream = ProbeStream(probe, type);
    ASSERT_FALSE(stream.is_null());
    EXPECT_GT(stream.value("extradata_size", 0), 0);  // avcC or hvcC, esds
    EXPECT_GT(Packets(stream), 0);
  }
  EXPECT_TRUE(DecodesCleanly(out_));
  EXPECT_TRUE(BoxTreeIsSound(out_));
}

// Cut before the first key frame, the stream holds no parameter sets at all:
// refused before the output is made.
TEST_P(CapmuxRemuxJoinedStream, WithoutParameterSetsAnywhereNothingIsWritten) {
  WriteInput(bytes_.size() / 2);
  const ToolRun run = RunCapmux({"remux", in_, out_});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "capmux: " + std::string(GetParam().noSets) + " in " + in_ + "\n");
  EXPECT_FALSE(PathExists(out_));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CapmuxRemuxJoinedStream,
    ::testing::Values(JoinedCase{"H264", "-c:v libx264 -preset superfast -g 100 -x264-params scenecut=0",
                                 "no H.264 parameter sets (SPS and PPS)"},
                      JoinedCase{"Hevc",
                                 "-c:v libx265 -preset ultrafast "
                                 "-x265-params keyint=100:min-keyint=100:scenecut=0:open-gop=0:log-level=error",
                                 "no HEVC parameter sets (VPS, SPS and PPS)"}),
    [](const auto& info) { return info.param.name; });

TEST(CapmuxRemuxTypes, Smp4EndsWithAnEventBoxOfNoEvents) {
  TempDir dir;
  const std::string in = dir.path("in.mkv"), out = dir.path("out.mp4");
  ASSERT_TRUE(Shell(std::string(kSource) + "-c:v mjpeg -c:a aac '" + in + "'"));
  ASSERT_EQ(RunCapmux({"remux", in, out, "--type", "SMP4"}).status, 0);
  EXPECT_TRUE(BoxTreeIsSound(out));
  const nlohmann::json info = RunCapmux({"info", out, "--json"}).json();
  EXPECT_EQ(info.at("boxes").back().at("type"), "skip");
  const nlohmann::json events = RunCapmux({"events", out, "--json"}).json();
  EXPECT_TRUE(events.at("complete"));
  EXPECT_TRUE(events.at("streams").empty());
  EXPECT_TRUE(events.at("events").empty());
  EXPECT_EQ(events.at("stream_tags").size(), 2u);  // the video and the audio stream
}

// Codecs the module does not record are refused before anything is written.
struct RefusedCase {
  const char* name;
  const char* codecs;
  const char* says;
};

class CapmuxRemuxRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(CapmuxRemuxRefuses, NamesTheCodec) {
  TempDir dir;
  const std::string in = dir.path("in.mkv"), out = dir.path("out.mp4");
  if (!Shell(std::string(kSource) + GetParam().codecs + " -frames:v 5 '" + in + "'"))
    GTEST_SKIP() << "ffmpeg cannot make this input here";
  const ToolRun run = RunCapmux({"remux", in, out});
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.errLines().size(), 1u) << run.err;
  EXPECT_NE(run.err.find(std::string("capmux: ") + GetParam().says + " in " + in), std::string::npos) << run.err;
  EXPECT_FALSE(PathExists(out));
}

INSTANTIATE_TEST_SUITE_P(Table, CapmuxRemuxRefuses,
                         ::testing::Values(RefusedCase{"Mpeg4Part2", "-c:v mpeg4 -an", "unsupported video codec mpeg4"},
                                           RefusedCase{"Vp9", "-c:v libvpx-vp9 -deadline realtime -an",
                                                       "unsupported video codec vp9"},
                                           RefusedCase{"VorbisAudio", "-c:v mjpeg -c:a libvorbis",
                                                       "unsupported audio codec vorbis"},
                                           RefusedCase{"Mp2Audio", "-c:v mjpeg -c:a mp2", "unsupported audio codec mp2"}),
                         [](const auto& info) { return info.param.name; });

TEST(CapmuxRemuxErrors, BadInputsAndOutputsAreOneLine) {
  TempDir dir;
  const std::string text = dir.path("notes.txt"), good = dir.path("good.avi");
  std::ofstream(text) << "not a media file\n";
  ASSERT_TRUE(Shell(std::string(kSource) + "-c:v mjpeg -c:a pcm_s16le '" + good + "'"));
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"remux", dir.path("missing.mkv"), dir.path("a.mp4")}, "cannot open " + dir.path("missing.mkv")},
      {{"remux", text, dir.path("b.mp4")}, "cannot read " + text},
      {{"remux", good, dir.path("no/such/dir.mp4")}, "cannot write " + dir.path("no/such/dir.mp4")},
      {{"remux", good, good}, "is the input"},
  };
  for (const auto& c : cases) {
    const ToolRun run = RunCapmux(c.args);
    EXPECT_EQ(run.status, 1) << c.says;
    ASSERT_EQ(run.errLines().size(), 1u) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  EXPECT_TRUE(DecodesCleanly(good));  // the refused self-remux left it alone
}

}  // namespace
}  // namespace capmux::testing
