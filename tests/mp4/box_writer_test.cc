// The two forms every box goes through: a size patched at its end (checked
// against 32 bits) and a size known in advance (checked in debug builds).
#include "mp4/box_writer.h"

#include <gtest/gtest.h>

#include "box_bytes.h"

namespace capmux {
namespace {

using testing::BoxBytes;
using testing::Golden;

TEST(BoxWriterTest, FormsAndPatches) {
  const auto bytes = BoxBytes([](BoxWriter& out) {
    const int64_t outer = out.BeginBox(BoxType("moov"));
    { FixedBox fixed(out, BoxType("smhd"), 16, 0, 0); out.U32(0); }
    const int64_t count = out.Tell();
    out.U32(0);
    out.U8(7);
    out.PatchU32(count, 3);
    out.EndBox(outer);
  });
  EXPECT_EQ(bytes, Golden().u32(8 + 16 + 5).text("moov").u32(16).text("smhd").u32(0).u32(0).u32(3).u8(7).bytes());
}

// A box of 4 GiB cannot say its size in 32 bits: the byte stream fails, as
// for a failed write, instead of the file getting a wrong size.
TEST(BoxWriterTest, AnOversizedBoxIsAnError) {
  testing::TempDir dir;
  const std::wstring path = dir.wpath("big.bin");
  platform::File file = platform::File::Open(path.c_str(), platform::OpenMode::kReadWriteCreateTruncate);
  AvioContextPtr io = MakeFileWriter(&file, 32768);
  BoxWriter out(io.get());
  const int64_t box = out.BeginBox(BoxType("free"));
  out.Seek(box + 0x100000000LL);  // a hole in a sparse file
  out.U8(0);
  EXPECT_EQ(out.EndBox(box), 0u);
  EXPECT_FALSE(FlushAndCheck(io.get()));
  io.reset();
  const auto head = testing::ReadFileBytes(dir.path("big.bin"));
  ASSERT_GE(head.size(), 4u);
  EXPECT_EQ(head[0] | head[1] | head[2] | head[3], 0) << "no wrong size was written";
}

#ifndef NDEBUG
TEST(BoxWriterDeathTest, AFixedBoxMustMakeItsSize) {
  EXPECT_DEATH(BoxBytes([](BoxWriter& out) {
                 FixedBox box(out, BoxType("vmhd"), 20, 0, 1);
                 out.U16(0);  // six bytes short
               }),
               "fixed box");
}
#endif

}  // namespace
}  // namespace capmux
