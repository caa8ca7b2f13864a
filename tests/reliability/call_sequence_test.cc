// Random call sequences through the public interface, checked after every
// step against what the contract says must hold, whatever came before:
//
// - Close reports S_OK only for a finished file that plays with the samples
//   handed over (those whose bytes were on disk, when an earlier Close had
//   failed); a recording that is not finished keeps its dump and side file;
//   Close without a successful Open, or after a successful Close, changes
//   nothing; once writes succeed again a later Close finishes the file.
// - Open either starts a recording (headers on disk, dump, side file) or
//   fails leaving no dump, side file or thread behind.
// - Events that could not be stored fail Close, with the media finished and
//   the side file kept.
// - Release without Close leaves a cut-off recording that CaptureFixMP4File
//   turns into a playable file holding every sample whose bytes and dump
//   record reached the disk, deleting the dump and its own side file.
// - Files the module did not create stay byte for byte as they were.
//
// The disk is the file layer's write seam: from a random write on it refuses
// every write (ENOSPC), until the sequence lifts it. What the results must be
// is worked out from what the test saw: whether a write was refused since
// Open, during the call itself, and which bytes lie in the output.
//
// Each sequence has its own seed; a failure names it and lists the steps.
// CAPMUX_SEQUENCE_SEED=N runs that one sequence again, CAPMUX_SEQUENCES=N
// runs N sequences instead of the usual number.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#endif

#include "dump_reader.h"
#include "host/host_module.h"
#include "host/playback_check.h"
#include "platform/file_faults.h"
#include "platform/thread.h"
#include "sequence_seeds.h"
#include "side_file_reader.h"
#include "temp_dir.h"
#include "test_log_capture.h"

extern "C" {
#include <libavutil/log.h>
}

