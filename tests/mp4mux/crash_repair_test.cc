// Crash points, in the manner of a database's write-crash tests: a child
// process records real H.264 + AAC, HEVC + Opus or AV1 (and, for 'SMP4',
// keyboard events) through the public interface and is killed right before
// its Nth file write (SIGKILL on Linux; on Windows the test program starts
// itself again with CreateProcess and the child ends with TerminateProcess).
// Each time the repair must turn what is on disk into a file FFmpeg reads
// and decodes without an error, holding every sample whose dump record and
// bytes both reached the disk and every whole event record, and remove the
// dump and the side file; or, when no sample's record reached the dump,
// leave every file as it was. The short recordings are cut at every write;
// the long one at evenly spread writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include "dump_reader.h"
#include "host/host_module.h"
#include "host/playback_check.h"
#include "platform/file_faults.h"
#include "side_file_reader.h"
#include "temp_dir.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}

namespace capmux::testing {
namespace {

#if defined(_WIN32)
// The exit code of a child that ended itself at its crash point.
constexpr UINT kKilledExitCode = 137;
// A process start costs about a second under Wine: at most this many spread
// crash points a recording.
constexpr int kMostCrashPoints = 12;
#else
constexpr int kMostCrashPoints = 0;  // no limit
#endif

// How a child's recording ended.
enum class ChildEnd { kFinished, kKilled, kOther };

std::atomic<int> writesSoFar{0};
int killBeforeWrite = 0;  // 0: never

[[noreturn]] void KillThisProcess() {
#if defined(_WIN32)
  TerminateProcess(GetCurrentProcess(), kKilledExitCode);
#else
  raise(SIGKILL);
#endif
  std::abort();
}

int CountAndMaybeKill(platform::FileOperation operation, void*) {
  if (operation == platform::FileOperation::kWrite && ++writesSoFar == killBeforeWrite) KillThisProcess();
  return 0;
}

// What the child tells the parent, through memory they share: it survives
// the kill.
struct ChildReport {
  int writesAfterOpen;  // Open's headers are written
  int writesInAll;      // Close has finished
  std::atomic<uint64_t> handedOver[2];  // packets given to WritePacket, per media stream
};

// The report's memory, mapped by parent and child: anonymous memory a fork
// shares, or on Windows a named section the started child opens by name.
class SharedReport {
 public:
  SharedReport() {
#if defined(_WIN32)
    name_ = L"capmux-crash-report-" + std::to_wstring(GetCurrentProcessId());
    section_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(ChildReport), name_.c_str());
    Map();
#else
    void* shared = mmap(nullptr, sizeof(ChildReport), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared != MAP_FAILED) report_ = new (shared) ChildReport{};
#endif
  }
#if defined(_WIN32)
  // The child's view of its parent's section.
  explicit SharedReport(const std::wstring& name) : name_(name) {
    section_ = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name_.c_str());
    Map();
  }
  const std::wstring& name() const { return name_; }
#endif
  ~SharedReport() {
#if defined(_WIN32)
    if (report_ != nullptr) UnmapViewOfFile(report_);
    if (section_ != nullptr) CloseHandle(section_);
#else
    if (report_ != nullptr) munmap(report_, sizeof(ChildReport));
#endif
  }
  SharedReport(const SharedReport&) = delete;
  SharedReport& operator=(const SharedReport&) = delete;

  ChildReport* get() const { return report_; }

 private:
#if defined(_WIN32)
  void Map() {
    if (section_ == nullptr) return;
    void* view = MapViewOfFile(section_, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(ChildReport));
    if (view != nullptr) report_ = static_cast<ChildReport*>(view);  // a new section is zeroed
  }
  std::wstring name_;
  HANDLE section_ = nullptr;
#endif
  ChildReport* report_ = nullptr;
};

