// CaptureFixMP4File: recordings cut off before Close become playable files;
// anything it cannot repair is left exactly as it was.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "dump_reader.h"
#include "events/event_side_file.h"
#include "host/host_module.h"
#include "host/playback_check.h"
#include "mp4/box_bytes.h"
#include "mp4mux/repair.h"
#include "platform/file_faults.h"
#include "side_file_reader.h"
#include "stream_descs.h"
#include "temp_dir.h"
#include "test_log_capture.h"

extern "C" {
#include <libavutil/log.h>
}

namespace capmux::testing {
namespace {

using Bytes = std::vector<uint8_t>;

const Module& Linked() {
  static const Module module(&DllGetClassObject, &CaptureFixMP4File);
  return module;
}

const EncodedVideo& Video() {
  static const EncodedVideo video = [] {
    VideoOptions options;
    options.frames = 30;
    return EncodeH264(options);
  }();
  return video;
}

const EncodedAudio& Audio() {
  static const EncodedAudio audio = EncodeAac(48000, 2, 45);
  return audio;
}

std::vector<HostStream> Streams() {
  HostStream video = H264Stream(Video());
  SetParameterSets(video, Video().sps, Video().pps);
  HostStream audio = AudioStream(Audio());
  SetDecoderSpecificInfo(audio, Audio().config);
  return {video, audio};
}

class RepairTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { av_log_set_level(AV_LOG_ERROR); }

  // A recording released without Close: samples and dump on disk, no movie.
  void RecordCutOff(const std::vector<HostStream>& streams) {
    const HostRecordingResult result = RecordThroughModule(Linked(), CaptureFourCC("CMP4"), wpath(), streams, false);
    ASSERT_EQ(result.open, S_OK);
  }
  std::string path() const { return dir_.path("cut.mp4"); }
  std::string dumpPath() const { return path() + ".midx"; }
  std::wstring wpath() const { return dir_.wpath("cut.mp4"); }
  void Repair() { Linked().FixFile(wpath()); }

  TempDir dir_;
};

TEST_F(RepairTest, ACutOffRecordingBecomesPlayable) {
  const auto streams = Streams();
  RecordCutOff(streams);
  const Bytes before = ReadFileBytes(path());
  ASSERT_EQ(before[28 + 3], 0) << "cut off: the mdat size still reads 0";
  Repair();
  EXPECT_FALSE(PathExists(dumpPath()));
  const Bytes after = ReadFileBytes(path());
  // mdat at 28, holding every byte that was there: F - 36 media bytes.
  EXPECT_EQ(ReadU32(after, 28), before.size() - 36 + 8);
  EXPECT_TRUE(std::equal(before.begin() + 36, before.end(), after.begin() + 36));
  ExpectPlayback(path(), Expectations(streams));
}

TEST_F(RepairTest, LogSequenceOfTheTwoStreamExample) {
  // H.264 with an SPS of 25 bytes and a PPS of 4, AAC with 2 bytes of configuration.
  const Bytes sps(25, 0x67), pps(4, 0x68), asc = {0x11, 0x90};
  HostStream video;
  video.desc = VideoDesc("C264", 320, 240);
  SetParameterSets(video, sps, pps);
  HostStream audio = AudioStream(Audio());
  SetDecoderSpecificInfo(audio, asc);
  audio.packets.resize(3);
  RecordCutOff({video, audio});
  ASSERT_EQ(ReadFileBytes(dumpPath()).size(), 57823u + 3 * 44);

  LogCapture log;
  Repair();
  EXPECT_TRUE(BoxTreeIsSound(path()));
  const std::wstring fix = L"[CMP4CaptureMuxer::FixOutputFile] ";
  const std::vector<std::wstring> lines = log.lines();
  const std::vector<std::wstring> expected = {
      fix + L"Begin:" + wpath(),
      fix + L"Check version",
      fix + L"Begin fix file",
      L"[CMP4CaptureMuxer::Open]iocontext:",
      fix + L"Get stream count:2",
      fix + L"Get sps size:25",
      fix + L"Get pps size:4",
      fix + L"Get vos size:2",
      fix + L"Rebuild mov entries",
      fix + L"Rewrite mov header",
      L"[CMP4CaptureMuxer::Close]Begin",
      L"[CMP4CaptureMuxer::Close]Main flush context:",
      L"[CMP4CaptureMuxer::Close]Main flush end",
      L"[CMP4CaptureMuxer::Close]Dump io flush context:",
      L"[CMP4CaptureMuxer::Close]Dump io flush end",
      L"[CMP4CaptureMuxer::Close]End",
      fix + L"End",
      L"[CMP4CaptureMuxer::~CMP4CaptureMuxer]Begin",
      L"[CMP4CaptureMuxer::~CMP4CaptureMuxer]End",
  };
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const bool hasPointer = expected[i].back() == L':';
    if (hasPointer) {
      EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << i;
    } else {
      EXPECT_EQ(lines[i], expected[i]) << i;
    }
  }
}

