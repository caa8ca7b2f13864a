// The platform layer: text conversion, files on wide paths, events.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/event.h"
#include "platform/file.h"
#include "platform/mapped_memory.h"
#include "platform/text.h"
#include "temp_dir.h"

namespace capmux::platform {
namespace {

constexpr bool kWideIsUtf16 = sizeof(wchar_t) == 2;

// The wide string of these code points as this platform spells it: UTF-32,
// or UTF-16 with a surrogate pair for a value beyond U+FFFF.
std::wstring Wide(std::u32string_view points) {
  std::wstring out;
  for (const char32_t c : points) {
    if (kWideIsUtf16 && c >= 0x10000) {
      out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}

TEST(TextTest, WideToUtf8) {
  struct Case {
    std::wstring wide;
    std::optional<std::string> utf8;
  };
  const std::string emoji = "\xf0\x9f\x8e\xa5";  // U+1F3A5
  std::vector<Case> cases = {
      {L"", std::string()},
      {L"/tmp/a.mp4", std::string("/tmp/a.mp4")},
      {L"caf\u00e9", std::string("caf\xc3\xa9")},
      {L"\u20ac", std::string("\xe2\x82\xac")},
      {Wide(U"\U0001F3A5"), emoji},
      {Wide(U"\uD7FF"), std::string("\xed\x9f\xbf")},          // below the surrogates
      {Wide(U"\uE000"), std::string("\xee\x80\x80")},          // above them
      {Wide(U"\U0010FFFF"), std::string("\xf4\x8f\xbf\xbf")},  // the last value
      {std::wstring(1, static_cast<wchar_t>(0xD800)), std::nullopt},  // lone surrogates
      {L"a" + std::wstring(1, static_cast<wchar_t>(0xDBFF)) + L"b", std::nullopt},
      {std::wstring(1, static_cast<wchar_t>(0xDFFF)), std::nullopt},
      {std::wstring{static_cast<wchar_t>(0xDFA5), static_cast<wchar_t>(0xD83C)}, std::nullopt},  // pair reversed
      {std::wstring(L"a.mp4\0.txt", 10), std::nullopt},  // a NUL would end the path early
      // Two surrogates in order are one character in UTF-16 and two invalid
      // values in UTF-32.
      {std::wstring{static_cast<wchar_t>(0xD83C), static_cast<wchar_t>(0xDFA5)},
       kWideIsUtf16 ? std::optional<std::string>(emoji) : std::nullopt},
  };
  if (!kWideIsUtf16) {
    cases.push_back({std::wstring(1, static_cast<wchar_t>(0x110000)), std::nullopt});  // beyond Unicode
    cases.push_back({std::wstring(1, static_cast<wchar_t>(-1)), std::nullopt});        // a negative wchar_t
  }
  for (const Case& c : cases) EXPECT_EQ(WideToUtf8(c.wide), c.utf8);
  EXPECT_EQ(WideToUtf8Lossy(std::wstring(L"a") + static_cast<wchar_t>(0xDFFF)), "a\xef\xbf\xbd");
}

TEST(TextTest, Utf8ToWideReplacesInvalidSequences) {
  EXPECT_EQ(Utf8ToWide("caf\xc3\xa9"), L"caf\u00e9");
  EXPECT_EQ(Utf8ToWide("\xf0\x9f\x8e\xa5"), Wide(U"\U0001F3A5"));
  EXPECT_EQ(Utf8ToWide("a\xc3"), L"a\uFFFD");       // cut-off sequence
  EXPECT_EQ(Utf8ToWide("\xc0\xaf"), L"\uFFFD\uFFFD");  // overlong form
}

class FileTest : public ::testing::Test {
 protected:
  capmux::testing::TempDir dir_;
  const std::wstring path_ = dir_.wpath("platform-\xc3\xa9.bin");
};

TEST_F(FileTest, WriteSeekReadAndTruncate) {
  {
    File file = File::Open(path_.c_str(), OpenMode::kReadWriteCreateTruncate);
    ASSERT_TRUE(file.IsOpen());
    EXPECT_EQ(file.Write("hello world", 11), 11);
    EXPECT_EQ(file.Seek(0, SeekOrigin::kCurrent), 11);
    EXPECT_EQ(file.Seek(6, SeekOrigin::kBegin), 6);
    char buffer[8] = {};
    EXPECT_EQ(file.Read(buffer, 5), 5);
    EXPECT_EQ(std::string(buffer), "world");
    EXPECT_EQ(file.Read(buffer, 5), 0);
    EXPECT_EQ(file.Size(), 11);
    EXPECT_TRUE(file.Sync());
  }
  EXPECT_TRUE(FileExists(path_.c_str()));
  EXPECT_TRUE(FileIsReadWritable(path_.c_str()));
  EXPECT_EQ(FileSizeAt(path_.c_str()), 11);
  // Opening for recording again empties the old file.
  File again = File::Open(path_.c_str(), OpenMode::kReadWriteCreateTruncate);
  ASSERT_TRUE(again.IsOpen());
  EXPECT_EQ(again.Size(), 0);
}

TEST_F(FileTest, FailuresAreResultsWithAnErrorCode) {
  File missing = File::Open(L"/nonexistent-dir/x.mp4", OpenMode::kReadWriteCreateTruncate);
  EXPECT_FALSE(missing.IsOpen());
  EXPECT_NE(missing.error(), 0);
  EXPECT_EQ(missing.Write("x", 1), -1);

#if !defined(_WIN32)
  // A path that is no valid text has no UTF-8 form, so it names no file
  // rather than another one. (Windows takes UTF-16 names as they are.)
  const std::wstring invalid = dir_.wpath("x") + static_cast<wchar_t>(0xD800);
  EXPECT_FALSE(File::Open(invalid.c_str(), OpenMode::kReadWriteCreateTruncate).IsOpen());
#endif
  EXPECT_FALSE(File::Open(nullptr, OpenMode::kReadOnly).IsOpen());
  EXPECT_FALSE(FileExists(nullptr));
  EXPECT_EQ(FileSizeAt(L"/nonexistent-dir/x.mp4"), -1);
  EXPECT_FALSE(RemoveFile(L"/nonexistent-dir/x.mp4"));
  EXPECT_FALSE(File::Open(L"/nonexistent-dir/x.mp4", OpenMode::kReadWrite).IsOpen());
}

// The media data goes out in gathered writes: what lands must be the pieces
// one after another, whatever their number and sizes (more pieces than one
// system call takes, empty ones, pieces larger than Windows' gathering buffer).
TEST_F(FileTest, WriteGatherWritesThePiecesInOrder) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  std::vector<size_t> many(3 * File::kMaxGatherPieces + 5);
  for (size_t i = 0; i < many.size(); ++i) many[i] = i % 7;  // some empty
  const std::vector<Case> cases = {
      {"none", {}},
      {"one", {11}},
      {"length prefixes and units", {4, 1500, 4, 3, 4, 70000}},
      {"more pieces than a call takes", many},
      {"large between small", {5, 600 * 1024, 5, 300 * 1024}},
  };
  uint8_t next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> storage;
    std::vector<WritePiece> pieces;
    std::string expected = "head";
    for (const size_t size : c.sizes) {
      storage.emplace_back(size);
      for (uint8_t& byte : storage.back()) byte = next++;
      expected.append(storage.back().begin(), storage.back().end());
      pieces.push_back({storage.back().data(), size});
    }
    File file = File::Open(path_.c_str(), OpenMode::kReadWriteCreateTruncate);
    ASSERT_TRUE(file.IsOpen());
    ASSERT_EQ(file.Write("head", 4), 4);
    EXPECT_EQ(file.WriteGather(pieces.data(), pieces.size()), static_cast<int64_t>(expected.size() - 4));
    EXPECT_EQ(file.Seek(0, SeekOrigin::kCurrent), static_cast<int64_t>(expected.size()));
    ASSERT_TRUE(file.Close());
    const std::vector<uint8_t> written = capmux::testing::ReadFileBytes(dir_.path("platform-\xc3\xa9.bin"));
    EXPECT_TRUE(written == std::vector<uint8_t>(expected.begin(), expected.end()))
        << written.size() << " bytes against " << expected.size();
  }
  File closed;
  const WritePiece piece{"x", 1};
  EXPECT_EQ(closed.WriteGather(&piece, 1), -1);
}

// The dump is written anew beside the old one and then takes its name: the
// old file must go in the same step, which Windows' own rename refuses.
TEST_F(FileTest, RenameReplacingTakesTheNameOfAnExistingFile) {
  const std::wstring fresh = path_ + L".new";
  for (const auto& [path, text] : {std::pair{path_, "old"}, std::pair{fresh, "fresh"}}) {
    File file = File::Open(path.c_str(), OpenMode::kWriteCreateTruncate);
    ASSERT_TRUE(file.IsOpen());
    ASSERT_EQ(file.Write(text, std::strlen(text)), static_cast<int64_t>(std::strlen(text)));
  }
  ASSERT_TRUE(RenameReplacing(fresh.c_str(), path_.c_str()));
  EXPECT_FALSE(FileExists(fresh.c_str()));
  EXPECT_EQ(FileSizeAt(path_.c_str()), 5);
  EXPECT_FALSE(RenameReplacing(fresh.c_str(), path_.c_str())) << "nothing left to rename";
}

// Another program reading the old dump for a moment (a scanner, the user's
// viewer) must not cost the recording its new one. On Linux a rename never
// waits for readers; on Windows their handle refuses the move until closed.
TEST_F(FileTest, RenameReplacingOutlastsABriefReaderOfTheTarget) {
  const std::wstring fresh = path_ + L".new";
  for (const std::wstring& path : {path_, fresh}) {
    File file = File::Open(path.c_str(), OpenMode::kWriteCreateTruncate);
    ASSERT_TRUE(file.IsOpen());
    ASSERT_EQ(file.Write("x", 1), 1);
  }
  auto reader = std::make_unique<std::ifstream>(capmux::testing::PathFromUtf8(dir_.path("platform-\xc3\xa9.bin")),
                                                std::ios::binary);
  ASSERT_TRUE(reader->is_open());
  std::thread closesSoon([&reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reader.reset();
  });
  EXPECT_TRUE(RenameReplacing(fresh.c_str(), path_.c_str()));
  closesSoon.join();
  EXPECT_FALSE(FileExists(fresh.c_str()));
}

TEST(FileNameTest, FileNameStartsAfterTheLastFolderSeparator) {
  struct Case {
    std::wstring path;
    size_t offset;
  };
  std::vector<Case> cases = {{L"take.mp4", 0}, {L"/home/me/take.mp4", 9}, {L"cam.1/take", 6}, {L"dir/", 4}};
#if defined(_WIN32)
  // Either separator ends a folder's name here.
  cases.insert(cases.end(), {{L"C:\\Videos\\take.mp4", 10}, {L"C:\\a/b\\c.mp4", 7}, {L"\\\\server\\share\\t", 15}});
#else
  cases.push_back({L"a\\b.mp4", 0});  // a backslash is part of a Linux file name
#endif
  for (const Case& c : cases) EXPECT_EQ(FileNameOffset(c.path), c.offset) << std::string(c.path.begin(), c.path.end());
}

// Huge pages need whole aligned 2 MiB ranges; the memory starts zeroed, and
// the handle gives it back once, whoever holds it last.
TEST(MappedMemoryTest, AlignedZeroedAndOwnedOnce) {
  EXPECT_TRUE(MappedMemory::Allocate(0).empty());
  EXPECT_TRUE(MappedMemory::Allocate(SIZE_MAX).empty());

  MappedMemory memory = MappedMemory::Allocate(MappedMemory::kAlignment + 1);
  ASSERT_FALSE(memory.empty());
  EXPECT_EQ(memory.size(), 2 * MappedMemory::kAlignment);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(memory.data()) % MappedMemory::kAlignment, 0u);
  auto* bytes = static_cast<uint8_t*>(memory.data());
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[memory.size() - 1], 0);
  bytes[memory.size() - 1] = 7;

