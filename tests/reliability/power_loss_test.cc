// Pull the plug: what a power cut can leave of a recording, and what the
// repair makes of it.
//
// Real recordings run with the file layer's trace on: every create, write
// (plain, gathered, positioned), truncation, flush, rename, removal and
// folder flush, with its bytes. From a trace the test builds what the disk
// could hold after a power cut at a crash point: each file's content as of
// its last flush, plus some of what came after it (none, all, a prefix, the
// unflushed range zero-filled, the last write torn at a page or a sector,
// one write missing under later ones), and the folder's names as of its last
// flush, plus none or all of the changes after it. Each file's variants meet
// the others' extremes, plus seeded random mixes.
//
// Each state is repaired with CaptureFixMP4File and judged:
// - when the repair keeps the dump (it refused), every file is as it was,
//   and nothing that was flushed at the crash point was lost with it;
// - when it repaired, the file reads and decodes in FFmpeg without an error
//   (and plays in GStreamer, for a sample of the states), each track is the
//   complete recording's first samples byte for byte, every sample whose
//   bytes and record were both flushed is there, a sample or more is there,
//   and the events are the complete recording's first events;
// - after a process kill at any point (every write kept), every sample whose
//   bytes and record were written is there; after a disk that lost one
//   flushed write of the output, every sample before the first whose bytes
//   are not as written, and nothing else.
//
// CAPMUX_POWER_LOSS_STATES=N judges up to N states per recording (the usual
// number otherwise); CAPMUX_POWER_LOSS_KEEP=FOLDER keeps each failing
// state's files there.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>

#include "dump_reader.h"
#include "host/host_module.h"
#include "platform/file.h"
#include "platform/file_trace.h"
#include "side_file_reader.h"
#include "temp_dir.h"
#include "test_log_capture.h"
#if defined(CAPMUX_TEST_GSTREAMER)
#include "gst_playback.h"
#endif

extern "C" {
#include <libavutil/log.h>
}

namespace capmux::testing {
namespace {

using Bytes = std::vector<uint8_t>;
using platform::TracedOperation;

constexpr uint32_t kSeed = 20261214;
#if defined(_WIN32)
constexpr size_t kStatesPerRecording = 150;  // Wine is slower; the model is the same
#else
constexpr size_t kStatesPerRecording = 400;
#endif
constexpr size_t kRandomCrashPoints = 24;
constexpr size_t kRandomMixesPerPoint = 8;
constexpr size_t kGstreamerEvery = 10;  // successful repairs between two GStreamer checks
constexpr int64_t kPageSize = 4096;
constexpr int64_t kSectorSize = 512;
constexpr int64_t kMediaDataStart = 36;  // after ftyp, wide and the mdat header

const char kOutput[] = "take.mp4";
const char kDump[] = "take.mp4.midx";
const char kSide[] = "take.exf";

// ---------------------------------------------------------------------------
// The trace of one recording.

struct TracedStep {
  TracedOperation operation;
  std::string name, target;  // leaf names in the recording's folder
  int64_t offset = 0;
  Bytes data;
};

class Trace {
 public:
  explicit Trace(std::wstring folder) : folder_(std::move(folder)) {}

  static void Hook(const platform::TracedFileOperation& operation, void* context) {
    static_cast<Trace*>(context)->Add(operation);
  }

  // A media packet of stream was handed over at this point of the trace.
  void NoteHandedOver(size_t stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    handedOver_.emplace_back(steps_.size(), stream);
  }

  const std::vector<TracedStep>& steps() const { return steps_; }
  const std::vector<std::pair<size_t, size_t>>& handedOver() const { return handedOver_; }

 private:
  static std::string Narrow(std::wstring_view wide) { return std::string(wide.begin(), wide.end()); }