// Every refusal leaves both files byte for byte as they were.
TEST_F(RepairTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    void (*damage)(Bytes& output, Bytes& dump);
    const wchar_t* message;
  };
  const Case cases[] = {
      {"dump magic off by one byte", [](Bytes&, Bytes& dump) { dump[15] = '2'; }, L"Version not compatible"},
      {"257 streams", [](Bytes&, Bytes& dump) { dump[16] = 1, dump[17] = 1, dump[18] = 0, dump[19] = 0; },
       L"Stream count error"},
      {"no ftyp", [](Bytes& output, Bytes&) { output[4] = 'x'; }, L"no ftyp return"},
      {"no mdat", [](Bytes& output, Bytes&) { std::copy_n("junk", 4, output.begin() + 32); }, L"no mdat return"},
      // The parameter sets that follow are then read as the next stream.
      {"a configuration kind damaged into an unknown one",
       [](Bytes&, Bytes& dump) { dump[20 + sizeof(CaptureStreamDesc)] = 7; }, L"Stream parse error"},
      {"the last stream's kind damaged: its bytes are no sample record", [](Bytes&, Bytes& dump) {
         const size_t audioEntry = 20 + sizeof(CaptureStreamDesc) + 16 + Video().sps.size() + Video().pps.size();
         dump[audioEntry + sizeof(CaptureStreamDesc)] = 9;
       }, L"Stream parse error"},
      {"a dump cut inside a stream entry", [](Bytes&, Bytes& dump) { dump.resize(20 + 1000); },
       L"Stream parse error"},
      {"an SPS size beyond the dump", [](Bytes&, Bytes& dump) {
         const size_t at = 20 + sizeof(CaptureStreamDesc) + 8;
         dump[at] = dump[at + 1] = dump[at + 2] = 0xFF;
         dump[at + 3] = 0x7F;
       }, L"Stream parse error"},
  };
  const auto streams = Streams();
  for (const Case& c : cases) {
    RecordCutOff(streams);
    Bytes output = ReadFileBytes(path()), dump = ReadFileBytes(dumpPath());
    c.damage(output, dump);
    WriteFileBytes(path(), output);
    WriteFileBytes(dumpPath(), dump);
    LogCapture log;
    Repair();
    EXPECT_EQ(ReadFileBytes(path()), output) << c.name;
    EXPECT_EQ(ReadFileBytes(dumpPath()), dump) << c.name;
    const std::wstring message = std::wstring(L"[CMP4CaptureMuxer::FixOutputFile] ") + c.message;
    EXPECT_EQ(log.linesStartingWith(message).size(), 1u) << c.name;
  }
}

// A host may give any configuration kind; the dump stores kinds other than
// 1 and 2 without further bytes, and the repair takes them as they are.
TEST_F(RepairTest, AnyConfigurationKindRepairs) {
  const EncodedAudio pcm = MakePcmS16(48000, 2, 1024, 45);
  std::vector<HostStream> streams = Streams();
  streams[1] = AudioStream(pcm);
  streams[1].config.kind = 9;
  streams[1].config.streamTag = 0x55;
  streams[1].hasConfig = true;
  RecordCutOff(streams);
  LogCapture log;
  Repair();
  EXPECT_TRUE(log.linesStartingWith(L"[CMP4CaptureMuxer::FixOutputFile] Stream parse error").empty());
  EXPECT_FALSE(PathExists(dumpPath()));
  ExpectPlayback(path(), Expectations(streams));
}

