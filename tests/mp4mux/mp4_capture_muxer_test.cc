// The MP4 muxer object: stream numbering and refusals, paths, metadata and
// the failures of Open.
#include "mp4mux/mp4_capture_muxer.h"

#include <gtest/gtest.h>

#include "mp4/creation_time.h"
#include "platform/thread.h"
#include "stream_descs.h"
#include "temp_dir.h"
#include "test_log_capture.h"

namespace capmux {
namespace {

using scombase::ComRef;
using testing::AudioDesc;
using testing::EventDesc;
using testing::VideoDesc;

// Each test builds a fresh muxer and holds it through a ComRef for the whole test, so no stream or
// path carries over between tests.
class MuxerTest : public ::testing::Test {
 protected:
  ComRef<CMP4CaptureMuxer> muxer_{new CMP4CaptureMuxer()};
};

// Media and event streams draw ids from two counters: media from 0 and events from 256, each in
// the order of its AddStream calls. For example, video, keyb, audio give 0, 256, 1, and then mice
// and video add 257 and 2.
TEST_F(MuxerTest, StreamIdsCountMediaAndEventsSeparately) {
  const CaptureStreamDesc video = VideoDesc("C264", 640, 480);
  const CaptureStreamDesc keyb = EventDesc("keyb");
  const CaptureStreamDesc audio = AudioDesc("AAC ", 48000, 2);
  for (const auto* desc : {&video, &keyb, &audio}) {
    ICaptureESStream* stream = nullptr;
    // The stream interface handed back is a reference the caller owns, so each one is released at
    // once; a null out pointer, as at the later calls, still adds the stream.
    ASSERT_EQ(muxer_->AddStream(desc, nullptr, &stream), S_OK);
    ASSERT_NE(stream, nullptr);
    stream->Release();
  }
  EXPECT_EQ(muxer_->streamIds(), (std::vector<uint32_t>{0, 256, 1}));
  ASSERT_EQ(muxer_->streamDescs().size(), 3u);
  EXPECT_EQ(muxer_->streamDescs()[0].kind, kCaptureStreamVideo);
  EXPECT_EQ(muxer_->streamDescs()[1].fourcc, CaptureFourCC("keyb"));
  EXPECT_EQ(muxer_->streamDescs()[2].sampleRate, 48000u);

  const CaptureStreamDesc mice = EventDesc("mice");
  EXPECT_EQ(muxer_->AddStream(&mice, nullptr, nullptr), S_OK);
  EXPECT_EQ(muxer_->AddStream(&video, nullptr, nullptr), S_OK);
  EXPECT_EQ(muxer_->streamIds(), (std::vector<uint32_t>{0, 256, 1, 257, 2}));
  EXPECT_EQ(muxer_->mediaStreamCount(), 3u);
  EXPECT_EQ(muxer_->eventStreamCount(), 2u);
}

// Every refusal returns E_FAIL, leaves the out pointer null and moves neither id counter, so a
// later valid stream still gets id 0 or 256.
TEST_F(MuxerTest, RefusedStreamsLeaveNoTrace) {
  CaptureStreamDesc kindOne = VideoDesc("C264", 640, 480);
  // Kind values 1 and 4 are refused even though the rest of the video description is valid.
  kindOne.kind = 1;
  CaptureStreamDesc kindFour = kindOne;
  kindFour.kind = 4;
  const CaptureStreamDesc badEvent = EventDesc("abcd");
  const CaptureStreamDesc noRate = AudioDesc("AAC ", 0, 2);
  const CaptureStreamDesc noChannels = AudioDesc("AAC ", 48000, 0);
  // Audio needs both a non-zero sample rate and a non-zero channel count; an event fourcc the
  // muxer does not know is refused like a bad kind.
  const struct {
    const char* name;
    const CaptureStreamDesc* desc;
  } cases[] = {
      {"null description", nullptr}, {"kind 1", &kindOne},          {"kind 4", &kindFour},
      {"unknown event type", &badEvent}, {"sample rate 0", &noRate}, {"channels 0", &noChannels},
  };
  for (const auto& c : cases) {
    ICaptureESStream* stream = nullptr;
    EXPECT_EQ(muxer_->AddStream(c.desc, nullptr, &stream), E_FAIL) << c.name;
    EXPECT_EQ(stream, nullptr) << c.name;
  }
  EXPECT_TRUE(muxer_->streamIds().empty());
  EXPECT_EQ(muxer_->mediaStreamCount(), 0u);
  EXPECT_EQ(muxer_->eventStreamCount(), 0u);
}

// The limit applies to media and event streams together: 128 of each fill it, and after that
// neither kind is accepted.
TEST_F(MuxerTest, A257thStreamIsRefused) {
  const CaptureStreamDesc video = VideoDesc("C264", 64, 64);
  const CaptureStreamDesc mark = EventDesc("mark");
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(muxer_->AddStream(i % 2 ? &video : &mark, nullptr, nullptr), S_OK) << i;
  }
  EXPECT_EQ(muxer_->AddStream(&video, nullptr, nullptr), E_FAIL);
  EXPECT_EQ(muxer_->AddStream(&mark, nullptr, nullptr), E_FAIL);
  EXPECT_EQ(muxer_->streamIds().size(), 256u);
}

// The configuration's streamTag is kept, and its data is copied, so the host's buffer need not
// outlive AddStream.
TEST_F(MuxerTest, StreamTagsComeFromTheConfiguration) {
  const CaptureStreamDesc audio = AudioDesc("AAC ", 44100, 1);
  CaptureCodecConfig config;
  config.kind = kCaptureConfigDecoderSpecific;
  config.streamTag = 77;
  const uint8_t asc[] = {0x12, 0x08};
  config.data1 = asc;
  config.size1 = 2;
  ICaptureESStream* stream = nullptr;
  ASSERT_EQ(muxer_->AddStream(&audio, &config, &stream), S_OK);
  CaptureCodecConfig* copy = nullptr;
  ASSERT_EQ(stream->GetCodecConfig(&copy), S_OK);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->streamTag, 77u);
  EXPECT_NE(copy->data1, asc) << "the host's buffer is copied";
  stream->Release();
}