namespace capmux::testing {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFirstSeed = 20261213;
constexpr int kSequences = 250;
constexpr uint64_t kMediaStart = 36;  // ftyp, wide, then the mdat header
constexpr int64_t kAudioStart = 1'000'000;  // audio starts 0.1 s after the video

// ---------------------------------------------------------------------------
// The disk: every write passes until the sequence fills it; from then on the
// first `writesLeft` writes still pass and every later one is refused.

struct Disk {
  std::atomic<bool> full{false};
  std::atomic<int> writesLeft{0};
  std::atomic<int> refused{0};  // refusals since the test began
};

Disk disk;

int RefuseWhenFull(platform::FileOperation operation, void*) {
  if (operation != platform::FileOperation::kWrite || !disk.full.load()) return 0;
  if (disk.writesLeft.fetch_sub(1) > 0) return 0;
  disk.refused.fetch_add(1);
  return ENOSPC;
}

// ---------------------------------------------------------------------------
// The media, encoded once: real libx264 and AAC packets, PCM, and the bytes
// each packet becomes in the media data.

struct Media {
  EncodedVideo video;
  EncodedAudio aac;
  EncodedAudio pcm;
};

const Media& TestMedia() {
  static const Media media = [] {
    Media m;
    VideoOptions options;
    options.width = 256;
    options.height = 144;
    options.frames = 60;
    options.gop = 30;
    m.video = EncodeH264(options);
    m.aac = EncodeAac(48000, 2, 90, kAudioStart);
    m.pcm = MakePcmS16(48000, 2, 1024, 90, kAudioStart);
    return m;
  }();
  return media;
}

// ---------------------------------------------------------------------------
// A sequence's plan, drawn from its seed before anything runs, so that the
// same seed gives the same calls.

enum class Kind { kH264, kAac, kPcm, kKeyb };
enum class ConfigAt { kAddStream, kBeforeOpen, kAfterOpen };

struct StreamPlan {
  Kind kind;
  ConfigAt config = ConfigAt::kAddStream;  // H.264 and AAC only
};

enum class Op {
  kSetCodecConfig,  // arg: stream
  kOpen,
  kWrite,           // arg: packets to hand over next, in the host's order
  kClose,
  kDiskFull,        // arg: writes that still pass
  kDiskLift,
  kFailThread,      // arg: which thread start of the next Open fails
  kBlockOutput,     // a folder of the user's stands at the output path
  kUnblockOutput,
  kRelease,         // streams and muxer, with or without a Close before
  kFix,             // CaptureFixMP4File on the output
  kFixNothing,      // CaptureFixMP4File on a path where nothing is
};

struct Step {
  Op op;
  int arg = 0;
};

struct Plan {
  std::string name;
  uint32_t seed = 0;
  bool smp4 = false;
  bool foreignStemSideFile = false;  // "take.exf" is a file of the user's
  bool otherRecording = false;       // another recording's files lie beside it
  std::vector<StreamPlan> streams;
  std::vector<Step> steps;
};

std::string Describe(const Step& step) {
  switch (step.op) {
    case Op::kSetCodecConfig: return "SetCodecConfig(" + std::to_string(step.arg) + ")";
    case Op::kOpen: return "Open";
    case Op::kWrite: return "Write " + std::to_string(step.arg);
    case Op::kClose: return "Close";
    case Op::kDiskFull: return "DiskFull after " + std::to_string(step.arg);
    case Op::kDiskLift: return "DiskLift";
    case Op::kFailThread: return "FailThread " + std::to_string(step.arg);
    case Op::kBlockOutput: return "BlockOutput";
    case Op::kUnblockOutput: return "UnblockOutput";
    case Op::kRelease: return "Release";
    case Op::kFix: return "Fix";
    case Op::kFixNothing: return "FixNothing";
  }
  return "?";
}

std::string Describe(const Plan& plan) {
  static const char* const kKinds[] = {"H264", "AAC", "PCM", "keyb"};
  static const char* const kConfigs[] = {"", " config by SetCodecConfig before Open",
                                         " config by SetCodecConfig after Open"};
  std::ostringstream out;
  out << plan.name << ": " << (plan.smp4 ? "SMP4" : "CMP4")
      << (plan.foreignStemSideFile ? ", take.exf is the user's" : "")
      << (plan.otherRecording ? ", another recording beside it" : "") << "\n  streams:";
  for (size_t i = 0; i < plan.streams.size(); ++i) {
    out << " [" << i << "] " << kKinds[static_cast<int>(plan.streams[i].kind)]
        << kConfigs[static_cast<int>(plan.streams[i].config)];
  }
  out << "\n  steps:";
  for (const Step& step : plan.steps) out << " " << Describe(step) << ";";
  return out.str();
}

Plan MakePlan(uint32_t seed) {
  std::mt19937 rng(seed);
  auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };
  auto uniform = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };

  Plan plan;
  plan.name = "seed " + std::to_string(seed) + " (CAPMUX_SEQUENCE_SEED=" + std::to_string(seed) + ")";
  plan.seed = seed;
  plan.smp4 = chance(0.5);
  plan.foreignStemSideFile = chance(0.4);
  plan.otherRecording = chance(0.3);
  auto configAt = [&] {
    const int draw = uniform(0, 9);
    return draw < 6 ? ConfigAt::kAddStream : draw < 8 ? ConfigAt::kBeforeOpen : ConfigAt::kAfterOpen;
  };
  if (chance(0.8)) plan.streams.push_back({Kind::kH264, configAt()});
  switch (uniform(0, 4)) {
    case 0:
      break;
    case 1:
    case 2:
      plan.streams.push_back({Kind::kAac, configAt()});
      break;
    default:
      plan.streams.push_back({Kind::kPcm});
      break;
  }
  for (int i = uniform(0, 2); i > 0; --i) plan.streams.push_back({Kind::kKeyb});
  if (plan.streams.empty()) plan.streams.push_back({Kind::kPcm});
  std::shuffle(plan.streams.begin(), plan.streams.end(), rng);

  auto add = [&](Op op, int arg = 0) { plan.steps.push_back({op, arg}); };
  auto configsAt = [&](ConfigAt when) {
    for (size_t i = 0; i < plan.streams.size(); ++i) {
      const Kind kind = plan.streams[i].kind;
      if ((kind == Kind::kH264 || kind == Kind::kAac) && plan.streams[i].config == when) {
        add(Op::kSetCodecConfig, static_cast<int>(i));
      }
    }
  };
  // The disk may fill up before the next call, or get space again. Mostly
  // after a few more writes, so that the refusals begin inside Open, a Close
  // or a repair; sometimes later, inside the recording.
  bool closed = false;
  auto maybeDisk = [&](double full, double lift) {
    if (chance(full)) add(Op::kDiskFull, closed || chance(0.6) ? uniform(0, 3) : uniform(4, 40));
    if (chance(lift)) add(Op::kDiskLift);
  };

  configsAt(ConfigAt::kBeforeOpen);
  if (chance(0.95)) {
    // What may stand in Open's way, and whether the host tries again once
    // it is gone.
    const int obstacle = uniform(0, 9);
    if (obstacle == 0) add(Op::kFailThread, plan.smp4 ? uniform(1, 2) : 1);
    if (obstacle == 1) add(Op::kDiskFull, uniform(0, 4));
    if (obstacle == 2) add(Op::kBlockOutput);
    add(Op::kOpen);
    if (obstacle <= 2 && chance(0.6)) {
      if (obstacle == 1) add(Op::kDiskLift);
      if (obstacle == 2) add(Op::kUnblockOutput);
      add(Op::kOpen);
    }
    if (chance(0.1)) add(Op::kOpen);  // while recording
  }
  configsAt(ConfigAt::kAfterOpen);

  for (int chunks = uniform(0, 4); chunks > 0; --chunks) {
    maybeDisk(0.25, 0.15);
    add(Op::kWrite, chance(0.3) ? 1000 : uniform(0, 120));
  }
  const int closes = std::discrete_distribution<int>({20, 35, 30, 15})(rng);
  for (int i = closes; i > 0; --i) {
    // The first Close meets a full disk more often; a later one, a disk
    // that has space again.
    maybeDisk(closed ? 0.2 : 0.35, closed ? 0.5 : 0.2);
    add(Op::kClose);
    closed = true;
  }
  add(Op::kRelease);
  closed = true;
  for (int fixes = uniform(0, 2); fixes > 0; --fixes) {
    maybeDisk(0.3, 0.3);
    add(chance(0.2) ? Op::kFixNothing : Op::kFix);
  }
  // In the end the disk takes writes again and the file is repaired, or left
  // alone when it is finished.
  add(Op::kDiskLift);
  add(Op::kFix);
  return plan;
}