// Files beside the output that this recording did not write are neither
// copied into it nor deleted: it is finished as one without events.
TEST_F(RepairTest, ForeignSideFilesStayUntouched) {
  const StreamTable otherStreams = {.eventStreamIds = {256},
                                    .eventStreamCodes = {CaptureFourCC("keyb")},
                                    .streamIds = {0, 1, 256},
                                    .streamTags = {0, 0, 0}};
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"a file of the user's", Bytes{'n', 'o', 't', 'e', 's'}},
      {"an empty file", Bytes{}},
      {"the side file of other streams", SideFileHeader(otherStreams)},
  };
  const auto streams = Streams();
  for (const auto& c : cases) {
    RecordCutOff(streams);
    const std::string side = dir_.path("cut.exf");
    WriteFileBytes(side, c.bytes);
    Repair();
    EXPECT_FALSE(PathExists(dumpPath())) << c.name;
    EXPECT_EQ(ReadFileBytes(side), c.bytes) << c.name;
    const Bytes file = ReadFileBytes(path());
    EXPECT_EQ(Bytes(file.end() - 12, file.end()), (Bytes{0, 0, 0, 12, 's', 'k', 'i', 'p', 'C', 'P', 'T', 'F'}))
        << c.name;
    ExpectPlayback(path(), Expectations(streams));
    std::filesystem::remove(PathFromUtf8(side));
  }
}

// "cut.exf" is taken by a file of the user's when an 'SMP4' recording starts:
// the events go to "cut.mp4.exf" instead, and the repair finds them there.
TEST_F(RepairTest, EventsBesideAForeignSideFileAreRepaired) {
  const std::string foreign = dir_.path("cut.exf");
  const Bytes notes = {'n', 'o', 't', 'e', 's'};
  WriteFileBytes(foreign, notes);
  std::vector<HostStream> streams = Streams();
  streams.push_back(EventStream("keyb", {0, 1000000, 2000000}));
  ASSERT_EQ(RecordThroughModule(Linked(), CaptureFourCC("SMP4"), wpath(), streams, false).open, S_OK);
  const std::string own = path() + ".exf";
  ASSERT_TRUE(PathExists(own));
  EXPECT_EQ(ReadFileBytes(foreign), notes);
  Repair();
  EXPECT_FALSE(PathExists(own));
  EXPECT_EQ(ReadFileBytes(foreign), notes);
  const auto payload = TrailingSkipPayload(ReadFileBytes(path()));
  ASSERT_TRUE(payload.has_value());
  const auto events = ParseSideFile(*payload);
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(events->records.size(), 3u);
  ExpectPlayback(path(), Expectations(streams));
}

// A dump left beside a finished file, say by a crash between Close's last
// steps: it goes when it describes nothing the file lacks; a dump that
// describes more (another recording's), that cannot be read, or that has no
// record at all (which proves nothing of the file) stays. The file itself
// is never touched.
TEST_F(RepairTest, ADumpBesideAFinishedFileGoesOnlyWhenTheFileHoldsAllItDescribes) {
  const auto streams = Streams();
  std::vector<HostStream> shorter = streams;
  for (HostStream& s : shorter) s.packets.resize(s.packets.size() / 2);
  struct Case {
    const char* name;
    const std::vector<HostStream>* finished;  // the recording that finished at the path
    bool damagedHeader;
    bool dumpGoes;
    bool noRecords = false;
  };
  const Case cases[] = {
      {"the same recording's dump", &streams, false, true},
      {"a dump of more samples than the file holds", &shorter, false, false},
      {"a dump whose header is damaged", &streams, true, false},
      {"a dump with no record", &streams, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordCutOff(streams);
    Bytes dump = ReadFileBytes(dumpPath());
    if (c.damagedHeader) std::fill_n(dump.begin() + 16, 4, 0xFF);  // the stream count
    if (c.noRecords) dump.resize(ParseDump(dump)->headerSize);
    ASSERT_EQ(RecordThroughModule(Linked(), CaptureFourCC("CMP4"), wpath(), *c.finished).close, S_OK);
    WriteFileBytes(dumpPath(), dump);
    const Bytes output = ReadFileBytes(path());
    LogCapture log;
    Repair();
    EXPECT_EQ(ReadFileBytes(path()), output);
    EXPECT_EQ(PathExists(dumpPath()), !c.dumpGoes);
    if (!c.dumpGoes) {
      EXPECT_EQ(ReadFileBytes(dumpPath()), dump);
    }
    EXPECT_EQ(log.linesStartingWith(L"[CMP4CaptureMuxer::FixOutputFile] found moov return").size(), 1u);
  }
}

// An earlier build wrote the dump anew for a configuration given while
// recording. Such a dump that a crash kept from replacing the dump lends the
// repair its configurations only when its records are the dump's first ones:
// one of another recording (an older module left them behind) is ignored,
// and the video, whose key frames carry no parameter sets either, could not
// be described: every file stays as it was. This build's dumps take no
// configuration from beside them.
TEST_F(RepairTest, ADumpWrittenAnewLendsItsConfigurationsOnlyToItsOwnRecording) {
  std::vector<HostStream> unconfigured = Streams();
  unconfigured[0].hasConfig = false;  // the parameter sets came only with the new dump
  std::vector<HostStream> other = Streams();
  other[0].packets[0].data.push_back(0x80);  // another recording: its records differ
  const struct Case {
    const char* name;
    const std::vector<HostStream>* written;  // the recording whose dump becomes OUT.midx.new
    bool taken;
    bool earlierBuild = true;  // the cut-off recording's dump
  } cases[] = {
      {"this recording's", nullptr, true},
      {"another recording's", &other, false},
      {"beside a dump of this build", nullptr, false, false},
  };
  const std::vector<HostStream> configured = Streams();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordCutOff(c.written != nullptr ? *c.written : configured);
    const Bytes fresh = AsEarlierBuildDump(ReadFileBytes(dumpPath()));
    RecordCutOff(unconfigured);
    if (c.earlierBuild) WriteFileBytes(dumpPath(), AsEarlierBuildDump(ReadFileBytes(dumpPath())));
    WriteFileBytes(dumpPath() + ".new", fresh);
    const Bytes output = ReadFileBytes(path()), dump = ReadFileBytes(dumpPath());
    Repair();
    if (c.taken) {
      EXPECT_FALSE(PathExists(dumpPath()));
      EXPECT_FALSE(PathExists(dumpPath() + ".new")) << "removed once the file is on disk";
      const ReadFile file = ReadMediaFile(path());
      ASSERT_TRUE(file.ok) << file.error;
      EXPECT_EQ(file.streams.at(0).extradata, MakeAvcC(Video().sps, Video().pps));
      ExpectPlayback(path(), Expectations(configured));
    } else {
      EXPECT_EQ(ReadFileBytes(path()), output);
      EXPECT_EQ(ReadFileBytes(dumpPath()), dump);
      EXPECT_EQ(ReadFileBytes(dumpPath() + ".new"), fresh);
    }
  }
}