struct Scenario {
  const char* name;
  bool events;       // 'SMP4' with a 'keyb' event after every video frame
  int frames;        // 30 fps video; audio for the same time
  int sampledPoints; // 0: every write point
  // HEVC goes with its parameter sets only in band, so that a repair builds
  // the record from the first key frame; AV1 with its sequence header.
  AVCodecID video = AV_CODEC_ID_H264;
  AVCodecID audio = AV_CODEC_ID_AAC;  // NONE: no audio
  // Packets handed over at their time stamps, as a capture does, so that
  // the kills fall across the recording; else as fast as taken (a burst).
  bool live = false;
  int audioChannels = 2;
  // The dump rewritten as an earlier build wrote it (no checksums), before
  // the repair: the repair then judges each sample by its codec's syntax.
  bool earlierBuildDump = false;
  // GStreamer plays each repaired file too, every frame and audio sample.
  bool gstreamer = false;
};

// Whether this FFmpeg build encodes and decodes the scenario's codecs (the
// Windows test build has no HEVC, AV1 or Opus encoder).
bool CanRecord(const Scenario& s) {
  return CanEncode(s.video) && CanDecode(s.video) &&
         (s.audio == AV_CODEC_ID_NONE || (CanEncode(s.audio) && CanDecode(s.audio)));
}

// The streams of a scenario, encoded once per process and kept alive, since
// their configurations point into them.
struct Media {
  EncodedVideo video;
  EncodedAudio audio;
  std::vector<HostStream> streams;
};

const Media& MediaFor(const Scenario& scenario) {
  static std::map<std::tuple<int, AVCodecID, AVCodecID, int>, std::unique_ptr<Media>> cache;
  auto& media = cache[{scenario.frames, scenario.video, scenario.audio, scenario.audioChannels}];
  if (!media) {
    media = std::make_unique<Media>();
    VideoOptions options;
    options.frames = scenario.frames;
    options.gop = 60;
    HostStream v;
    switch (scenario.video) {
      case AV_CODEC_ID_HEVC:
        options.inBandParameterSets = true;
        media->video = EncodeHevc(options);
        v = VideoStream(media->video);
        break;
      case AV_CODEC_ID_AV1:
        media->video = EncodeAv1(options);
        v = VideoStream(media->video);
        SetDecoderSpecificInfo(v, media->video.extradata);
        break;
      default:
        media->video = EncodeH264(options);
        v = H264Stream(media->video);
        SetParameterSets(v, media->video.sps, media->video.pps);
        break;
    }
    media->streams = {v};
    if (scenario.audio != AV_CODEC_ID_NONE) {
      media->audio = scenario.audio == AV_CODEC_ID_OPUS ? EncodeOpus(scenario.audioChannels, scenario.frames * 50 / 30)
                                                        : EncodeAac(48000, 2, scenario.frames * 48000 / 30 / 1024);
      HostStream a = AudioStream(media->audio);
      SetDecoderSpecificInfo(a, media->audio.config);
      media->streams.push_back(a);
    }
  }
  return *media;
}