// ---------------------------------------------------------------------------
// One sequence: runs the plan's steps and checks each.

struct Figures {
  int sequences = 0;
  int steps = 0;
  int refusedWrites = 0;
  int failedCloses = 0;
  int closesFinishingLater = 0;  // a Close that finished a file an earlier Close could not
  int repairs = 0;
};

struct HandedEvent {
  uint32_t streamId;
  int64_t pts;
  Bytes payload;
};

class SequenceRun {
 public:
  SequenceRun(const Plan& plan, Figures& figures) : plan_(plan), figures_(figures) {}

  void Run() {
    ASSERT_NO_FATAL_FAILURE(SetUpFolder());
    ASSERT_NO_FATAL_FAILURE(CreateMuxer());
    for (size_t i = 0; i < plan_.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i) + ": " + Describe(plan_.steps[i]));
      ASSERT_NO_FATAL_FAILURE(RunStep(plan_.steps[i]));
      ASSERT_NO_FATAL_FAILURE(CheckFolder());
      ++figures_.steps;
    }
    figures_.refusedWrites += disk.refused.load() - refusedAtStart_;
  }

 private:
  // Where the recording stands, as far as the test knows.
  enum class State {
    kIdle,       // no Open succeeded
    kRecording,  // opened, no Close yet
    kUnfinished, // a Close failed before the file was finished
    kCutOff,     // released unfinished: waiting for a repair
    kFinished,   // finished by a Close or a repair
  };

  static const Module& Linked() {
    static const Module module(&DllGetClassObject, &CaptureFixMP4File);
    return module;
  }

  // The folder as the host found it: files of the user's, perhaps another
  // recording's files.
  void SetUpFolder() {
    std::mt19937 rng(plan_.seed ^ 0x5EEDu);
    auto randomBytes = [&](size_t size) {
      Bytes bytes(size);
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
      return bytes;
    };
    foreign_["notes.txt"] = randomBytes(100);
    if (plan_.foreignStemSideFile) foreign_["take.exf"] = randomBytes(64);
    if (plan_.otherRecording) {
      foreign_["other.mp4"] = randomBytes(300);
      foreign_["other.mp4.midx"] = randomBytes(200);
      foreign_["other.exf"] = randomBytes(50);
    }
    for (const auto& [name, bytes] : foreign_) {
      std::ofstream out(PathFromUtf8(dir_.path(name)), std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    output_ = dir_.path("take.mp4");
    dump_ = output_ + ".midx";
    // The side file is named after the output's stem unless a file of that
    // name is there already.
    side_ = plan_.foreignStemSideFile ? output_ + ".exf" : dir_.path("take.exf");
    refusedAtStart_ = disk.refused.load();
  }

  void CreateMuxer() {
    const Media& media = TestMedia();
    muxer_ = Linked().CreateMuxer(CaptureFourCC(plan_.smp4 ? "SMP4" : "CMP4"), dir_.wpath("take.mp4"));
    ASSERT_NE(muxer_, nullptr);
    uint32_t eventStreams = 0;
    for (const StreamPlan& s : plan_.streams) {
      HostStream stream;
      switch (s.kind) {
        case Kind::kH264:
          stream = H264Stream(media.video);
          SetParameterSets(stream, media.video.sps, media.video.pps);
          break;
        case Kind::kAac:
          stream = AudioStream(media.aac);
          SetDecoderSpecificInfo(stream, media.aac.config);
          break;
        case Kind::kPcm:
          stream = AudioStream(media.pcm);
          break;
        case Kind::kKeyb: {
          std::vector<int64_t> times;
          for (int64_t t = 0; t < 20'000'000; t += 1'000'000) times.push_back(t + eventStreams * 500'000);
          stream = EventStream("keyb", times);
          break;
        }
      }
      eventIds_.push_back(s.kind == Kind::kKeyb ? 256 + eventStreams++ : 0);
      if (s.kind != Kind::kKeyb) mediaIndex_.push_back(streams_.size());
      const bool configNow = stream.hasConfig && s.config == ConfigAt::kAddStream;
      ICaptureESStream* handle = nullptr;
      ASSERT_EQ(muxer_->AddStream(&stream.desc, configNow ? &stream.config : nullptr, &handle), S_OK);
      handles_.push_back(handle);
      streams_.push_back(stream);
    }
    order_ = HostOrder(streams_);
    handed_.assign(streams_.size(), 0);
  }

  void RunStep(const Step& step) {
    switch (step.op) {
      case Op::kSetCodecConfig:
        EXPECT_EQ(handles_[step.arg]->SetCodecConfig(&streams_[step.arg].config), S_OK);
        // While recording, the worker appends it to the dump at once; the
        // host's next call (a disk filling up, say) comes after that.
        if (state_ == State::kRecording && !disk.full) ExpectConfigReachesTheDump(static_cast<size_t>(step.arg));
        return;
      case Op::kOpen: return Open();
      case Op::kWrite: return Write(step.arg);
      case Op::kClose: return Close();
      case Op::kDiskFull:
        disk.writesLeft = step.arg;
        disk.full = true;
        return;
      case Op::kDiskLift:
        disk.full = false;
        return;
      case Op::kFailThread:
        platform::FailThreadStartForTesting(step.arg);
        threadFails_ = true;
        return;
      case Op::kBlockOutput:
        ASSERT_TRUE(std::filesystem::create_directory(PathFromUtf8(output_)));
        blocked_ = true;
        return;
      case Op::kUnblockOutput:
        ASSERT_TRUE(std::filesystem::remove(PathFromUtf8(output_)));
        blocked_ = false;
        return;
      case Op::kRelease: return Release();
      case Op::kFix: return Fix();
      case Op::kFixNothing: {
        const auto before = Snapshot();
        CaptureFixMP4File(dir_.wpath("missing.mp4").c_str());
        EXPECT_EQ(Snapshot(), before) << "a repair of nothing changed the folder";
        return;
      }
    }
  }

  void Open() {
    if (state_ != State::kIdle) {
      const auto before = Snapshot();
      EXPECT_EQ(muxer_->Open(), E_FAIL) << "Open while a recording is open";
      EXPECT_EQ(Snapshot(), before);
      return;
    }
    const bool everyWriteRefused = disk.full && disk.writesLeft <= 0;
    const int refusedBefore = disk.refused;
    const size_t threadsBefore = ThreadCount();
    const HRESULT opened = muxer_->Open();
    const bool refusedDuring = disk.refused != refusedBefore;
    const bool threadFailed = threadFails_;
    platform::FailThreadStartForTesting(0);
    threadFails_ = false;

    if (blocked_) {
      EXPECT_TRUE(opened == E_ACCESSDENIED || opened == E_FAIL) << "the output path is a folder: " << opened;
    } else if (threadFailed) {
      EXPECT_EQ(opened, E_FAIL) << "a thread of the recording could not start";
    } else if (everyWriteRefused) {
      EXPECT_EQ(opened, E_FAIL) << "not even the output's header could be written";
    } else if (!refusedDuring) {
      EXPECT_EQ(opened, S_OK);
    }
    if (opened == S_OK) {
      state_ = State::kRecording;
      refusedAtOpen_ = refusedBefore;
      // The output's header is on disk before the recording starts.
      const Bytes header = ReadFileBytes(output_);
      ASSERT_GE(header.size(), kMediaStart);
      EXPECT_EQ(Bytes(header.begin() + 4, header.begin() + 8), (Bytes{'f', 't', 'y', 'p'}));
    } else {
      EXPECT_FALSE(PathExists(dump_)) << "a failed Open left its dump";
      EXPECT_FALSE(PathExists(side_)) << "a failed Open left its side file";
      EXPECT_EQ(ThreadCount(), threadsBefore) << "a failed Open left a thread running";
    }
  }

  void ExpectConfigReachesTheDump(size_t stream) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::optional<Dump> dump = ParseDump(ReadFileBytes(dump_));
      if (dump && stream < dump->streams.size() &&
          (!dump->streams[stream].sps.empty() || !dump->streams[stream].decoderSpecific.empty())) {
        return;
      }
      // Given after Open: a configuration record among the samples'.
      if (dump && std::any_of(dump->configs.begin(), dump->configs.end(), [&](const DumpConfigRecord& c) {
            return c.streamIndex == stream && (!c.data1.empty() || !c.data2.empty());
          })) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the configuration given while recording never reached the dump";
  }

  static size_t ThreadCount() {
#if defined(_WIN32)
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    size_t count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
      if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    }
    CloseHandle(snapshot);
    return count;
#else
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
#endif
  }

  // Hands over the next packets in the host's order; only those handed to an
  // open recording count.
  void Write(int count) {
    for (int i = 0; i < count && next_ < order_.size(); ++i, ++next_) {
      const auto [s, p] = order_[next_];
      WriteHostPacket(handles_[s], streams_[s], streams_[s].packets[p]);
      if (state_ != State::kRecording) continue;
      if (streams_[s].desc.kind == kCaptureStreamEvents) {
        handedEvents_.push_back({eventIds_[s], streams_[s].packets[p].pts, streams_[s].packets[p].data});
      } else {
        ++handed_[s];
        handedMedia_.emplace_back(s, p);
      }
    }
  }

  void Close() {
    if (state_ == State::kIdle || state_ == State::kFinished) {
      const auto before = Snapshot();
      const HRESULT closed = muxer_->Close();
      if (eventsLost_) {
        EXPECT_EQ(closed, E_FAIL) << "the events handed over stay lost";
      } else {
        EXPECT_EQ(closed, S_OK) << (state_ == State::kIdle ? "nothing was opened" : "the file is finished");
      }
      EXPECT_EQ(Snapshot(), before) << "this Close had nothing to do";
      return;
    }
    const bool fromRecording = state_ == State::kRecording;
    // A Close after a failed one keeps the samples whose bytes are on disk.
    const std::vector<size_t> onDisk = SamplesOnDisk(ReadFileBytes(output_));
    const int refusedBefore = disk.refused;
    const HRESULT closed = muxer_->Close();
    const bool refusedDuring = disk.refused != refusedBefore;
    const bool refusedSinceOpen = disk.refused != refusedAtOpen_;
    const std::vector<size_t> kept = fromRecording ? handed_ : onDisk;

    if (!refusedSinceOpen) {
      EXPECT_EQ(closed, S_OK) << "no write was refused";
    }
    if (closed == S_OK) {
      // The write that finishes the file comes last: a refused write in
      // Close means the file did not get finished.
      EXPECT_FALSE(refusedDuring) << "Close reports S_OK though one of its writes was refused";
      ASSERT_NO_FATAL_FAILURE(ExpectFinished(kept, TimeOrigin::kEarliestStart));
      ASSERT_NO_FATAL_FAILURE(ExpectEventsHandedOver());
      EXPECT_FALSE(PathExists(side_));
      if (!fromRecording) ++figures_.closesFinishingLater;
      state_ = State::kFinished;
      return;
    }
    EXPECT_EQ(closed, E_FAIL);
    ++figures_.failedCloses;
    const bool finished = ReadMediaFile(output_).ok;
    if (finished) {
      // Only events that could not be stored fail the Close of a finished
      // file; the media are all there, the side file stays.
      EXPECT_TRUE(plan_.smp4) << "Close failed, yet the file is finished and there were no events to lose";
      ASSERT_NO_FATAL_FAILURE(ExpectFinished(kept, TimeOrigin::kEarliestStart));
      ASSERT_NO_FATAL_FAILURE(ExpectEventsAmongHandedOver());
      EXPECT_TRUE(PathExists(side_)) << "events were lost: the side file stays";
      eventsLost_ = true;
      if (!fromRecording) ++figures_.closesFinishingLater;
      state_ = State::kFinished;
      return;
    }
    if (!fromRecording && !refusedDuring) {
      ADD_FAILURE() << "writes succeed again, yet Close did not finish the file";
    }
    state_ = State::kUnfinished;  // CheckFolder: the dump and the side file stay
  }

  void Release() {
    const bool unfinished = state_ == State::kRecording || state_ == State::kUnfinished;
    const auto before = Snapshot();
    for (ICaptureESStream* handle : handles_) handle->Release();
    handles_.clear();
    muxer_->Release();
    muxer_ = nullptr;
    if (!unfinished) {
      EXPECT_EQ(Snapshot(), before) << "Release after Close changed the folder";
      return;
    }
    // A cut-off recording: what reached the disk is what a repair must give.
    state_ = State::kCutOff;
    ASSERT_TRUE(PathExists(dump_));
    EXPECT_FALSE(ReadMediaFile(output_).ok) << "released without Close, yet the file plays";
    const std::optional<Dump> dump = ParseDump(ReadFileBytes(dump_));
    ASSERT_TRUE(dump.has_value()) << "the dump's header reaches the disk before Open returns";
    const std::vector<size_t> onDisk = SamplesOnDisk(ReadFileBytes(output_));
    const std::vector<size_t> recorded = SamplesRecorded(*dump);
    repairable_.assign(streams_.size(), 0);
    for (size_t s = 0; s < streams_.size(); ++s) repairable_[s] = std::min(onDisk[s], recorded[s]);
    if (disk.refused == refusedAtOpen_) {
      EXPECT_EQ(repairable_, handed_) << "nothing was refused, yet not every sample handed over reached the disk";
    }
    repairOrigin_ = EveryTrackStartRecorded(*dump) ? TimeOrigin::kEarliestStart : TimeOrigin::kEachTrackStart;
    if (plan_.smp4) sideBefore_ = ReadFileBytes(side_);
  }

  void Fix() {
    if (state_ != State::kCutOff) {
      const auto before = Snapshot();
      Linked().FixFile(dir_.wpath("take.mp4"));
      EXPECT_EQ(Snapshot(), before) << "a repair with nothing to repair changed the folder";
      return;
    }
    bool anySample = false;
    for (size_t s = 0; s < streams_.size(); ++s) {
      anySample = anySample || (streams_[s].desc.kind != kCaptureStreamEvents && repairable_[s] > 0);
    }
    const bool mediaStreams = std::any_of(streams_.begin(), streams_.end(), [](const HostStream& s) {
      return s.desc.kind != kCaptureStreamEvents;
    });
    if (mediaStreams && !anySample) {
      // No sample to rebuild: the files are all there is of the recording,
      // and the repair leaves them as they are.
      const auto before = Snapshot();
      Linked().FixFile(dir_.wpath("take.mp4"));
      EXPECT_EQ(Snapshot(), before) << "a repair without a sample changed the folder";
      return;
    }
    const int refusedBefore = disk.refused;
    Linked().FixFile(dir_.wpath("take.mp4"));
    if (disk.refused != refusedBefore) {
      // Refused writes leave it cut off, with its dump, for another try.
      EXPECT_FALSE(ReadMediaFile(output_).ok) << "a repair whose writes were refused left a playable file";
      return;
    }
    ++figures_.repairs;
    state_ = State::kFinished;
    ASSERT_NO_FATAL_FAILURE(ExpectFinished(repairable_, repairOrigin_));
    if (!plan_.smp4) return;
    const std::optional<SideFile> side = ParseSideFile(sideBefore_);
    const auto payload = TrailingSkipPayload(ReadFileBytes(output_));
    ASSERT_TRUE(payload.has_value());
    if (!side) {
      // A side file whose header never reached the disk cannot be told from
      // a file of the user's: it stays, and the recording has no events.
      EXPECT_EQ(*payload, (Bytes{'C', 'P', 'T', 'F'}));
      EXPECT_EQ(ReadFileBytes(side_), sideBefore_);
      repairLeftSideFile_ = true;
      return;
    }
    EXPECT_FALSE(PathExists(side_)) << "the repair keeps the recording's own side file";
    const std::optional<SideFile> box = ParseSideFile(*payload);
    ASSERT_TRUE(box.has_value());
    ASSERT_EQ(box->records.size(), side->records.size()) << "every whole event record goes into the file";
    for (size_t i = 0; i < side->records.size(); ++i) {
      EXPECT_EQ(box->records[i].entry, side->records[i].entry) << i;
      EXPECT_EQ(box->records[i].payload, side->records[i].payload) << i;
    }
    ExpectAmongHandedOver(box->records);
  }

  // --- what the files must hold

  // The file is finished: no dump, and it plays with the first kept[s]
  // samples of each stream, byte for byte.
  void ExpectFinished(const std::vector<size_t>& kept, TimeOrigin origin) {
    EXPECT_FALSE(PathExists(dump_)) << "a finished file keeps its dump";
    ASSERT_NO_FATAL_FAILURE(ExpectPlayback(output_, Expectations(streams_, kept, origin)));
    const ReadFile file = ReadMediaFile(output_);
    std::vector<size_t> read(file.streams.size(), 0);
    std::vector<size_t> present;
    for (size_t s = 0; s < streams_.size(); ++s) {
      if (kept[s] > 0 && streams_[s].desc.kind != kCaptureStreamEvents) present.push_back(s);
    }
    for (const ReadPacket& p : file.packets) {
      const size_t s = present.at(static_cast<size_t>(p.streamIndex));
      const size_t i = read[static_cast<size_t>(p.streamIndex)]++;
      EXPECT_EQ(p.data, SampleBytes(s, i)) << "stream " << s << " sample " << i;
    }
  }

  // A Close that succeeded: every event handed over is in the file's event
  // box, in order, with a complete index; 'CMP4' records none.
  void ExpectEventsHandedOver() {
    const auto payload = TrailingSkipPayload(ReadFileBytes(output_));
    ASSERT_TRUE(payload.has_value());
    if (!plan_.smp4) {
      EXPECT_EQ(*payload, (Bytes{'C', 'P', 'T', 'F'}));
      return;
    }
    const std::optional<SideFile> box = ParseSideFile(*payload);
    ASSERT_TRUE(box.has_value());
    ASSERT_EQ(box->records.size(), handedEvents_.size());
    for (size_t i = 0; i < handedEvents_.size(); ++i) {
      EXPECT_EQ(box->records[i].entry.streamId, handedEvents_[i].streamId) << i;
      EXPECT_EQ(box->records[i].entry.pts, handedEvents_[i].pts) << i;
      EXPECT_EQ(box->records[i].payload, handedEvents_[i].payload) << i;
    }
    EXPECT_EQ(box->recordCount, handedEvents_.size());
    ASSERT_EQ(box->index.size(), box->records.size());
    for (size_t i = 0; i < box->index.size(); ++i) EXPECT_EQ(box->index[i], box->records[i].entry) << i;
  }

  // Events were lost: the box holds some of those handed over, in order.
  void ExpectEventsAmongHandedOver() {
    const auto payload = TrailingSkipPayload(ReadFileBytes(output_));
    ASSERT_TRUE(payload.has_value());
    const std::optional<SideFile> box = ParseSideFile(*payload);
    if (box) ExpectAmongHandedOver(box->records);
  }

  void ExpectAmongHandedOver(const std::vector<SideRecord>& records) {
    size_t next = 0;
    for (const SideRecord& r : records) {
      while (next < handedEvents_.size() &&
             !(handedEvents_[next].streamId == r.entry.streamId && handedEvents_[next].pts == r.entry.pts &&
               handedEvents_[next].payload == r.payload)) {
        ++next;
      }
      ASSERT_LT(next, handedEvents_.size()) << "an event in the file that was not handed over, or out of order";
      ++next;
    }
  }

  // After every step: files of the user's untouched, nothing but the
  // recording's own files beside them, and the dump and side file present
  // exactly while the recording is not finished.
  void CheckFolder() {
    for (const auto& [name, bytes] : foreign_) {
      EXPECT_EQ(ReadFileBytes(dir_.path(name)), bytes) << name << " is not the module's";
    }
    EXPECT_EQ(std::filesystem::is_directory(PathFromUtf8(output_)), blocked_);
    std::set<std::string> own = {"take.mp4", "take.mp4.midx", Utf8Of(PathFromUtf8(side_).filename())};
    for (const auto& entry : std::filesystem::directory_iterator(PathFromUtf8(dir_.path("")))) {
      const std::string name = Utf8Of(entry.path().filename());
      EXPECT_TRUE(foreign_.count(name) > 0 || own.count(name) > 0) << "a file nobody asked for: " << name;
    }
    const bool unfinished =
        state_ == State::kRecording || state_ == State::kUnfinished || state_ == State::kCutOff;
    EXPECT_EQ(PathExists(dump_), unfinished) << "the dump stays exactly while the file is not finished";
    if (!plan_.smp4) {
      EXPECT_FALSE(PathExists(side_)) << "'CMP4' has no side file";
    } else if (unfinished) {
      EXPECT_TRUE(PathExists(side_)) << "an unfinished recording keeps its side file";
    } else if (state_ == State::kFinished) {
      EXPECT_EQ(PathExists(side_), eventsLost_ || repairLeftSideFile_);
    } else {
      EXPECT_FALSE(PathExists(side_));
    }
  }

  // --- the media data as the test lays it out: the samples in the order
  // handed over, from byte 36 on.

  const Bytes& SampleBytes(size_t stream, size_t index) {
    auto& cache = sampleBytes_[stream];
    if (cache.empty()) {
      const HostStream& s = streams_[stream];
      const bool h264 = s.desc.fourcc == CaptureFourCC("C264") && s.video();
      for (const EncodedPacket& p : s.packets) cache.push_back(h264 ? AnnexBToLengthPrefixed(p.data) : p.data);
    }
    return cache.at(index);
  }

  // Per stream, how many of its first samples lie whole in the file, byte
  // for byte, where the media data puts them.
  std::vector<size_t> SamplesOnDisk(const Bytes& file) {
    std::vector<size_t> counts(streams_.size(), 0);
    std::vector<bool> broken(streams_.size(), false);
    uint64_t pos = kMediaStart;
    for (const auto& [s, i] : handedMedia_) {
      const Bytes& bytes = SampleBytes(s, i);
      const bool whole = pos + bytes.size() <= file.size() &&
                         std::equal(bytes.begin(), bytes.end(), file.begin() + static_cast<ptrdiff_t>(pos));
      broken[s] = broken[s] || !whole;
      if (!broken[s]) ++counts[s];
      pos += bytes.size();
    }
    return counts;
  }

  // Per stream, how many of its first samples the dump records where the
  // media data puts them.
  std::vector<size_t> SamplesRecorded(const Dump& dump) {
    std::map<std::pair<size_t, size_t>, uint64_t> at;
    uint64_t pos = kMediaStart;
    for (const auto& [s, i] : handedMedia_) {
      at[{s, i}] = pos;
      pos += SampleBytes(s, i).size();
    }
    std::vector<size_t> counts(streams_.size(), 0);
    std::vector<bool> broken(streams_.size(), false);
    for (const DumpRecord& r : dump.records) {
      if (r.streamId >= mediaIndex_.size()) break;
      const size_t s = mediaIndex_[r.streamId];
      const auto where = at.find({s, counts[s]});
      const bool fits = where != at.end() && where->second == r.pos && r.size == SampleBytes(s, counts[s]).size();
      broken[s] = broken[s] || !fits;
      if (!broken[s]) ++counts[s];
    }
    return counts;
  }

  // Whether the dump holds where each track with samples to repair began.
  bool EveryTrackStartRecorded(const Dump& dump) const {
    for (size_t m = 0; m < mediaIndex_.size(); ++m) {
      if (repairable_[mediaIndex_[m]] == 0) continue;
      const CaptureStreamDesc& desc = dump.streams.at(mediaIndex_[m]).desc;
      int64_t start = 0, check = 0;
      std::memcpy(&start, &desc.videoExt.buffer, sizeof start);
      std::memcpy(&check, &desc.audioExt.buffer, sizeof check);
      if (check != ~start) return false;
    }
    return true;
  }

  std::map<std::string, Bytes> Snapshot() const {
    std::map<std::string, Bytes> files;
    for (const auto& entry : std::filesystem::directory_iterator(PathFromUtf8(dir_.path("")))) {
      files[Utf8Of(entry.path().filename())] = entry.is_directory() ? Bytes{'/'} : ReadFileBytes(Utf8Of(entry.path()));
    }
    return files;
  }

  const Plan& plan_;
  Figures& figures_;
  TempDir dir_;
  std::map<std::string, Bytes> foreign_;
  std::string output_, dump_, side_;
  int refusedAtStart_ = 0;

  ICaptureMultiplexer* muxer_ = nullptr;
  std::vector<ICaptureESStream*> handles_;
  std::vector<HostStream> streams_;               // in the order added
  std::vector<uint32_t> eventIds_;                // per stream; 0 for media streams
  std::vector<size_t> mediaIndex_;                // media stream id -> index in streams_
  std::vector<std::pair<size_t, size_t>> order_;  // the host's order of all packets
  size_t next_ = 0;
  std::map<size_t, std::vector<Bytes>> sampleBytes_;

  State state_ = State::kIdle;
  bool blocked_ = false;
  bool threadFails_ = false;
  int refusedAtOpen_ = 0;
  bool eventsLost_ = false;
  bool repairLeftSideFile_ = false;
  std::vector<size_t> handed_;                            // media samples per stream, to the open recording
  std::vector<std::pair<size_t, size_t>> handedMedia_;    // media samples in the order handed over
  std::vector<HandedEvent> handedEvents_;                 // events in the order handed over
  std::vector<size_t> repairable_;
  TimeOrigin repairOrigin_ = TimeOrigin::kEarliestStart;
  Bytes sideBefore_;
};

class CallSequenceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { av_log_set_level(AV_LOG_QUIET); }
  void SetUp() override {
    disk.full = false;
    platform::SetFileFaultHook(&RefuseWhenFull, nullptr);
    TestMedia();  // encoded once, outside the sequences
  }
  void TearDown() override {
    platform::SetFileFaultHook(nullptr, nullptr);
    disk.full = false;
    platform::FailThreadStartForTesting(0);
  }

  // Runs one sequence; on a failure shows the module's log of it.
  void Run(const Plan& plan) {
    SCOPED_TRACE(Describe(plan));
    LogCapture log;
    SequenceRun(plan, figures_).Run();
    ++figures_.sequences;
    if (HasFailure()) {
      for (const std::wstring& line : log.lines()) std::wcerr << line << L"\n";
    }
  }

  Figures figures_;
};

TEST_F(CallSequenceTest, EveryStepKeepsTheContract) {
  for (const uint32_t seed : SequenceSeeds("CAPMUX_SEQUENCE_SEED", "CAPMUX_SEQUENCES", kFirstSeed, kSequences)) {
    Run(MakePlan(seed));
    if (HasFailure()) break;  // the first failing sequence is the one to read
  }
  RecordProperty("sequences", figures_.sequences);
  RecordProperty("steps", figures_.steps);
  RecordProperty("refused_writes", figures_.refusedWrites);
  RecordProperty("failed_closes", figures_.failedCloses);
  RecordProperty("closes_finishing_later", figures_.closesFinishingLater);
  RecordProperty("repairs", figures_.repairs);
}