TEST_F(RepairTest, NullPathAndMissingFilesEndSilently) {
  LogCapture log;
  CaptureFixMP4File(nullptr);
  EXPECT_TRUE(log.lines().empty()) << "not a line for a null path";
  Repair();  // nothing at the path
  RecordCutOff(Streams());
  std::filesystem::remove(PathFromUtf8(dumpPath()));
  const Bytes output = ReadFileBytes(path());
  Repair();
  EXPECT_EQ(ReadFileBytes(path()), output);
  EXPECT_TRUE(log.linesStartingWith(L"[CMP4CaptureMuxer::FixOutputFile]").empty());
}

TEST_F(RepairTest, ADumpCutInsideItsLastRecord) {
  const auto streams = Streams();
  RecordCutOff(streams);
  Bytes dump = ReadFileBytes(dumpPath());
  const auto parsed = ParseDump(dump);
  ASSERT_TRUE(parsed.has_value());
  const size_t records = parsed->records.size();
  ASSERT_GT(records, 2u);
  dump.resize(dump.size() - 44 + 30);  // the last record ends 30 bytes in
  WriteFileBytes(dumpPath(), dump);
  Repair();
  // The tracks hold every complete record, in the host's order.
  std::vector<size_t> counts(streams.size(), 0);
  for (size_t i = 0; i + 1 < records; ++i) ++counts[parsed->records[i].streamId];
  ExpectPlayback(path(), Expectations(streams, counts));
}

TEST_F(RepairTest, SamplesWhoseBytesNeverReachedTheDiskAreLeftOut) {
  const auto streams = Streams();
  RecordCutOff(streams);
  const auto parsed = ParseDump(ReadFileBytes(dumpPath()));
  ASSERT_TRUE(parsed.has_value());
  // The crash came before the last 1,000 bytes of media were written.
  Bytes output = ReadFileBytes(path());
  output.resize(output.size() - 1000);
  WriteFileBytes(path(), output);
  Repair();
  std::vector<size_t> counts(streams.size(), 0);
  for (const DumpRecord& r : parsed->records) {
    if (r.pos + r.size <= output.size()) ++counts[r.streamId];
  }
  ExpectPlayback(path(), Expectations(streams, counts));
}