  void Add(const platform::TracedFileOperation& operation) {
    const size_t nameAt = platform::FileNameOffset(operation.path);
    if (operation.path.substr(0, nameAt) != folder_) return;  // not the recording's
    TracedStep step;
    step.operation = operation.operation;
    step.name = Narrow(operation.path.substr(nameAt));
    step.target = Narrow(operation.target.substr(platform::FileNameOffset(operation.target)));
    step.offset = operation.offset;
    if (operation.data != nullptr) {
      const auto* bytes = static_cast<const uint8_t*>(operation.data);
      step.data.assign(bytes, bytes + operation.size);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.push_back(std::move(step));
  }

  const std::wstring folder_;  // with its trailing separator
  std::mutex mutex_;
  std::vector<TracedStep> steps_;
  std::vector<std::pair<size_t, size_t>> handedOver_;  // (trace steps before it, stream)
};

// ---------------------------------------------------------------------------
// The disk as the trace changed it: files (inodes) with their changes and
// flushes, and the folder's names with theirs.

struct Change {
  size_t step;
  bool truncate;  // to offset; else data written at offset
  int64_t offset;
  const Bytes* data;
};

struct Inode {
  std::vector<Change> changes;
  std::vector<size_t> syncs;  // steps
};

struct NameChange {
  enum Kind { kLink, kUnlink, kRename } kind;
  size_t step;
  std::string name, target;
  size_t inode = 0;
};

// How much of a file's unflushed changes a state keeps. kLying (never drawn
// at random) keeps them all, but loses one flushed write: a disk that
// acknowledged a flush it did not keep.
enum class Variant { kLost, kAll, kPrefix, kZeroFilled, kTorn, kHole, kLying };
constexpr Variant kVariants[] = {Variant::kLost,       Variant::kAll,  Variant::kPrefix,
                                 Variant::kZeroFilled, Variant::kTorn, Variant::kHole};
const char* VariantName(Variant v) {
  static const char* const kNames[] = {"lost", "all", "prefix", "zero-filled", "torn", "hole", "lying"};
  return kNames[static_cast<int>(v)];
}

struct FileChoice {
  Variant variant = Variant::kLost;
  size_t pick = 0;  // kPrefix: changes kept; kHole: the change missing; kLying: the flushed write lost
};

// Writes data at offset, growing the image with zeros as a file grows.
void Put(Bytes& image, int64_t offset, const uint8_t* data, size_t size) {
  const auto end = static_cast<size_t>(offset) + size;
  if (image.size() < end) image.resize(end, 0);
  std::copy(data, data + size, image.begin() + offset);
}

void Apply(Bytes& image, const Change& change) {
  if (change.truncate) {
    image.resize(static_cast<size_t>(change.offset), 0);
  } else {
    Put(image, change.offset, change.data->data(), change.data->size());
  }
}

class DiskModel {
 public:
  explicit DiskModel(const std::vector<TracedStep>& steps) {
    std::map<std::string, size_t> live;
    for (size_t i = 0; i < steps.size(); ++i) {
      const TracedStep& s = steps[i];
      switch (s.operation) {
        case TracedOperation::kCreate:
          if (auto found = live.find(s.name); found != live.end()) {
            inodes_[found->second].changes.push_back({i, true, 0, nullptr});
          } else {
            live[s.name] = inodes_.size();
            names_.push_back({NameChange::kLink, i, s.name, {}, inodes_.size()});
            inodes_.emplace_back();
          }
          break;
        case TracedOperation::kWrite:
        case TracedOperation::kGatheredWrite:
        case TracedOperation::kPositionedWrite:
          if (live.count(s.name)) inodes_[live[s.name]].changes.push_back({i, false, s.offset, &s.data});
          break;
        case TracedOperation::kTruncate:
          if (live.count(s.name)) inodes_[live[s.name]].changes.push_back({i, true, s.offset, nullptr});
          break;
        case TracedOperation::kSync:
          if (live.count(s.name)) inodes_[live[s.name]].syncs.push_back(i);
          break;
        case TracedOperation::kRename:
          if (!live.count(s.name)) break;
          names_.push_back({NameChange::kRename, i, s.name, s.target, live[s.name]});
          live[s.target] = live[s.name];
          live.erase(s.name);
          break;
        case TracedOperation::kRemove:
          names_.push_back({NameChange::kUnlink, i, s.name, {}, 0});
          live.erase(s.name);
          break;
        case TracedOperation::kSyncFolder:
          folderSyncs_.push_back(i);
          break;
      }
    }
  }

  // The folder's names after a crash before step `crash`, with the first
  // `pending` of its unflushed changes kept.
  std::map<std::string, size_t> Names(size_t crash, size_t pending) const {
    const size_t flushed = LastBefore(folderSyncs_, crash);
    std::map<std::string, size_t> names;
    for (const NameChange& c : names_) {
      if (c.step >= crash) break;
      if (c.step > flushed || flushed == kNone) {
        if (pending == 0) break;
        --pending;
      }
      switch (c.kind) {
        case NameChange::kLink: names[c.name] = c.inode; break;
        case NameChange::kUnlink: names.erase(c.name); break;
        case NameChange::kRename:
          if (names.count(c.name)) {
            names[c.target] = names[c.name];
            names.erase(c.name);
          }
          break;
      }
    }
    return names;
  }
  size_t PendingNames(size_t crash) const {
    const size_t flushed = LastBefore(folderSyncs_, crash);
    return std::count_if(names_.begin(), names_.end(),
                         [&](const NameChange& c) { return c.step < crash && (flushed == kNone || c.step > flushed); });
  }