// The reserved calls and PrepareOutput only return S_OK; the output type set is the one read back,
// and a null out pointer gives E_POINTER.
TEST_F(MuxerTest, PluginOperations) {
  EXPECT_EQ(muxer_->Reserved1(), S_OK);
  EXPECT_EQ(muxer_->Reserved2(), S_OK);
  EXPECT_EQ(muxer_->PrepareOutput(), S_OK);
  EXPECT_EQ(muxer_->SetOutputType(CaptureFourCC("SMP4")), S_OK);
  uint32_t type = 0;
  EXPECT_EQ(muxer_->GetOutputType(&type), S_OK);
  EXPECT_EQ(type, CaptureFourCC("SMP4"));
  EXPECT_EQ(muxer_->GetOutputType(nullptr), E_POINTER);
}

// The dump path is always the output path with ".midx" appended.
TEST_F(MuxerTest, DumpPathFollowsTheOutputPath) {
  EXPECT_EQ(muxer_->SetOutputPath(L"C:\\rec\\a.mp4"), S_OK);
  EXPECT_EQ(muxer_->dumpPath(), L"C:\\rec\\a.mp4.midx");
  EXPECT_EQ(muxer_->SetOutputPath(L"D:\\v\\take1.mp4"), S_OK);
  EXPECT_EQ(muxer_->dumpPath(), L"D:\\v\\take1.mp4.midx");

  const std::wstring longest(CMP4CaptureMuxer::kMaxOutputPathLength, L'a');
  EXPECT_EQ(muxer_->SetOutputPath(longest.c_str()), S_OK);
  // With the five-character suffix, 1023 means the output path limit is 1018 characters.
  EXPECT_EQ(muxer_->dumpPath().size(), 1023u) << "fits 1,024 elements with its terminator";
  // A path one character over the limit fails and clears both the output path and the dump path,
  // rather than keeping the previous ones.
  EXPECT_EQ(muxer_->SetOutputPath((longest + L"a").c_str()), E_FAIL);
  EXPECT_TRUE(muxer_->outputPath().empty());
  EXPECT_TRUE(muxer_->dumpPath().empty());
}

// Each pair holds optional strings, so a null key or value is stored as an empty optional rather
// than dropped, and the pairs keep the order of the calls.
TEST_F(MuxerTest, MetaDataKeepsNullsAndOrder) {
  EXPECT_EQ(muxer_->SetMetaData("title", "Demo"), S_OK);
  EXPECT_EQ(muxer_->SetMetaData("comment", nullptr), S_OK);
  EXPECT_EQ(muxer_->SetMetaData(nullptr, "orphan"), S_OK);
  const auto& pairs = muxer_->metaData();
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].first, "title");
  EXPECT_EQ(pairs[0].second, "Demo");
  EXPECT_EQ(pairs[1].first, "comment");
  EXPECT_FALSE(pairs[1].second.has_value());
  EXPECT_FALSE(pairs[2].first.has_value());
}

// The stamp is taken when the muxer is built and compared in CurrentCreationTime's units, allowing
// a slack of 5 for a slow test run.
TEST_F(MuxerTest, CreationTimeIsStampedAtConstruction) {
  const uint64_t now = CurrentCreationTime();
  EXPECT_LE(muxer_->creationTime(), now);
  EXPECT_GE(muxer_->creationTime() + 5, now);
}