// A dump record's fields, from the record's first byte.
constexpr size_t kRecordPos = 4, kRecordSamplesInChunk = 24;

// Per stream, how many of the dump's first `records` records are its.
std::vector<size_t> CountsOfFirst(const Dump& dump, size_t records, size_t streams) {
  std::vector<size_t> counts(streams, 0);
  for (size_t i = 0; i < records; ++i) ++counts.at(dump.records.at(i).streamId);
  return counts;
}

// The first record at or after `from` of the stream.
size_t RecordOfStream(const Dump& dump, size_t from, uint32_t stream) {
  while (dump.records.at(from).streamId != stream) ++from;
  return from;
}

void PutLe(Bytes& bytes, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
}

// What a power cut can leave of the dump and of the output: the records end
// at the first that is not whole or does not describe bytes of the media
// data, or whose sample's bytes cannot be what was written, for every track;
// the repair keeps all before it, and none after, however whole they are.
TEST_F(RepairTest, DamageOnDiskEndsTheRecordsWhereItBegins) {
  struct Damage {
    Bytes& output;
    Bytes& dump;
    const Dump& parsed;
    size_t RecordAt(size_t i) const { return parsed.headerSize + i * 44; }
    const DumpRecord& record(size_t i) const { return parsed.records.at(i); }
    void ZeroOutput(uint64_t from, uint64_t to) {
      std::fill(output.begin() + static_cast<ptrdiff_t>(from), output.begin() + static_cast<ptrdiff_t>(to), 0);
    }
  };
  struct Case {
    const char* name;
    // Damages the files; returns the index of the first record the repair must not take.
    size_t (*damage)(Damage& d, size_t middle);
  };
  const Case cases[] = {
      {"a range of records read as zeros, whole ones after it", [](Damage& d, size_t middle) {
         std::fill_n(d.dump.begin() + static_cast<ptrdiff_t>(d.RecordAt(middle)), 5 * 44, 0);
         return middle;
       }},
      {"the last record torn at a sector: zeros from its size on", [](Damage& d, size_t) {
         const size_t last = d.parsed.records.size() - 1;
         std::fill(d.dump.begin() + static_cast<ptrdiff_t>(d.RecordAt(last) + 20), d.dump.end(), 0);
         return last;
       }},
      {"a record whose bytes lie before the media data", [](Damage& d, size_t middle) {
         PutLe(d.dump, d.RecordAt(middle) + kRecordPos, 8, 8);
         return middle;
       }},
      {"a record that does not begin where the one before ends", [](Damage& d, size_t middle) {
         PutLe(d.dump, d.RecordAt(middle) + kRecordPos, d.record(middle).pos + 1, 8);
         return middle;
       }},
      {"a record of no stream", [](Damage& d, size_t middle) {
         PutLe(d.dump, d.RecordAt(middle), 9, 4);
         return middle;
       }},
      {"a record of two samples", [](Damage& d, size_t middle) {
         PutLe(d.dump, d.RecordAt(middle) + kRecordSamplesInChunk, 2, 4);
         return middle;
       }},
      {"a video sample of zeros", [](Damage& d, size_t middle) {
         const size_t k = RecordOfStream(d.parsed, middle, 0);
         d.ZeroOutput(d.record(k).pos, d.record(k).pos + d.record(k).size);
         return k;
       }},
      {"an audio sample of zeros", [](Damage& d, size_t middle) {
         const size_t k = RecordOfStream(d.parsed, middle, 1);
         d.ZeroOutput(d.record(k).pos, d.record(k).pos + d.record(k).size);
         return k;
       }},
      {"a video sample torn at a page, zeros to the end of the file", [](Damage& d, size_t middle) {
         size_t k = RecordOfStream(d.parsed, middle, 0);
         while (d.record(k).pos / 4096 == (d.record(k).pos + d.record(k).size - 1) / 4096) {
           k = RecordOfStream(d.parsed, k + 1, 0);
         }
         d.ZeroOutput((d.record(k).pos / 4096 + 1) * 4096, d.output.size());
         return k;
       }},
      {"a video sample torn at a sector, every byte after it written", [](Damage& d, size_t middle) {
         size_t k = RecordOfStream(d.parsed, middle, 0);
         while (d.record(k).pos / 512 == (d.record(k).pos + d.record(k).size - 1) / 512) {
           k = RecordOfStream(d.parsed, k + 1, 0);
         }
         d.ZeroOutput((d.record(k).pos / 512 + 1) * 512, d.record(k).pos + d.record(k).size);
         return k;
       }},
  };
  const auto streams = Streams();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordCutOff(streams);
    Bytes output = ReadFileBytes(path()), dump = ReadFileBytes(dumpPath());
    const auto parsed = ParseDump(dump);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_GT(parsed->records.size(), 20u);
    Damage damage{output, dump, *parsed};
    const size_t kept = c.damage(damage, parsed->records.size() / 2);
    WriteFileBytes(path(), output);
    WriteFileBytes(dumpPath(), dump);
    Repair();
    EXPECT_FALSE(PathExists(dumpPath()));
    ExpectPlayback(path(), Expectations(streams, CountsOfFirst(*parsed, kept, streams.size())));
  }
}