  // The changes of a file not yet flushed, and those flushed, at a crash
  // before step `crash`.
  size_t PendingChanges(size_t inode, size_t crash) const { return Split(inode, crash).second.size(); }
  size_t FlushedChanges(size_t inode, size_t crash) const { return Split(inode, crash).first.size(); }
  // The indexes, among those, of the writes that reach from `from` on.
  std::vector<size_t> FlushedWritesFrom(size_t inode, size_t crash, int64_t from) const {
    const auto flushed = Split(inode, crash).first;
    std::vector<size_t> writes;
    for (size_t i = 0; i < flushed.size(); ++i) {
      if (!flushed[i]->truncate && flushed[i]->offset >= from) writes.push_back(i);
    }
    return writes;
  }

  // What the file holds after a crash before step `crash`.
  Bytes Image(size_t inode, size_t crash, FileChoice choice) const {
    const auto [flushed, pending] = Split(inode, crash);
    Bytes image;
    if (choice.variant == Variant::kLying) {
      for (size_t i = 0; i < flushed.size(); ++i) {
        const Change& c = *flushed[i];
        if (i != choice.pick || c.truncate) {
          Apply(image, c);
        } else {
          const auto end = static_cast<size_t>(c.offset) + c.data->size();
          if (image.size() < end) image.resize(end, 0);
        }
      }
      for (const Change* c : pending) Apply(image, *c);
      return image;
    }
    for (const Change* c : flushed) Apply(image, *c);
    const size_t n = pending.size();
    switch (choice.variant) {
      case Variant::kLost:
        break;
      case Variant::kAll:
        for (const Change* c : pending) Apply(image, *c);
        break;
      case Variant::kPrefix:
        for (size_t i = 0; i < std::min(choice.pick, n); ++i) Apply(image, *pending[i]);
        break;
      case Variant::kZeroFilled: {
        // The size reached the disk, the new bytes did not: they read zeros.
        Bytes all = image;
        for (const Change* c : pending) Apply(all, *c);
        image.resize(all.size(), 0);
        break;
      }
      case Variant::kTorn: {
        for (size_t i = 0; i + 1 < n; ++i) Apply(image, *pending[i]);
        if (n == 0) break;
        const Change& last = *pending.back();
        if (last.truncate) break;
        const int64_t end = last.offset + static_cast<int64_t>(last.data->size());
        // A small patch in place tears at a sector, a longer write at a page.
        const int64_t unit = end <= static_cast<int64_t>(image.size()) && last.data->size() < kPageSize ? kSectorSize
                                                                                                         : kPageSize;
        const int64_t boundary = std::min(end, (last.offset / unit + 1) * unit);
        Put(image, last.offset, last.data->data(), static_cast<size_t>(boundary - last.offset));
        if (static_cast<int64_t>(image.size()) < end) image.resize(static_cast<size_t>(end), 0);
        break;
      }
      case Variant::kLying:
        break;
      case Variant::kHole:
        for (size_t i = 0; i < n; ++i) {
          const Change& c = *pending[i];
          if (i != choice.pick % std::max<size_t>(n, 1) || c.truncate) {
            Apply(image, c);
          } else {
            // Missing under what came later: its new bytes read zeros, the old ones stay.
            const auto end = static_cast<size_t>(c.offset) + c.data->size();
            if (image.size() < end) image.resize(end, 0);
          }
        }
        break;
    }
    return image;
  }

