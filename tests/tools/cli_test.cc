// The tool's own surface: usage, version, and what it says to arguments it
// cannot take.
#include <gtest/gtest.h>

#include <filesystem>

#include "tool_run.h"

namespace capmux::testing {
namespace {

// The probe is two spaces, the command's name and a space, so a command counts as listed only
// where it stands indented as its own entry in the help, not where its name merely appears inside
// a sentence; help must also leave standard error empty and exit with 0.
TEST(CapmuxCli, HelpListsEveryCommand) {
  const ToolRun run = RunCapmux({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.err.empty()) << run.err;
  for (const char* command : {"record", "remux", "repair", "events", "info"})
    EXPECT_NE(run.out.find(std::string("  ") + command + " "), std::string::npos) << command;
}

// rfind from position 0 returns 0 only when standard output begins with "usage: capmux " and the
// command's name, so a usage line printed after some other text fails here.
TEST(CapmuxCli, EveryCommandHasItsUsage) {
  for (const char* command : {"record", "remux", "repair", "events", "info"}) {
    const ToolRun run = RunCapmux({command, "--help"});
    EXPECT_EQ(run.status, 0) << command;
    EXPECT_EQ(run.out.rfind(std::string("usage: capmux ") + command, 0), 0u) << run.out;
    EXPECT_TRUE(run.err.empty()) << run.err;
  }
}

// What record and remux take is named in their usage.
TEST(CapmuxCli, UsageNamesTheCodecs) {
  // Each probe starts a run of its own; the bracketed forms are matched exactly as written, so a
  // change of order, case or separator in either usage text breaks these checks.
  EXPECT_NE(RunCapmux({"record", "--help"}).out.find("[--video h264|hevc|av1]"), std::string::npos);
  EXPECT_NE(RunCapmux({"record", "--help"}).out.find("[--audio aac|opus|pcm]"), std::string::npos);
  EXPECT_NE(RunCapmux({"remux", "--help"}).out.find("H.264, HEVC, AV1 or MJPEG video and AAC, Opus or"),
            std::string::npos);
}

// Standard output must be exactly one line, "capmux ", then the version the build passes in as
// CAPMUX_EXPECTED_VERSION, then a newline, with nothing before or after it.
TEST(CapmuxCli, VersionIsTheProjectVersion) {
  const ToolRun run = RunCapmux({"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, std::string("capmux ") + CAPMUX_EXPECTED_VERSION + "\n");
}

// Bad arguments: exit status 2 and exactly one line on standard error.
struct BadArguments {
  // The instantiation's lambda turns this into the generated test's name, so it must be unique in
  // the table and spelled as gtest allows a test name.
  const char* name;
  std::vector<std::string> args;
  // Found anywhere in standard error, so a short fragment makes a looser check than a whole
  // message.
  const char* says;  // part of the line
};

class CapmuxBadArguments : public ::testing::TestWithParam<BadArguments> {};

// The ASSERT on the line count stops a case at the first wrong count, before the prefix and the
// fragment are looked for in that one line.
TEST_P(CapmuxBadArguments, FailWithOneLine) {
  const ToolRun run = RunCapmux(GetParam().args);
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(run.out.empty()) << run.out;
  ASSERT_EQ(run.errLines().size(), 1u) << run.err;
  EXPECT_EQ(run.err.rfind("capmux: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find(GetParam().says), std::string::npos) << run.err;
}

// Each range is probed just outside both ends: fps 0 and 241 around 1 to 240, and width 14 and
// 7682 around 16 to 7680. Those widths, and heights 14 and 4322, are even, so the odd-size rule
// cannot be what refuses them and the range message has to appear; 86400.5 is the first value past
// the 86400 seconds.
INSTANTIATE_TEST_SUITE_P(
    Table, CapmuxBadArguments,
    ::testing::Values(
        BadArguments{"NoCommand", {}, "no command"},
        BadArguments{"UnknownCommand", {"play", "x.mp4"}, "unknown command 'play'"},
        BadArguments{"RecordWithoutOutput", {"record"}, "exactly one output"},
        BadArguments{"RecordTwoOutputs", {"record", "a.mp4", "b.mp4"}, "exactly one output"},
        BadArguments{"ZeroSeconds", {"record", "a.mp4", "--seconds", "0"}, "--seconds"},
        BadArguments{"SecondsNotANumber", {"record", "a.mp4", "--seconds", "ten"}, "--seconds"},
        BadArguments{"SecondsWithoutValue", {"record", "a.mp4", "--seconds"}, "needs a value"},
        BadArguments{"OddSize", {"record", "a.mp4", "--size", "321x240"}, "even"},
        BadArguments{"SizeWithoutHeight", {"record", "a.mp4", "--size", "320x"}, "--size"},
        BadArguments{"SizeNotWxH", {"record", "a.mp4", "--size", "big"}, "WxH"},
        // Each number option names the range it takes, both ends included.
        BadArguments{"ZeroFps", {"record", "a.mp4", "--fps", "0"}, "--fps needs a whole number from 1 to 240, not '0'"},
        BadArguments{"FpsAboveRange", {"record", "a.mp4", "--fps", "241"}, "from 1 to 240, not '241'"},
        BadArguments{"WidthBelowRange", {"record", "a.mp4", "--size", "14x16"}, "--size needs a width from 16 to 7680"},
        BadArguments{"WidthAboveRange", {"record", "a.mp4", "--size", "7682x16"}, "a width from 16 to 7680"},
        BadArguments{"HeightBelowRange", {"record", "a.mp4", "--size", "16x14"}, "--size needs a height from 16 to 4320"},
        BadArguments{"HeightAboveRange", {"record", "a.mp4", "--size", "16x4322"}, "a height from 16 to 4320"},
        BadArguments{"SecondsAboveRange", {"record", "a.mp4", "--seconds", "86400.5"}, "above 0 up to 86400"},
        BadArguments{"UnknownType", {"record", "a.mp4", "--type", "MKV"}, "--type"},
        BadArguments{"UnknownVideo", {"record", "a.mp4", "--video", "vp9"}, "--video must be h264, hevc or av1, not 'vp9'"},
        BadArguments{"UnknownAudio", {"record", "a.mp4", "--audio", "mp3"}, "--audio must be aac, opus or pcm, not 'mp3'"},
        BadArguments{"WavWithVideo", {"record", "a.wav", "--type", "WAV", "--video", "h264"}, "no video"},
        BadArguments{"WavWithOpus", {"record", "a.wav", "--type", "WAV", "--audio", "opus"}, "--audio pcm only"},
        BadArguments{"UnknownOption", {"record", "a.mp4", "--colour"}, "unknown option --colour"},
        BadArguments{"FlagWithValue", {"record", "a.mp4", "--realtime=yes"}, "takes no value"},
        BadArguments{"RemuxOneFile", {"remux", "in.mp4"}, "input and an output"},
        BadArguments{"RemuxToWav", {"remux", "in.mp4", "out.wav", "--type", "WAV"}, "CMP4 or SMP4"},
        BadArguments{"RepairNothing", {"repair"}, "at least one file"},
        BadArguments{"RepairFilesAndScan", {"repair", "a.mp4", "--scan", "."}, "not both"},
        BadArguments{"EventsTwoFiles", {"events", "a.mp4", "b.mp4"}, "exactly one file"},
        BadArguments{"InfoNoFile", {"info", "--json"}, "exactly one file"}),
    [](const auto& info) { return info.param.name; });

// Paths on the command line are bytes; the module gets them as UTF-32 and
// turns them back into UTF-8. Anything but well-formed UTF-8 would come back
// as another path (C0 80 ends it, C0 AF is a '/'), so it is refused first.
struct NotUtf8 {
  // Shown by SCOPED_TRACE, so a failure names the rule its bytes break.
  const char* name;
  // Placed inside a file name in the scratch directory, with ".mp4" appended, and handed to record
  // as its output.
  const char* bytes;
};

const NotUtf8 kNotUtf8[] = {
    {"overlong NUL", "x\xC0\x80y"},
    {"overlong slash", "sub\xC0\xAFtake"},
    {"overlong slash in three bytes", "sub\xE0\x80\xAFtake"},
    {"overlong in four bytes", "\xF0\x80\x80\xAFtake"},
    {"surrogate D800", "\xED\xA0\x80take"},
    {"surrogate DFFF", "take\xED\xBF\xBF"},
    {"above U+10FFFF", "\xF4\x90\x80\x80take"},
    {"lead byte F5", "\xF5\x80\x80\x80take"},
    {"cut short at the end", "caf\xC3"},
    {"cut short inside", "\xE2\x82take"},
    {"stray continuation byte", "\x80take"},
    {"byte FF", "take\xFF"},
};

// The directory "sub" gives a path that the tool might read as leading into it a real place to
// land. At the end the scratch directory must hold exactly one entry, that directory, so a file
// written at the top or inside "sub" would push the count past 1.
TEST(CapmuxPaths, NotUtf8IsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  std::filesystem::create_directory(dir.path("sub"));
  for (const NotUtf8& c : kNotUtf8) {
    SCOPED_TRACE(c.name);
    const ToolRun run = RunCapmux({"record", dir.path(c.bytes) + ".mp4", "--seconds", "0.2", "--size", "64x64"});
    EXPECT_EQ(run.status, 2);
    ASSERT_EQ(run.errLines().size(), 1u) << run.err;
    EXPECT_EQ(run.err.rfind("capmux: the path '", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("' is not valid UTF-8 (see capmux record --help)"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
  // Nothing was written, not even under another name or in another folder.
  EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(dir.path("")), {}), 1);
}

// Each path position is tried: record's output, remux's input and output, the first and a later
// file to repair, the --scan directory, and the single file of events and info.
TEST(CapmuxPaths, EveryPathArgumentIsChecked) {
  TempDir dir;
  const std::string bad = dir.path("x\xC0\xAFy.mp4"), good = dir.path("good.mp4");
  const std::vector<std::vector<std::string>> commands = {
      {"record", bad},  {"remux", bad, good}, {"remux", good, bad}, {"repair", bad},
      {"repair", good, bad}, {"repair", "--scan", dir.path("\xC0\xAF")}, {"events", bad}, {"info", bad, "--json"},
  };
  for (const auto& args : commands) {
    const ToolRun run = RunCapmux(args);
    EXPECT_EQ(run.status, 2) << args[0];
    ASSERT_EQ(run.errLines().size(), 1u) << run.err;
    EXPECT_NE(run.err.find("is not valid UTF-8"), std::string::npos) << run.err;
  }
  // good.mp4 was remux's output in one case and never existed as an input, so its absence shows
  // that no command wrote it.
  EXPECT_FALSE(PathExists(good));
}

// Every sequence in the name is valid UTF-8, so the tool must take the path as given, finish with
// status 0 and write a file that decodes, leaving no .midx recovery dump beside it.
TEST(CapmuxPaths, EveryWellFormedSequenceIsTaken) {
  TempDir dir;
  // The smallest and largest value of each sequence length, and either side of the surrogates.
  const std::string out = dir.path("\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"
                                   "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF caf\xC3\xA9.mp4");
  const ToolRun run = RunCapmux({"record", out, "--seconds", "0.2", "--size", "64x64"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(DecodesCleanly(out));
  EXPECT_FALSE(PathExists(out + ".midx"));
}

}  // namespace
}  // namespace capmux::testing