// A repair that would take no sample leaves the output, the dump and the
// side file as they were: they are all there is of the recording.
TEST_F(RepairTest, NoSampleToRecoverKeepsEveryFile) {
  const struct {
    const char* name;
    void (*damage)(Bytes& output, Bytes& dump, const Dump& parsed);
  } cases[] = {
      {"no record", [](Bytes&, Bytes& dump, const Dump& parsed) { dump.resize(parsed.headerSize); }},
      {"the records read as zeros",
       [](Bytes&, Bytes& dump, const Dump& parsed) {
         std::fill(dump.begin() + static_cast<ptrdiff_t>(parsed.headerSize), dump.end(), 0);
       }},
      {"the first sample reads as zeros",
       [](Bytes& output, Bytes&, const Dump& parsed) {
         const DumpRecord& first = parsed.records.front();
         std::fill_n(output.begin() + static_cast<ptrdiff_t>(first.pos), first.size, 0);
       }},
      {"no byte of media data on disk",
       [](Bytes& output, Bytes&, const Dump& parsed) { output.resize(parsed.records.front().pos); }},
  };
  std::vector<HostStream> streams = Streams();
  streams.push_back(EventStream("keyb", {0, 1000000, 2000000}));
  const std::string side = dir_.path("cut.exf");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(RecordThroughModule(Linked(), CaptureFourCC("SMP4"), wpath(), streams, false).open, S_OK);
    Bytes output = ReadFileBytes(path()), dump = ReadFileBytes(dumpPath());
    const auto parsed = ParseDump(dump);
    ASSERT_TRUE(parsed.has_value());
    c.damage(output, dump, *parsed);
    WriteFileBytes(path(), output);
    WriteFileBytes(dumpPath(), dump);
    const Bytes events = ReadFileBytes(side);
    ASSERT_FALSE(events.empty());
    LogCapture log;
    Repair();
    EXPECT_EQ(ReadFileBytes(path()), output);
    EXPECT_EQ(ReadFileBytes(dumpPath()), dump);
    EXPECT_EQ(ReadFileBytes(side), events);
    EXPECT_EQ(log.linesStartingWith(L"[CMP4CaptureMuxer::FixOutputFile] No sample to recover, files kept").size(), 1u);
  }
}