Plan Fixed(std::string name, std::vector<StreamPlan> streams, std::vector<Step> steps) {
  Plan plan;
  plan.name = std::move(name);
  plan.streams = std::move(streams);
  plan.steps = std::move(steps);
  return plan;
}

// Faults the sequences found, each in its shortest sequence. They fail until
// the module is fixed, so they are disabled; run them with
// --gtest_also_run_disabled_tests.

// H.264 parameter sets given after Open reach the dump (a configuration
// record), so the repaired track has its avcC.
TEST_F(CallSequenceTest, ParameterSetsGivenAfterOpenReachTheRepair) {
  Run(Fixed("parameter sets after Open", {{Kind::kH264, ConfigAt::kAfterOpen}},
            {{Op::kOpen}, {Op::kSetCodecConfig, 0}, {Op::kWrite, 1000}, {Op::kRelease}, {Op::kFix}}));
}

// The disk fills up once the first 32 KiB of media data and their records
// are written: the dump then records a frame whose bytes are only partly on
// disk. A finish that writes its movie box behind the media data but cannot
// make it part of the file (the mdat size write is refused) puts bytes behind
// that frame, and the repair takes it in: its tail is movie box (16 frames
// reached the disk, the repaired file has 17, and the last does not decode).
TEST_F(CallSequenceTest, ARepairLeavesOutFramesWhoseBytesNeverReachedTheDisk) {
  const std::vector<StreamPlan> video = {{Kind::kH264}};
  const Step fillsUp = {Op::kDiskFull, 7};
  Run(Fixed("a second Close writes its movie box, not the mdat size", video,
            {fillsUp, {Op::kOpen}, {Op::kWrite, 1000}, {Op::kClose}, {Op::kDiskFull, 2}, {Op::kClose},
             {Op::kRelease}, {Op::kDiskLift}, {Op::kFix}}));
  Run(Fixed("a repair writes its movie box, not the mdat size", video,
            {fillsUp, {Op::kOpen}, {Op::kWrite, 1000}, {Op::kRelease}, {Op::kDiskFull, 1}, {Op::kFix},
             {Op::kDiskLift}, {Op::kFix}}));
}

}  // namespace
}  // namespace capmux::testing