// The child's recording: everything a host does, from the manager to Close.
[[noreturn]] void RecordInChild(const Scenario& scenario, const std::wstring& path, int killAt, ChildReport* report) {
  killBeforeWrite = killAt;
  platform::SetFileFaultHook(&CountAndMaybeKill, nullptr);
  const Module module(&DllGetClassObject, &CaptureFixMP4File);
  const std::vector<HostStream>& streams = MediaFor(scenario).streams;
  ICaptureMultiplexer* muxer = module.CreateMuxer(CaptureFourCC(scenario.events ? "SMP4" : "CMP4"), path);
  std::vector<ICaptureESStream*> handles;
  for (const HostStream& s : streams) {
    ICaptureESStream* handle = nullptr;
    muxer->AddStream(&s.desc, s.hasConfig ? &s.config : nullptr, &handle);
    handles.push_back(handle);
  }
  ICaptureESStream* keyb = nullptr;
  if (scenario.events) {
    CaptureStreamDesc desc{};
    desc.kind = kCaptureStreamEvents;
    desc.fourcc = CaptureFourCC("keyb");
    muxer->AddStream(&desc, nullptr, &keyb);
  }
  if (muxer->Open() != S_OK) std::_Exit(3);
  report->writesAfterOpen = writesSoFar;
  int events = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto order = HostOrder(streams);
  const int64_t firstDts = streams[order.front().first].packets[order.front().second].dts;
  for (const auto& [s, p] : order) {
    if (scenario.live) {
      std::this_thread::sleep_until(start + std::chrono::microseconds((streams[s].packets[p].dts - firstDts) / 10));
    }
    WriteHostPacket(handles[s], streams[s], streams[s].packets[p]);
    ++report->handedOver[s];
    if (keyb != nullptr && s == 0) {
      const uint8_t payload[6] = {'k', 'e', 'y', static_cast<uint8_t>(events), static_cast<uint8_t>(events >> 8), 0};
      CapturePacket packet;
      packet.kind = kCaptureStreamEvents;
      packet.data = payload;
      packet.size = 1 + events % 6;
      packet.pts = packet.dts = streams[s].packets[p].pts;
      keyb->WritePacket(&packet, nullptr);
      ++events;
    }
  }
  for (ICaptureESStream* h : handles) h->Release();
  if (keyb != nullptr) keyb->Release();
  const HRESULT closed = muxer->Close();
  report->writesInAll = writesSoFar;
  muxer->Release();
  std::_Exit(closed == S_OK ? 0 : 5);
}

// What the event box of a repaired 'SMP4' recording must hold: every event
// record that was whole in the side file on disk, with a fresh index.
void ExpectEventsRepaired(const std::string& path, const std::vector<uint8_t>& sideBefore) {
  const auto payload = TrailingSkipPayload(ReadFileBytes(path));
  ASSERT_TRUE(payload.has_value());
  if (sideBefore.size() < 4) {
    EXPECT_EQ(*payload, (std::vector<uint8_t>{'C', 'P', 'T', 'F'})) << "the 12-byte form";
    return;
  }
  const auto before = ParseSideFile(sideBefore);
  const auto after = ParseSideFile(*payload);
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->records.size(), before->records.size());
  for (size_t i = 0; i < before->records.size(); ++i) {
    EXPECT_EQ(after->records[i].entry, before->records[i].entry) << i;
    EXPECT_EQ(after->records[i].payload, before->records[i].payload) << i;
  }
  if (before->records.empty()) return;  // no record: the box keeps size 0 and runs to the end
  EXPECT_EQ(after->recordCount, before->records.size());
  ASSERT_EQ(after->index.size(), before->records.size());
  for (size_t i = 0; i < after->index.size(); ++i) EXPECT_EQ(after->index[i], after->records[i].entry);
}

// Expectations with the sizes the samples take stored (HEVC
// length-prefixed, AV1 without its temporal delimiters), and times from
// the earliest presented start of the file's tracks: an Opus track's is
// its first pts plus the pre-skip.
std::vector<std::vector<ExpectedPacket>> StoredExpectations(const std::vector<HostStream>& streams,
                                                            const std::vector<size_t>& counts) {
  std::vector<std::vector<ExpectedPacket>> expected = Expectations(streams, counts, TimeOrigin::kAsFed);
  int64_t origin = INT64_MAX;
  for (size_t s = 0; s < streams.size(); ++s) {
    if (!expected[s].empty()) origin = std::min(origin, PresentedStart(streams[s]));
  }
  for (size_t s = 0; s < streams.size(); ++s) {
    const HostStream& stream = streams[s];
    const AVRational track = stream.video() ? kHostTimeBase : AVRational{1, static_cast<int>(stream.desc.sampleRate)};
    const int64_t shift = av_rescale_q(origin, kHostTimeBase, track);
    for (ExpectedPacket& p : expected[s]) {
      p.pts -= shift;
      p.dts -= shift;
    }
    if (!stream.video()) continue;
    for (size_t i = 0; i < expected[s].size(); ++i) {
      const std::vector<uint8_t>& data = stream.packets[i].data;
      if (stream.desc.fourcc == CaptureFourCC("C265")) {
        expected[s][i].size = static_cast<int>(AnnexBToLengthPrefixed(data).size());
      } else if (stream.desc.fourcc == CaptureFourCC("CAV1")) {
        const auto obus = SplitObus(data);
        if (!obus) {
          ADD_FAILURE() << "AV1 packet " << i << " does not split into OBUs";
          continue;
        }
        int size = 0;
        const uint8_t* from = data.data();
        for (const Obu& obu : *obus) {
          const uint8_t* end = obu.payload.data() + obu.payload.size();
          if (obu.type != kObuTemporalDelimiter) size += static_cast<int>(end - from);
          from = end;
        }
        expected[s][i].size = size;
      }
    }
  }
  return expected;
}