  MappedMemory moved = std::move(memory);
  EXPECT_TRUE(memory.empty());
  EXPECT_EQ(static_cast<uint8_t*>(moved.data())[moved.size() - 1], 7);
  moved = MappedMemory::Allocate(1);
  EXPECT_EQ(moved.size(), MappedMemory::kAlignment);
}

TEST(EventTest, AutoResetReleasesOneWait) {
  Event event(Event::ResetMode::kAuto, false);
  EXPECT_FALSE(event.WaitFor(std::chrono::milliseconds(0)));
  event.Set();
  EXPECT_TRUE(event.WaitFor(std::chrono::milliseconds(0)));
  EXPECT_FALSE(event.WaitFor(std::chrono::milliseconds(0)));
}

TEST(EventTest, ManualResetStaysSignalledUntilReset) {
  Event event(Event::ResetMode::kManual, true);
  EXPECT_TRUE(event.WaitFor(std::chrono::milliseconds(0)));
  EXPECT_TRUE(event.WaitFor(std::chrono::milliseconds(0)));
  event.Reset();
  EXPECT_FALSE(event.WaitFor(std::chrono::milliseconds(0)));
}

TEST(EventTest, SetFromAnotherThreadWakesAWaiter) {
  Event event(Event::ResetMode::kAuto, false);
  std::thread setter([&] { event.Set(); });
  event.Wait();
  setter.join();
}

}  // namespace
}  // namespace capmux::platform