// The inner scope destroys the muxer before the log is read, so the destructor's lines are
// present; the log shows nothing else, so nothing was done with a dump.
TEST(MuxerOpenTest, MissingDirectoryFailsWithoutTouchingTheDump) {
  testing::LogCapture log;
  testing::TempDir dir;
  const std::wstring path = dir.wpath("missing/a.mp4");
  {
    ComRef<CMP4CaptureMuxer> muxer(new CMP4CaptureMuxer());
    muxer->SetOutputPath(path.c_str());
    // A failed Open leaves the worker never started, so the muxer is not running.
    EXPECT_EQ(muxer->Open(), E_ACCESSDENIED);
    EXPECT_EQ(muxer->state(), BaseThread::kNeverStarted);
  }
  EXPECT_EQ(log.lines(), (std::vector<std::wstring>{
                             L"Error: [CMP4CaptureMuxer::Open] open Failed File:" + path,
                             L"[CMP4CaptureMuxer::~CMP4CaptureMuxer]Begin",
                             L"[CMP4CaptureMuxer::~CMP4CaptureMuxer]End",
                         }));
}

// The output path exists as a directory, so opening it fails after the path checks pass.
TEST(MuxerOpenTest, AnOldDumpSurvivesAFailedOpen) {
  // The output is a directory, so it cannot be opened; the dump beside it may
  // belong to a recording that still needs repair.
  testing::TempDir dir;
  std::filesystem::create_directory(testing::PathFromUtf8(dir.path("out.mp4")));
  { std::ofstream(testing::PathFromUtf8(dir.path("out.mp4.midx"))) << "old dump"; }
  const std::wstring path = dir.wpath("out.mp4");
  ComRef<CMP4CaptureMuxer> muxer(new CMP4CaptureMuxer());
  muxer->SetOutputPath(path.c_str());
  EXPECT_EQ(muxer->Open(), E_ACCESSDENIED);
  // All 8 bytes of "old dump" are still there, so a failed Open neither truncates nor removes an
  // existing dump.
  EXPECT_EQ(testing::ReadFileBytes(dir.path("out.mp4.midx")).size(), 8u);
}

// Open starts the side-file thread (for 'SMP4') and then the worker; when
// either cannot start, no recording runs and nothing of it stays on disk but
// the output the host named. The muxer can be opened again.
TEST(MuxerOpenTest, AThreadThatCannotStartFailsOpen) {
  const struct {
    uint32_t type;
    int failingStart;
  } cases[] = {{CaptureFourCC("CMP4"), 1}, {CaptureFourCC("SMP4"), 1}, {CaptureFourCC("SMP4"), 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + ", start " + std::to_string(c.failingStart));
    testing::TempDir dir;
    ComRef<CMP4CaptureMuxer> muxer(new CMP4CaptureMuxer());
    muxer->SetOutputType(c.type);
    muxer->SetOutputPath(dir.wpath("a.mp4").c_str());
    const CaptureStreamDesc video = VideoDesc("C264", 64, 64), keyb = EventDesc("keyb");
    ASSERT_EQ(muxer->AddStream(&video, nullptr, nullptr), S_OK);
    ASSERT_EQ(muxer->AddStream(&keyb, nullptr, nullptr), S_OK);
    // The failure injection is reset to 0 right after the failing Open, so the second Open in the
    // same case can start its threads.
    platform::FailThreadStartForTesting(c.failingStart);
    EXPECT_EQ(muxer->Open(), E_FAIL);
    platform::FailThreadStartForTesting(0);
    EXPECT_EQ(muxer->state(), BaseThread::kNeverStarted);
    // Neither the dump nor the side file is left behind after the failed start.
    EXPECT_FALSE(testing::PathExists(dir.path("a.mp4.midx")));
    EXPECT_FALSE(testing::PathExists(dir.path("a.exf")));
    // Close is accepted even though the failed Open left nothing open, and the same muxer then
    // opens and closes normally.
    EXPECT_EQ(muxer->Close(), S_OK) << "nothing is open";
    ASSERT_EQ(muxer->Open(), S_OK);
    EXPECT_EQ(muxer->Close(), S_OK);
  }
}

// Once running, a second Open fails and the stream list cannot grow; Close can be called twice,
// and both calls return S_OK.
TEST(MuxerOpenTest, WrongOrderCallsAreRefused) {
  testing::TempDir dir;
  const std::wstring path = dir.wpath("a.mp4");
  ComRef<CMP4CaptureMuxer> muxer(new CMP4CaptureMuxer());
  muxer->SetOutputPath(path.c_str());
  const CaptureStreamDesc video = VideoDesc("C264", 64, 64);
  ASSERT_EQ(muxer->AddStream(&video, nullptr, nullptr), S_OK);
  ASSERT_EQ(muxer->Open(), S_OK);
  EXPECT_EQ(muxer->state(), BaseThread::kRunning);
  EXPECT_EQ(muxer->Open(), E_FAIL);
  EXPECT_EQ(muxer->AddStream(&video, nullptr, nullptr), E_FAIL) << "streams are fixed once open";
  EXPECT_EQ(muxer->Close(), S_OK);
  EXPECT_EQ(muxer->Close(), S_OK);
}

}  // namespace
}  // namespace capmux
