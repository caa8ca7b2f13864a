// The tool's own surface: usage, version, and what it says to arguments it
// cannot take.
#include <gtest/gtest.h>

#include "tool_run.h"

namespace capmux::testing {
namespace {

TEST(CapmuxCli, HelpListsEveryCommand) {
  const ToolRun run = RunCapmux({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.err.empty()) << run.err;
  for (const char* command : {"record", "remux", "repair", "events", "info"})
    EXPECT_NE(run.out.find(std::string("  ") + command + " "), std::string::npos) << command;
}

TEST(CapmuxCli, EveryCommandHasItsUsage) {
  for (const char* command : {"record", "remux", "repair", "events", "info"}) {
    const ToolRun run = RunCapmux({command, "--help"});
    EXPECT_EQ(run.status, 0) << command;
    EXPECT_EQ(run.out.rfind(std::string("usage: capmux ") + command, 0), 0u) << run.out;
    EXPECT_TRUE(run.err.empty()) << run.err;
  }
}

TEST(CapmuxCli, VersionIsTheProjectVersion) {
  const ToolRun run = RunCapmux({"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, std::string("capmux ") + CAPMUX_EXPECTED_VERSION + "\n");
}

// Bad arguments: exit status 2 and exactly one line on standard error.
struct BadArguments {
  const char* name;
  std::vector<std::string> args;
  const char* says;  // part of the line
};

class CapmuxBadArguments : public ::testing::TestWithParam<BadArguments> {};

TEST_P(CapmuxBadArguments, FailWithOneLine) {
  const ToolRun run = RunCapmux(GetParam().args);
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(run.out.empty()) << run.out;
  ASSERT_EQ(run.errLines().size(), 1u) << run.err;
  EXPECT_EQ(run.err.rfind("capmux: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find(GetParam().says), std::string::npos) << run.err;
}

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
        BadArguments{"UnknownOption", {"record", "a.mp4", "--colour"}, "unknown option --colour"},
        BadArguments{"FlagWithValue", {"record", "a.mp4", "--realtime=yes"}, "takes no value"},
        BadArguments{"RemuxOneFile", {"remux", "in.mp4"}, "input and an output"},
        BadArguments{"RemuxToWav", {"remux", "in.mp4", "out.wav", "--type", "WAV"}, "CMP4 or SMP4"},
        BadArguments{"RepairNothing", {"repair"}, "at least one file"},
        BadArguments{"RepairFilesAndScan", {"repair", "a.mp4", "--scan", "."}, "not both"},
        BadArguments{"EventsTwoFiles", {"events", "a.mp4", "b.mp4"}, "exactly one file"},
        BadArguments{"InfoNoFile", {"info", "--json"}, "exactly one file"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace capmux::testing