#if defined(_WIN32)
// What a started child is to do, passed in its environment.
constexpr wchar_t kChildKillAt[] = L"CAPMUX_CRASH_CHILD_KILL_AT";
constexpr wchar_t kChildPath[] = L"CAPMUX_CRASH_CHILD_PATH";
constexpr wchar_t kChildReport[] = L"CAPMUX_CRASH_CHILD_REPORT";

std::wstring Environment(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), n));
  return value;
}

std::wstring ThisProgram() {
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return self;
}
#endif

class CrashRepairTest : public ::testing::TestWithParam<Scenario> {
 protected:
  static void SetUpTestSuite() { av_log_set_level(AV_LOG_QUIET); }
  void SetUp() override {
#if defined(_WIN32)
    // Started as the child of a run of this very test: record, then end.
    const std::wstring killAt = Environment(kChildKillAt);
    if (!killAt.empty()) {
      const SharedReport parent(Environment(kChildReport));
      if (parent.get() == nullptr) std::_Exit(4);
      RecordInChild(GetParam(), Environment(kChildPath), std::stoi(killAt), parent.get());
    }
#endif
    if (!CanRecord(GetParam())) GTEST_SKIP() << "this FFmpeg build lacks an encoder or decoder of the recording";
    ASSERT_NE(report_, nullptr);
  }

  // Runs the recording in a child killed before write killAt (never for 0).
  ChildEnd RunChild(const std::wstring& path, int killAt) {
    report_->writesAfterOpen = report_->writesInAll = 0;
    report_->handedOver[0] = report_->handedOver[1] = 0;
#if defined(_WIN32)
    SetEnvironmentVariableW(kChildKillAt, std::to_wstring(killAt).c_str());
    SetEnvironmentVariableW(kChildPath, path.c_str());
    SetEnvironmentVariableW(kChildReport, shared_.name().c_str());
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() +
                             std::string(".") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::wstring program = ThisProgram();
    std::wstring commandLine = L"\"" + program + L"\" --gtest_filter=" + std::wstring(test.begin(), test.end());
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION child{};
    const BOOL started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                        nullptr, &startup, &child);
    for (const wchar_t* name : {kChildKillAt, kChildPath, kChildReport}) SetEnvironmentVariableW(name, nullptr);
    if (!started) return ChildEnd::kOther;
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return code == 0 ? ChildEnd::kFinished : code == kKilledExitCode ? ChildEnd::kKilled : ChildEnd::kOther;
#else
    const pid_t child = fork();
    if (child == 0) RecordInChild(GetParam(), path, killAt, report_);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ChildEnd::kFinished;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? ChildEnd::kKilled : ChildEnd::kOther;
#endif
  }

  SharedReport shared_;
  ChildReport* report_ = shared_.get();
};

