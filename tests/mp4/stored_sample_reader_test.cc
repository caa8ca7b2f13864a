// The repair reads samples' bytes through one bounded window: what it reads
// is what the file holds, wherever the window stands.
#include "mp4/stored_sample_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "temp_dir.h"

namespace capmux {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(StoredSampleReaderTest, ReadsWhatTheFileHoldsAroundTheWindow) {
  constexpr size_t kWindow = StoredSampleReader::kWindowSize;
  // Three whole windows plus 123 bytes, so reads can land in a later window and in a short tail.
  Bytes content(3 * kWindow + 123);
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(5);
  for (uint8_t& b : content) b = static_cast<uint8_t>(random());
  testing::TempDir dir;
  std::ofstream(testing::PathFromUtf8(dir.path("media")), std::ios::binary)
      .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  platform::File file = platform::File::Open(dir.wpath("media").c_str(), platform::OpenMode::kReadOnly);
  ASSERT_TRUE(file.IsOpen());
  StoredSampleReader reader(file);

  // In this order the reads go forward, cross the window's end, go back before it, span more than
  // a window, and jump far on.
  const struct {
    const char* name;
    uint64_t sample, offset;
    size_t size;
  } reads[] = {
      {"the first bytes", 0, 0, 5},
      {"within the window", 100, 20, 7},
      {"the window's last byte", 0, kWindow - 1, 1},
      {"across the window's end", 0, kWindow - 3, 9},
      {"back before the window", 10, 0, 4},
      {"larger than the window", 7, 1, kWindow + 10},
      {"the file's last bytes", content.size() - 10, 0, 10},
      {"far on, then", kWindow, kWindow, 2},
  };
  for (const auto& r : reads) {
    Bytes got(r.size);
    ASSERT_TRUE(reader.Sample(r.sample).Read(r.offset, got.data(), got.size())) << r.name;
    // The expected bytes start at sample plus offset: "within the window" reads content[120, 127).
    const auto at = static_cast<ptrdiff_t>(r.sample + r.offset);
    EXPECT_EQ(got, Bytes(content.begin() + at, content.begin() + at + static_cast<ptrdiff_t>(r.size))) << r.name;
  }
  uint8_t past[4];
  // Only two bytes remain from content.size() - 2, so a four-byte read fails instead of coming
  // back short.
  EXPECT_FALSE(reader.Sample(content.size() - 2).Read(0, past, sizeof past)) << "past the end of the file";
  // UINT64_MAX - 1 plus offset 1 plus four bytes wraps past 2^64, and the read is refused.
  EXPECT_FALSE(reader.Sample(UINT64_MAX - 1).Read(1, past, sizeof past)) << "an offset that wraps";
}

}  // namespace
}  // namespace capmux