// A recording cut off before the host gave the video's parameter sets: the
// repair describes the video with those its first key frame carries, or,
// when it carries none, leaves every file for a repair that can.
TEST_F(RepairTest, VideoWithoutParameterSetsInItsDumpTakesThoseOfItsFirstKeyFrame) {
  static const EncodedVideo inBand = [] {
    VideoOptions options;
    options.frames = 30;
    options.inBandParameterSets = true;
    return EncodeH264(options);
  }();
  const Bytes noPps;
  const struct {
    const char* name;
    const EncodedVideo* video;
    bool spsOnly;  // false: no configuration at all
    bool repaired;
  } cases[] = {
      {"no configuration, parameter sets in band", &inBand, false, true},
      {"an SPS without its PPS, parameter sets in band", &inBand, true, true},
      {"no configuration, none in band", &Video(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HostStream> streams = Streams();
    streams[0] = H264Stream(*c.video);
    if (c.spsOnly) SetParameterSets(streams[0], c.video->sps, noPps);
    RecordCutOff(streams);
    const Bytes output = ReadFileBytes(path()), dump = ReadFileBytes(dumpPath());
    LogCapture log;
    Repair();
    const std::wstring fix = L"[CMP4CaptureMuxer::FixOutputFile] ";
    if (c.repaired) {
      EXPECT_FALSE(PathExists(dumpPath()));
      EXPECT_EQ(log.linesStartingWith(fix + L"Parameter sets of stream 0 from its first key frame").size(), 1u);
      const ReadFile file = ReadMediaFile(path());
      ASSERT_TRUE(file.ok) << file.error;
      EXPECT_EQ(file.streams.at(0).extradata, MakeAvcC(c.video->sps, c.video->pps));
      ExpectPlayback(path(), Expectations(streams));
    } else {
      EXPECT_EQ(ReadFileBytes(path()), output);
      EXPECT_EQ(ReadFileBytes(dumpPath()), dump);
      EXPECT_EQ(log.linesStartingWith(fix + L"No parameter sets for stream 0, files kept").size(), 1u);
    }
  }
}

// Video with B-frames and audio that starts a second after it: the repaired
// file presents both where the host put them. A dump from before the track
// starts were recorded still presents every frame, each track from its
// first pts.
TEST_F(RepairTest, TracksKeepTheirTimingAfterARepair) {
  std::vector<HostStream> streams = Streams();
  const EncodedAudio late = EncodeAac(48000, 2, 45, Video().packets.front().pts + 10'000'000);
  streams[1] = AudioStream(late);
  SetDecoderSpecificInfo(streams[1], late.config);
  for (const bool startsRecorded : {true, false}) {
    RecordCutOff(streams);
    if (!startsRecorded) {
      Bytes dump = ReadFileBytes(dumpPath());
      const auto parsed = ParseDump(dump);
      ASSERT_TRUE(parsed.has_value());
      for (const DumpStreamEntry& stream : parsed->streams) {
        for (size_t at : {offsetof(CaptureStreamDesc, videoExt), offsetof(CaptureStreamDesc, audioExt)}) {
          std::fill_n(dump.begin() + static_cast<ptrdiff_t>(stream.offset + at + offsetof(CaptureExtBlock, buffer)), 8,
                      0);
        }
      }
      WriteFileBytes(dumpPath(), dump);
    }
    Repair();
    ExpectPlayback(path(), Expectations(streams, {}, startsRecorded ? TimeOrigin::kEarliestStart
                                                                    : TimeOrigin::kEachTrackStart));
  }
}

// A screen capture paused for ten minutes: the frames after the pause show
// at their time, in the finished file and in the repaired one.
TEST_F(RepairTest, ALongPauseKeepsEveryFrameOnTime) {
  std::vector<HostStream> streams = {Streams()[0]};
  constexpr int64_t kPause = 600LL * 10'000'000;
  auto& packets = streams[0].packets;
  for (size_t i = packets.size() / 2; i < packets.size(); ++i) {
    packets[i].pts += kPause;
    packets[i].dts += kPause;
  }
  auto expectOnTime = [&](const char* which) {
    EXPECT_TRUE(BoxTreeIsSound(path())) << which;
    const ReadFile file = ReadMediaFile(path());
    ASSERT_TRUE(file.ok) << file.error;
    ASSERT_EQ(file.packets.size(), packets.size()) << which;
    const AVRational base = file.streams[0].timeBase;
    const int64_t tick = av_rescale_q(1, base, {1, 10'000'000});
    for (size_t i = 0; i < packets.size(); ++i) {
      const int64_t pts = av_rescale_q(file.packets[i].pts, base, {1, 10'000'000});
      EXPECT_NEAR(pts, packets[i].pts - packets.front().pts, tick) << which << " packet " << i;
    }
    const DecodeReport decoded = DecodeMediaFile(path());
    EXPECT_TRUE(decoded.ok) << decoded.error;
  };
  ASSERT_EQ(RecordThroughModule(Linked(), CaptureFourCC("CMP4"), wpath(), streams).close, S_OK);
  expectOnTime("finished");
  RecordCutOff(streams);
  Repair();
  expectOnTime("repaired");
}

TEST_F(RepairTest, TheLastSampleRepeatsThePreviousDuration) {
  HostStream video;
  video.desc = VideoDesc("MJPG", 64, 64);
  Bytes frame(100, 0xFF);
  frame[1] = 0xD8;  // a JPEG's start: the repair takes nothing else for one
  for (int64_t dts : {0, 400000}) video.packets.push_back(EncodedPacket{frame, dts, dts, 0, true});
  RecordCutOff({video});
  Repair();
  EXPECT_TRUE(BoxTreeIsSound(path()));
  const ReadFile file = ReadMediaFile(path());
  ASSERT_TRUE(file.ok) << file.error;
  ASSERT_EQ(file.streams.size(), 1u);
  EXPECT_EQ(file.streams[0].duration, 800000);
  ASSERT_EQ(file.packets.size(), 2u);
  EXPECT_EQ(file.packets[1].duration, 400000);
}

// A lone audio sample has no next one to end it: it lasts its codec's frame
// (Opus: what its packet says; AAC: 1,024 samples).
TEST_F(RepairTest, ALoneAudioSampleLastsItsFrame) {
  struct Case {
    const char* name;
    EncodedAudio audio;
    int64_t duration;  // in the track's time scale
  };
  std::vector<Case> cases = {{"AAC", EncodeAac(48000, 2, 1), 1024}};
  if (CanEncode(AV_CODEC_ID_OPUS)) cases.push_back({"Opus", EncodeOpus(2, 1), 960});
  for (Case& c : cases) {
    HostStream audio = AudioStream(c.audio);
    SetDecoderSpecificInfo(audio, c.audio.config);
    RecordCutOff({audio});
    Repair();
    const ReadFile file = ReadMediaFile(path());
    ASSERT_TRUE(file.ok) << c.name << ": " << file.error;
    ASSERT_EQ(file.packets.size(), 1u) << c.name;
    EXPECT_EQ(file.packets[0].duration, c.duration) << c.name;
    std::filesystem::remove(PathFromUtf8(path()));
  }
}

// A repair that cannot write its file keeps the dump, and the recording can
// be repaired again once the disk is back.
TEST_F(RepairTest, AFailedRepairCanBeRepeated) {
  const auto streams = Streams();
  RecordCutOff(streams);
  struct Budget {
    int writesLeft;
  } budget{1};
  platform::SetFileFaultHook(
      [](platform::FileOperation operation, void* context) {
        auto* left = static_cast<Budget*>(context);
        if (operation != platform::FileOperation::kWrite) return 0;
        return left->writesLeft-- > 0 ? 0 : ENOSPC;
      },
      &budget);
  Repair();
  platform::SetFileFaultHook(nullptr, nullptr);
  ASSERT_TRUE(PathExists(dumpPath()));
  EXPECT_FALSE(ReadMediaFile(path()).ok);
  Repair();
  EXPECT_FALSE(PathExists(dumpPath()));
  ExpectPlayback(path(), Expectations(streams));
}

TEST(ScanTopLevelBoxesTest, Layouts) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool ftyp, moov;
    int64_t mdat;
  };
  const Bytes ftyp = {0, 0, 0, 20, 'f', 't', 'y', 'p', 'q', 't', ' ', ' ', 0, 0, 2, 0, 'q', 't', ' ', ' '};
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const Bytes wide = {0, 0, 0, 8, 'w', 'i', 'd', 'e'};
  const Case cases[] = {
      {"cut off", join({ftyp, wide, {0, 0, 0, 0, 'm', 'd', 'a', 't', 1, 2, 3}}), true, false, 28},
      {"finished", join({ftyp, wide, {0, 0, 0, 9, 'm', 'd', 'a', 't', 1, 0, 0, 0, 8, 'm', 'o', 'o', 'v'}}), true,
       true, 28},
      {"64-bit mdat", join({ftyp, {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 17, 9,
                                   0, 0, 0, 8, 'm', 'o', 'o', 'v'}}), true, true, 20},
      {"moov before any mdat", join({ftyp, {0, 0, 0, 8, 'm', 'o', 'o', 'v', 0, 0, 0, 0, 'm', 'd', 'a', 't'}}), true,
       true, -1},
      {"no ftyp", join({wide, ftyp}), false, false, -1},
      {"a box smaller than its header", join({ftyp, {0, 0, 0, 4, 'b', 'a', 'd', '!'}}), true, false, -1},
      {"empty", {}, false, false, -1},
  };
  TempDir dir;
  for (const Case& c : cases) {
    WriteFileBytes(dir.path("scan.mp4"), c.bytes);
    const std::wstring path = dir.wpath("scan.mp4");
    platform::File file = platform::File::Open(path.c_str(), platform::OpenMode::kReadOnly);
    const TopLevelBoxes found = ScanTopLevelBoxes(file);
    EXPECT_EQ(found.ftypFound, c.ftyp) << c.name;
    EXPECT_EQ(found.moovFound, c.moov) << c.name;
    EXPECT_EQ(found.mdatPos, c.mdat) << c.name;
  }
}

}  // namespace
}  // namespace capmux::testing