TEST_P(CrashRepairTest, EveryCrashPointRepairsIntoAPlayableFile) {
  const Scenario& scenario = GetParam();
  const std::vector<HostStream>& streams = MediaFor(scenario).streams;  // before any fork
  TempDir dir;

  // A run without a kill tells where the writes of the recording lie. They
  // vary from run to run (the writer writes what it holds whenever it runs
  // out of packets, more often when it keeps up with the host), so the
  // points go on until a recording finishes before its kill.
  ASSERT_EQ(RunChild(dir.wpath("dry.mp4"), 0), ChildEnd::kFinished);
  const int afterOpen = report_->writesAfterOpen, inAll = report_->writesInAll;
  const int span = inAll - afterOpen;
  int points = scenario.sampledPoints;
  if (kMostCrashPoints > 0 && (points == 0 || points > kMostCrashPoints)) points = kMostCrashPoints;
  const int stride = points == 0 ? 1 : std::max(1, span / points);
  const int lastPoint = afterOpen + 4 * span + 100;  // far beyond any run's writes

  int worstLostSamples = 0;
  double worstLostMs = 0;
  std::vector<double> lostMs;  // per kill: the media handed over that the repaired file lacks
  // The loss of a kill: samples handed over before it that the file lacks,
  // and how much media they are.
  auto noteLoss = [&](const std::vector<size_t>& expected) {
    double killMs = 0;
    for (size_t s = 0; s < streams.size(); ++s) {
      const auto handed = static_cast<size_t>(report_->handedOver[s].load());
      if (handed <= expected[s]) continue;
      const int lost = static_cast<int>(handed - expected[s]);
      const auto& packets = streams[s].packets;
      const double ms = (packets[handed - 1].pts + packets[handed - 1].duration -
                         (expected[s] > 0 ? packets[expected[s] - 1].pts + packets[expected[s] - 1].duration
                                          : packets.front().pts)) /
                        1e4;
      worstLostSamples = std::max(worstLostSamples, lost);
      killMs = std::max(killMs, ms);
    }
    worstLostMs = std::max(worstLostMs, killMs);
    lostMs.push_back(killMs);
  };
  int kills = 0;
  int kept = 0;  // kills that left no sample to repair
  bool finished = false;
  for (int killAt = afterOpen + 1; !finished; killAt += stride) {
    ASSERT_LE(killAt, lastPoint) << "no recording finished";
    SCOPED_TRACE("killed before write " + std::to_string(killAt) + " (a dry run made " + std::to_string(inAll) + ")");
    const std::string name = "take" + std::to_string(killAt);
    const std::string path = dir.path(name + ".mp4"), sidePath = dir.path(name + ".exf");
    const ChildEnd end = RunChild(dir.wpath(name + ".mp4"), killAt);
    ASSERT_NE(end, ChildEnd::kOther);
    finished = end == ChildEnd::kFinished;
    if (finished) {
      EXPECT_FALSE(PathExists(path + ".midx"));
    } else {
      ++kills;
    }

    // What reached the disk: records whose sample bytes are inside the file.
    std::vector<size_t> expected(streams.size(), 0);
    std::vector<uint8_t> outputBefore, dumpBefore, sideBefore;
    if (finished) {
      for (size_t s = 0; s < streams.size(); ++s) expected[s] = streams[s].packets.size();
    } else {
      outputBefore = ReadFileBytes(path);
      dumpBefore = ReadFileBytes(path + ".midx");
      const auto dump = ParseDump(dumpBefore);
      ASSERT_TRUE(dump.has_value()) << "the dump header is on disk once Open returns";
      expected = RepairableSamples(*dump, outputBefore.size(), streams.size(), 36);
      sideBefore = ReadFileBytes(sidePath);
    }

    if (scenario.earlierBuildDump && !finished) {
      dumpBefore = AsEarlierBuildDump(std::move(dumpBefore));
      WriteFileBytes(path + ".midx", dumpBefore);
    }
    CaptureFixMP4File(dir.wpath(name + ".mp4").c_str());
    if (std::all_of(expected.begin(), expected.end(), [](size_t n) { return n == 0; })) {
      // Killed before a sample's record reached the dump: nothing to
      // repair, and every file stays as the kill left it.
      EXPECT_EQ(ReadFileBytes(path), outputBefore);
      EXPECT_EQ(ReadFileBytes(path + ".midx"), dumpBefore);
      EXPECT_EQ(PathExists(sidePath), scenario.events);
      if (scenario.events) {
        EXPECT_EQ(ReadFileBytes(sidePath), sideBefore);
      }
      ++kept;
      if (!finished) noteLoss(expected);
      std::filesystem::remove(PathFromUtf8(path));
      continue;
    }
    EXPECT_FALSE(PathExists(path + ".midx"));
    EXPECT_FALSE(PathExists(sidePath));
    ExpectPlayback(path, StoredExpectations(streams, expected));
    if (scenario.events && !finished) ExpectEventsRepaired(path, sideBefore);
#if CAPMUX_TEST_GSTREAMER
    if (scenario.gstreamer) {
      // What was repaired of each stream, as if the host had fed no more.
      std::vector<HostStream> repaired;
      for (size_t s = 0; s < streams.size(); ++s) {
        if (expected[s] == 0) continue;
        repaired.push_back(streams[s]);
        repaired.back().packets.resize(expected[s]);
      }
      ExpectGstPlayback(path, repaired);
    }
#endif

    if (!finished) noteLoss(expected);
    std::filesystem::remove(PathFromUtf8(path));
  }
  RecordProperty("crash_points", kills);
  RecordProperty("left_alone", kept);
  RecordProperty("worst_lost_samples", worstLostSamples);
  RecordProperty("worst_lost_ms", static_cast<int>(worstLostMs));
  std::sort(lostMs.begin(), lostMs.end());
  const double medianMs = lostMs.empty() ? 0 : lostMs[lostMs.size() / 2];
  RecordProperty("median_lost_ms", static_cast<int>(medianMs));
  std::cout << scenario.name << ": " << kills << " kills, " << kept << " left alone; media lost: worst "
            << worstLostMs << " ms (" << worstLostSamples << " samples), median " << medianMs << " ms" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Recordings, CrashRepairTest,
                         ::testing::Values(Scenario{"Cmp4EveryWrite", false, 450, 0},
                                           Scenario{"Smp4EveryWrite", true, 60, 0},
                                           Scenario{"Smp4Sampled", true, 450, 80},
                                           Scenario{"Smp4LiveSampled", true, 60, 16, AV_CODEC_ID_H264,
                                                    AV_CODEC_ID_AAC, true},
                                           Scenario{"HevcOpusEveryWrite", false, 450, 0, AV_CODEC_ID_HEVC,
                                                    AV_CODEC_ID_OPUS},
                                           Scenario{"Av1Smp4EveryWrite", true, 60, 0, AV_CODEC_ID_AV1,
                                                    AV_CODEC_ID_NONE},
                                           // libopus's surround streams (mapping family 1): every
                                           // packet holds several streams' packets.
                                           Scenario{"H264Opus51Sampled", false, 90, 24, AV_CODEC_ID_H264,
                                                    AV_CODEC_ID_OPUS, false, 6, false, true},
                                           Scenario{"H264Opus51EarlierBuildDumpSampled", false, 90, 24,
                                                    AV_CODEC_ID_H264, AV_CODEC_ID_OPUS, false, 6, true, true},
                                           Scenario{"H264Opus71Sampled", false, 90, 24, AV_CODEC_ID_H264,
                                                    AV_CODEC_ID_OPUS, false, 8, false, true},
                                           Scenario{"H264Opus71EarlierBuildDumpSampled", false, 90, 24,
                                                    AV_CODEC_ID_H264, AV_CODEC_ID_OPUS, false, 8, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace capmux::testing