  // Steps worth crashing at: just before and just after every flush.
  std::vector<size_t> FlushPoints() const {
    std::set<size_t> points;
    for (const Inode& inode : inodes_) {
      for (size_t s : inode.syncs) points.insert({s, s + 1});
    }
    for (size_t s : folderSyncs_) points.insert({s, s + 1});
    return {points.begin(), points.end()};
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;

  static size_t LastBefore(const std::vector<size_t>& steps, size_t crash) {
    size_t last = kNone;
    for (size_t s : steps) {
      if (s < crash) last = s;
    }
    return last;
  }

  std::pair<std::vector<const Change*>, std::vector<const Change*>> Split(size_t inode, size_t crash) const {
    const size_t flushedAt = LastBefore(inodes_[inode].syncs, crash);
    std::vector<const Change*> flushed, pending;
    for (const Change& c : inodes_[inode].changes) {
      if (c.step >= crash) break;
      (flushedAt != kNone && c.step < flushedAt ? flushed : pending).push_back(&c);
    }
    return {flushed, pending};
  }

  std::vector<Inode> inodes_;
  std::vector<NameChange> names_;
  std::vector<size_t> folderSyncs_;
};

// ---------------------------------------------------------------------------
// The recordings.

struct Media {
  EncodedVideo h264;        // B-frames, parameter sets in the configuration
  EncodedVideo h264InBand;  // B-frames, parameter sets in each key frame, as GPU encoders send them
  EncodedAudio aac;
  EncodedVideo hevcInBand;  // B-frames, no configuration: VPS, SPS and PPS only in band
  EncodedVideo av1;         // sequence header in the configuration and in each key frame
  EncodedAudio opus;
};

const Media& TestMedia() {
  static const Media media = [] {
    Media m;
    VideoOptions options;
    options.width = 160;
    options.height = 96;
    options.fps = 30;
    options.frames = 90;
    options.gop = 30;
    m.h264 = EncodeH264(options);
    options.inBandParameterSets = true;
    m.h264InBand = EncodeH264(options);
    m.aac = EncodeAac(48000, 2, 141, 0);
    if (CanEncode(AV_CODEC_ID_HEVC)) m.hevcInBand = EncodeHevc(options);  // in band, as set above
    options.inBandParameterSets = false;
    if (CanEncode(AV_CODEC_ID_AV1)) m.av1 = EncodeAv1(options);
    if (CanEncode(AV_CODEC_ID_OPUS)) m.opus = EncodeOpus(2, 150, 0);
    return m;
  }();
  return media;
}

struct Recording {
  const char* name;
  bool smp4;
  bool live;        // packets handed over at their time stamps; else as fast as taken
  bool lateConfig;  // the video's configuration comes a third of the way in
  AVCodecID video = AV_CODEC_ID_H264;
  AVCodecID audio = AV_CODEC_ID_AAC;
};

const Recording kRecordings[] = {
    {"SMP4 live", true, true, false},
    {"SMP4 burst", true, false, false},
    {"CMP4 live", false, true, false},
    {"SMP4 live, late configuration", true, true, true},
    // A GPU encoder's HEVC: the record comes from the first key frame, at
    // Close and in a repair alike.
    {"CMP4 live, HEVC in band, Opus", false, true, false, AV_CODEC_ID_HEVC, AV_CODEC_ID_OPUS},
    {"SMP4 live, AV1, Opus", true, true, false, AV_CODEC_ID_AV1, AV_CODEC_ID_OPUS},
};

bool CanRecord(const Recording& r) {
  return CanEncode(r.video) && CanDecode(r.video) && CanEncode(r.audio) && CanDecode(r.audio);
}

std::vector<HostStream> StreamsOf(const Recording& r) {
  const Media& media = TestMedia();
  std::vector<HostStream> streams;
  if (r.video == AV_CODEC_ID_HEVC) {
    streams.push_back(VideoStream(media.hevcInBand));
  } else if (r.video == AV_CODEC_ID_AV1) {
    streams.push_back(VideoStream(media.av1));
    if (!media.av1.extradata.empty()) SetDecoderSpecificInfo(streams.back(), media.av1.extradata);
  } else {
    HostStream video = H264Stream(r.lateConfig ? media.h264InBand : media.h264);
    if (!r.lateConfig) SetParameterSets(video, media.h264.sps, media.h264.pps);
    streams.push_back(std::move(video));
  }
  const EncodedAudio& sound = r.audio == AV_CODEC_ID_OPUS ? media.opus : media.aac;
  HostStream audio = AudioStream(sound);
  SetDecoderSpecificInfo(audio, sound.config);
  streams.push_back(std::move(audio));
  if (r.smp4) {
    std::vector<int64_t> times;
    for (int64_t t = 0; t < 3 * kHostTicksPerSecond; t += kHostTicksPerSecond / 7) times.push_back(t);
    streams.push_back(EventStream("keyb", times));
    streams.push_back(EventStream("mice", times));
  }
  return streams;
}

// Records r into folder with the trace on. Returns false when the module refused.
bool RecordTraced(const Recording& r, const TempDir& folder, Trace& trace) {
  static const Module module(&DllGetClassObject, &CaptureFixMP4File);
  const std::vector<HostStream> streams = StreamsOf(r);
  const std::wstring path = folder.wpath(kOutput);
  platform::SetFileTraceHook(&Trace::Hook, &trace);
  ICaptureMultiplexer* muxer = module.CreateMuxer(CaptureFourCC(r.smp4 ? "SMP4" : "CMP4"), path);
  bool ok = muxer != nullptr;
  std::vector<ICaptureESStream*> handles;
  for (const HostStream& s : streams) {
    ICaptureESStream* handle = nullptr;
    ok = ok && muxer->AddStream(&s.desc, s.hasConfig ? &s.config : nullptr, &handle) == S_OK;
    handles.push_back(handle);
  }
  ok = ok && muxer->Open() == S_OK;
  const auto order = HostOrder(streams);
  const auto start = std::chrono::steady_clock::now();
  const int64_t firstDts = streams[order.front().first].packets[order.front().second].dts;
  const Media& media = TestMedia();
  const CaptureCodecConfig late = CaptureH264Config(media.h264InBand.sps, media.h264InBand.pps, 7);
  for (size_t i = 0; ok && i < order.size(); ++i) {
    const auto [s, p] = order[i];
    const EncodedPacket& packet = streams[s].packets[p];
    if (r.live) {
      std::this_thread::sleep_until(start + std::chrono::microseconds((packet.dts - firstDts) / 10));
    }
    if (r.lateConfig && i == order.size() / 3) ok = handles[0]->SetCodecConfig(&late) == S_OK;
    if (streams[s].desc.kind != kCaptureStreamEvents) trace.NoteHandedOver(s);
    ok = ok && WriteHostPacket(handles[s], streams[s], packet) == S_OK;
  }
  for (ICaptureESStream* h : handles) {
    if (h != nullptr) h->Release();
  }
  ok = ok && muxer->Close() == S_OK;
  if (muxer != nullptr) muxer->Release();
  platform::SetFileTraceHook(nullptr, nullptr);
  return ok;
}

// ---------------------------------------------------------------------------
// Judging.

using Files = std::map<std::string, Bytes>;  // leaf name -> bytes

// The complete recording, as the judge compares with it.
struct Reference {
  std::vector<std::vector<Bytes>> samples;  // per media track, in decode order
  std::vector<SideRecord> events;
};

std::map<int, std::vector<Bytes>> SamplesByStream(const ReadFile& file) {
  std::map<int, std::vector<Bytes>> samples;
  for (const ReadPacket& p : file.packets) samples[p.streamIndex].push_back(p.data);
  return samples;
}

std::vector<SideRecord> EventsOf(const Bytes& file) {
  const auto payload = TrailingSkipPayload(file);
  if (!payload) return {};
  const auto side = ParseSideFile(*payload);
  return side ? side->records : std::vector<SideRecord>{};
}

bool SameEvent(const SideRecord& a, const SideRecord& b) {
  return a.entry.streamId == b.entry.streamId && a.entry.pts == b.entry.pts && a.payload == b.payload;
}

// What was surely on the disk at a crash point: the samples whose records
// and bytes were both flushed (the dump's records, in order, as long as each
// one's bytes lie flushed where it says and are the sample's), the whole
// side-file records flushed.
struct Durable {
  std::vector<size_t> samples;  // per media track
  size_t events = 0;
};

Durable DurableOf(const Files& flushed, const Reference& reference) {
  Durable durable;
  durable.samples.assign(reference.samples.size(), 0);
  const auto output = flushed.find(kOutput);
  const auto dump = flushed.find(kDump);
  if (output != flushed.end() && dump != flushed.end()) {
    if (const std::optional<Dump> parsed = ParseDump(dump->second)) {
      for (const DumpRecord& r : parsed->records) {
        if (r.streamId >= durable.samples.size()) break;
        size_t& n = durable.samples[r.streamId];
        if (n >= reference.samples[r.streamId].size() || r.pos + r.size > output->second.size()) break;
        const Bytes& expected = reference.samples[r.streamId][n];
        if (expected.size() != r.size || !std::equal(expected.begin(), expected.end(), output->second.begin() + r.pos)) {
          break;
        }
        ++n;
      }
    }
  }
  if (const auto side = flushed.find(kSide); side != flushed.end()) {
    if (const auto parsed = ParseSideFile(side->second)) durable.events = parsed->records.size();
  }
  return durable;
}

// The verdict on one repaired state: empty when it passes.
std::string Judge(const TempDir& folder, const Files& before, const Durable& durable, const Reference& reference,
                  bool playInGstreamer) {
  Files after;
  for (const auto& entry : std::filesystem::directory_iterator(PathFromUtf8(folder.path(kOutput)).parent_path())) {
    after[Utf8Of(entry.path().filename())] = ReadFileBytes(Utf8Of(entry.path()));
  }
  size_t durableSamples = 0;
  for (size_t n : durable.samples) durableSamples += n;
  if (!before.count(kDump) || !before.count(kOutput)) {
    // Nothing to repair: a recording without its dump, or a dump without its output.
    return after == before ? std::string() : "the repair changed files it could not repair";
  }
  if (after.count(kDump)) {
    if (after != before) return "the repair kept the dump but changed the files";
    if (durableSamples > 0) {
      return "the repair refused although " + std::to_string(durableSamples) + " samples were flushed";
    }
    return {};
  }
  if (!after.count(kOutput)) return "the repair removed the dump and left no output";
  const std::string output = folder.path(kOutput);
  const ReadFile read = ReadMediaFile(output, {{"ignore_editlist", "1"}});
  if (!read.ok) return "FFmpeg cannot read the repaired file: " + read.error;
  if (read.streams.size() > reference.samples.size()) {
    return "the repaired file has " + std::to_string(read.streams.size()) + " tracks, not " +
           std::to_string(reference.samples.size());
  }
  // A track with no sample yet has no trak: the file's tracks are the
  // recording's in order, some perhaps left out, each told by its first sample.
  auto samples = SamplesByStream(read);
  int next = 0;
  size_t total = 0;
  for (size_t t = 0; t < reference.samples.size(); ++t) {
    std::vector<Bytes> got;
    if (next < static_cast<int>(read.streams.size()) && !samples[next].empty() && !reference.samples[t].empty() &&
        samples[next].front() == reference.samples[t].front()) {
      got = samples[next++];
    }
    total += got.size();
    if (got.size() > reference.samples[t].size()) return "track " + std::to_string(t) + " has samples never recorded";
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] != reference.samples[t][i]) {
        return "track " + std::to_string(t) + " sample " + std::to_string(i) + " is not the recording's";
      }
    }
    if (got.size() < durable.samples[t]) {
      return "track " + std::to_string(t) + " lost flushed samples: " + std::to_string(got.size()) + " of " +
             std::to_string(durable.samples[t]);
    }
  }
  if (next != static_cast<int>(read.streams.size())) return "the repaired file has a track that is not the recording's";
  if (total == 0) return "the repair made a finished file of no sample";
  const DecodeReport decoded = DecodeMediaFile(output);
  if (!decoded.ok) return "the repaired file does not decode: " + decoded.error;
  const std::vector<SideRecord> events = EventsOf(after[kOutput]);
  if (events.size() > reference.events.size()) return "events never recorded";
  for (size_t i = 0; i < events.size(); ++i) {
    if (!SameEvent(events[i], reference.events[i])) return "event " + std::to_string(i) + " is not the recording's";
  }
  if (events.size() < durable.events) return "flushed events lost";
#if defined(CAPMUX_TEST_GSTREAMER)
  if (playInGstreamer) {
    const GstPlaybackReport played = GstPlaybackCheck(output);
    if (!played.finished || !played.errors.empty()) return "GStreamer cannot play it: " + played.Summary();
  }
#else
  (void)playInGstreamer;
#endif
  return {};
}

// ---------------------------------------------------------------------------
// The explorer.

// Whether an output's mdat size was patched (32-bit at 28, or the 64-bit
// header over 'wide' at 20): Close finished it.
bool IsFinished(const Bytes& output) {
  auto word = [&](size_t at) {
    return output.size() < at + 4 ? 0u
                                   : uint32_t{output[at]} << 24 | uint32_t{output[at + 1]} << 16 |
                                         uint32_t{output[at + 2]} << 8 | output[at + 3];
  };
  return word(28) != 0 || word(20) == 1;
}

struct StatePlan {
  size_t crash;
  size_t pendingNames;
  std::map<size_t, FileChoice> files;  // by inode; missing: lost
  std::string kind;
  // What must be recovered: every sample the state itself holds with its
  // record (a process kill keeps every write; a lying disk lost one, and
  // what follows it may not count), not only what was flushed.
  bool judgedByItsOwnFiles = false;
};

std::string Describe(const StatePlan& plan) {
  std::ostringstream out;
  out << "crash before step " << plan.crash << ", " << plan.kind;
  return out.str();
}

size_t StatesPerRecording() {
  const char* text = std::getenv("CAPMUX_POWER_LOSS_STATES");
  return text != nullptr ? static_cast<size_t>(std::strtoul(text, nullptr, 10)) : kStatesPerRecording;
}

class PowerLossTest : public ::testing::TestWithParam<Recording> {
 protected:
  static void SetUpTestSuite() { av_log_set_level(AV_LOG_QUIET); }
};

TEST_P(PowerLossTest, EveryCrashStateRepairsToAPrefixOfTheRecordingOrIsLeftAlone) {
  const Recording& r = GetParam();
  TempDir recordDir;
  const std::wstring outputPath = recordDir.wpath(kOutput);
  Trace trace(outputPath.substr(0, platform::FileNameOffset(outputPath)));
  if (!CanRecord(r)) GTEST_SKIP() << "this FFmpeg build lacks the codecs";
  ASSERT_TRUE(RecordTraced(r, recordDir, trace)) << r.name;
  const std::vector<TracedStep>& steps = trace.steps();
  ASSERT_FALSE(steps.empty());

  Reference reference;
  const Bytes finished = ReadFileBytes(recordDir.path(kOutput));
  {
    const ReadFile read = ReadMediaFile(recordDir.path(kOutput), {{"ignore_editlist", "1"}});
    ASSERT_TRUE(read.ok) << read.error;
    auto samples = SamplesByStream(read);
    for (size_t t = 0; t < read.streams.size(); ++t) reference.samples.push_back(samples[static_cast<int>(t)]);
    reference.events = EventsOf(finished);
    ASSERT_EQ(reference.events.empty(), !r.smp4);
  }

  const DiskModel disk(steps);
  std::mt19937 rng(kSeed);
  auto below = [&](size_t n) { return n == 0 ? size_t{0} : std::uniform_int_distribution<size_t>(0, n - 1)(rng); };

  // Crash points: around every flush, a few between, and after the end.
  std::vector<size_t> crashes = disk.FlushPoints();
  for (size_t i = 0; i < kRandomCrashPoints; ++i) crashes.push_back(1 + below(steps.size()));
  crashes.push_back(steps.size());
  std::sort(crashes.begin(), crashes.end());
  crashes.erase(std::unique(crashes.begin(), crashes.end()), crashes.end());

  // Every state the model gives at each point, then a seeded draw of them.
  std::vector<StatePlan> plans;
  for (size_t crash : crashes) {
    const size_t pendingNames = disk.PendingNames(crash);
    std::set<size_t> inodes;
    for (const auto& [name, inode] : disk.Names(crash, pendingNames)) inodes.insert(inode);
    for (const auto& [name, inode] : disk.Names(crash, 0)) inodes.insert(inode);
    auto extreme = [&](Variant v) {
      std::map<size_t, FileChoice> files;
      for (size_t inode : inodes) files[inode] = {v, 0};
      return files;
    };
    // A process killed here: the system keeps every write and name.
    plans.push_back({crash, pendingNames, extreme(Variant::kAll), "process kill", true});
    // A disk that lost one flushed write of the output and kept the rest:
    // the repair takes nothing past it that the checksums cannot vouch for.
    // (Its media data: a lost header is refused, rightly, and the checks are
    // the same.)
    for (const auto& [name, inode] : disk.Names(crash, pendingNames)) {
      const std::vector<size_t> media = disk.FlushedWritesFrom(inode, crash, kMediaDataStart);
      if (name != kOutput || media.empty()) continue;
      StatePlan plan{crash, pendingNames, extreme(Variant::kAll), "lying disk", true};
      plan.files[inode] = {Variant::kLying, media[below(media.size())]};
      plans.push_back(std::move(plan));
    }
    for (size_t names : {size_t{0}, pendingNames}) {
      for (Variant others : {Variant::kLost, Variant::kAll}) {
        plans.push_back({crash, names, extreme(others), std::string("every file ") + VariantName(others) +
                                                             (names == 0 ? ", names as flushed" : ", every name")});
        for (size_t inode : inodes) {
          const size_t pending = disk.PendingChanges(inode, crash);
          if (pending == 0) continue;
          for (Variant v : kVariants) {
            if (v == others) continue;
            StatePlan plan{crash, names, extreme(others), ""};
            plan.files[inode] = {v, v == Variant::kPrefix ? 1 + below(pending) : below(pending)};
            plan.kind = std::string("one file ") + VariantName(v) + ", the others " + VariantName(others) +
                        (names == 0 ? ", names as flushed" : ", every name");
            plans.push_back(std::move(plan));
          }
        }
      }
    }
    for (size_t i = 0; i < kRandomMixesPerPoint; ++i) {
      StatePlan plan{crash, below(pendingNames + 1), {}, "random mix"};
      for (size_t inode : inodes) {
        const size_t pending = disk.PendingChanges(inode, crash);
        plan.files[inode] = {kVariants[below(std::size(kVariants))], 1 + below(pending)};
      }
      plans.push_back(std::move(plan));
    }
  }
  std::shuffle(plans.begin(), plans.end(), rng);
  // A process kill and a lying disk at every point, then the draw.
  std::stable_partition(plans.begin(), plans.end(), [](const StatePlan& plan) { return plan.judgedByItsOwnFiles; });

  auto build = [&](const StatePlan& plan, bool flushedOnly) {
    Files files;
    for (const auto& [name, inode] : disk.Names(plan.crash, flushedOnly ? 0 : plan.pendingNames)) {
      const auto choice = plan.files.find(inode);
      files[name] = disk.Image(inode, plan.crash,
                               flushedOnly || choice == plan.files.end() ? FileChoice{} : choice->second);
    }
    return files;
  };

  const size_t budget = StatesPerRecording();
  const char* keep = std::getenv("CAPMUX_POWER_LOSS_KEEP");
  std::unordered_set<std::string> seen;
  std::map<std::string, size_t> judgedByKind, repairedByKind;
  size_t judged = 0, repaired = 0, failures = 0;
  // Per state, the media handed over by then that the files do not give
  // back: after a process kill (every write kept), after a power cut (what
  // was flushed).
  std::vector<double> killLosses, cutLosses;
  for (const StatePlan& plan : plans) {
    if (judged == budget) break;
    const Files files = build(plan, false);
    std::string key;
    for (const auto& [name, bytes] : files) key += name + '\0' + std::string(bytes.begin(), bytes.end()) + '\0';
    if (!seen.insert(std::to_string(std::hash<std::string>{}(key)) + ":" + std::to_string(key.size())).second) {
      continue;
    }
    // A finished file is not the repair's to mend: what a lying disk took
    // from under its movie box, no dump gives back.
    if (plan.kind == "lying disk" && IsFinished(files.at(kOutput))) continue;
    ++judged;
    const std::string kind = plan.kind.substr(0, plan.kind.find(','));
    ++judgedByKind[kind];
    const Durable durable = DurableOf(plan.judgedByItsOwnFiles ? files : build(plan, true), reference);

    TempDir stateDir;
    for (const auto& [name, bytes] : files) {
      std::ofstream(PathFromUtf8(stateDir.path(name)), std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    {
      LogCapture quiet;  // thousands of repairs: their lines stay here
      Module(&DllGetClassObject, &CaptureFixMP4File).FixFile(stateDir.wpath(kOutput));
    }
    const bool repairedHere = !PathExists(stateDir.path(kDump));
    const std::string verdict =
        Judge(stateDir, files, durable, reference, repairedHere && repaired % kGstreamerEvery == 0);
    if (repairedHere) {
      ++repaired;
      ++repairedByKind[kind];
    }
    if (!verdict.empty()) {
      ++failures;
      ADD_FAILURE() << r.name << ": " << Describe(plan) << ": " << verdict;
      if (keep != nullptr) {
        const auto target = PathFromUtf8(std::string(keep)) / (std::string(r.name) + "-" + std::to_string(judged));
        std::filesystem::create_directories(target);
        for (const auto& [name, bytes] : files) {
          std::ofstream(target / name, std::ios::binary)
              .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
      }
      if (failures >= 20) break;
    }

    // What a crash here costs: the media handed over by then that the
    // flushed files cannot give back (a second of media is its packets'
    // durations).
    // (A file Close finished holds it all.)
    const Files flushed = build(plan, true);
    const bool finished = plan.kind == "process kill" ? files.count(kOutput) && IsFinished(files.at(kOutput))
                                                      : flushed.count(kOutput) && IsFinished(flushed.at(kOutput));
    if (plan.crash > 0 && !finished) {
      std::vector<size_t> handed(reference.samples.size(), 0);
      for (const auto& [at, stream] : trace.handedOver()) {
        if (at <= plan.crash && stream < handed.size()) ++handed[stream];
      }
      const std::vector<HostStream> streams = StreamsOf(r);
      double stateLost = 0;
      for (size_t t = 0; t < handed.size(); ++t) {
        const double perPacket = static_cast<double>(streams[t].packets.front().duration) / kHostTicksPerSecond;
        const double lost = static_cast<double>(handed[t] - std::min(handed[t], durable.samples[t])) * perPacket;
        stateLost = std::max(stateLost, lost);
      }
      if (plan.kind == "process kill") {
        killLosses.push_back(stateLost);
      } else if (!plan.judgedByItsOwnFiles) {
        cutLosses.push_back(stateLost);
      }
    }
  }
  auto worstAndMedian = [](std::vector<double> losses) {
    std::sort(losses.begin(), losses.end());
    std::ostringstream text;
    text << "worst " << (losses.empty() ? 0 : losses.back()) << " s, median "
         << (losses.empty() ? 0 : losses[losses.size() / 2]) << " s";
    return text.str();
  };
  std::ostringstream summary;
  summary << r.name << ": " << steps.size() << " traced operations, " << crashes.size() << " crash points, "
          << plans.size() << " states drawn, " << judged << " distinct states judged, " << repaired
          << " repaired, the rest left alone; media lost at a process kill: " << worstAndMedian(killLosses)
          << "; at a power cut: " << worstAndMedian(cutLosses) << "\n  by kind (judged/repaired):";
  for (const auto& [kind, n] : judgedByKind) summary << " " << kind << " " << n << "/" << repairedByKind[kind] << ";";
  std::cout << summary.str() << std::endl;
  EXPECT_GT(repaired, 0u) << r.name;
}

INSTANTIATE_TEST_SUITE_P(Recordings, PowerLossTest, ::testing::ValuesIn(kRecordings),
                         [](const ::testing::TestParamInfo<Recording>& info) {
                           std::string name = info.param.name;
                           std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                           return name;
                         });

}  // namespace
}  // namespace capmux::testing
