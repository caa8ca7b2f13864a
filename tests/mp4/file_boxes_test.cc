// The top-level layout: golden bytes of ftyp, 'wide' and the mdat header, and
// both forms of the mdat size patch.
#include "mp4/file_boxes.h"

#include <gtest/gtest.h>

#include "support/avio_file.h"
#include "temp_dir.h"

namespace capmux {
namespace {

using testing::ReadFileBytes;
using Bytes = std::vector<uint8_t>;

// Each WriteFile call reuses one file name in the fixture's temporary directory, so a test may
// call it several times, as MdatSizeForms does once per case.
class FileBoxesTest : public ::testing::Test {
 protected:
  // Runs write on a fresh file and returns the file's bytes.
  template <typename Write>
  Bytes WriteFile(Write&& write) {
    const std::wstring path = dir_.wpath("boxes.mp4");
    // The truncating open makes each call start from an empty file; without it a shorter write
    // would leave bytes of the previous case behind.
    platform::File file = platform::File::Open(path.c_str(), platform::OpenMode::kReadWriteCreateTruncate);
    {
      // The writer and the BoxWriter live in this inner scope, so both are gone before the file is
      // closed and read back.
      AvioContextPtr io = MakeFileWriter(&file, 32768);
      BoxWriter out(io.get());
      write(out);
      // EXPECT rather than ASSERT: a failed flush is reported, yet the bytes already written are
      // still returned for comparison.
      EXPECT_TRUE(FlushAndCheck(io.get()));
    }
    file.Close();
    return ReadFileBytes(dir_.path("boxes.mp4"));
  }

  testing::TempDir dir_;
};

// 36 bytes: a 20-byte ftyp, the 8-byte 'wide' box and an 8-byte mdat header whose size stays 0
// until PatchMdatSize fills it.
const Bytes kHeaders = {
    0, 0, 0, 20, 'f', 't', 'y', 'p', 'q', 't', ' ', ' ', 0, 0, 2, 0, 'q', 't', ' ', ' ',  // ftyp
    0, 0, 0, 8, 'w', 'i', 'd', 'e',                                                      // wide
    0, 0, 0, 0, 'm', 'd', 'a', 't',                                                      // mdat
};

TEST_F(FileBoxesTest, HeadersAtOpen) {
  int64_t mdatPos = -1;
  const Bytes bytes = WriteFile([&](BoxWriter& out) {
    WriteFtypBox(out);
    mdatPos = WriteMdatHeader(out);
  });
  EXPECT_EQ(bytes, kHeaders);
  // 28 = 20 + 8 is where the mdat header starts; media data begins 8 bytes later, at 36.
  EXPECT_EQ(mdatPos, 28);
  EXPECT_EQ(kMediaDataStart, 36);
}

TEST_F(FileBoxesTest, MdatSizeForms) {
  struct Case {
    uint64_t mdatSize;
    Bytes header;  // bytes 20 to 36 after the patch
  };
  // The 32-bit form holds mdatSize + 8 while that fits: 0 gives 8, and 0xFFFFFFFF - 8 gives
  // 0xFFFFFFFF. One byte more needs the 64-bit form: the header moves back over 'wide' to byte 20,
  // its size reads 1, and the 64-bit size is mdatSize + 16, so 5,000,000,000 becomes 0x12A05F210.
  const Case cases[] = {
      {0, {0, 0, 0, 8, 'w', 'i', 'd', 'e', 0, 0, 0, 8, 'm', 'd', 'a', 't'}},
      {0xFFFFFFFFull - 8, {0, 0, 0, 8, 'w', 'i', 'd', 'e', 0xFF, 0xFF, 0xFF, 0xFF, 'm', 'd', 'a', 't'}},
      {0xFFFFFFFFull - 7, {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 1, 0, 0, 0, 8}},
      {5000000000ull, {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 1, 0x2A, 0x05, 0xF2, 0x10}},
  };
  for (const Case& c : cases) {
    const Bytes bytes = WriteFile([&](BoxWriter& out) {
      WriteFtypBox(out);
      const int64_t mdatPos = WriteMdatHeader(out);
      out.U32(0xABCDEF01);  // stands for the media data
      PatchMdatSize(out, mdatPos, c.mdatSize);
      out.U8(0x99);  // the position came back to the end
    });
    // 41 = 36 header bytes + 4 + 1: the patch rewrites bytes in place and never inserts any.
    ASSERT_EQ(bytes.size(), 41u);
    EXPECT_EQ(Bytes(bytes.begin() + 20, bytes.begin() + 36), c.header) << c.mdatSize;
    EXPECT_EQ(Bytes(bytes.begin() + 36, bytes.end()), (Bytes{0xAB, 0xCD, 0xEF, 0x01, 0x99}));
  }
}

TEST_F(FileBoxesTest, NestedBoxSizesArePatched) {
  const Bytes bytes = WriteFile([](BoxWriter& out) {
    const int64_t outer = out.BeginBox(BoxType("moov"));
    const int64_t inner = out.BeginFullBox(BoxType("mvhd"), 1, 0x000003);
    out.U16(0x1234);
    // 14 = 8 header bytes + 1 version byte + 3 flag bytes + 2 bytes of body; the outer box adds
    // its own 8 bytes to make 22.
    EXPECT_EQ(out.EndBox(inner), 14u);
    EXPECT_EQ(out.EndBox(outer), 22u);
  });
  const Bytes expected = {0, 0, 0, 22, 'm', 'o', 'o', 'v', 0, 0, 0, 14, 'm', 'v', 'h', 'd',
                          1, 0, 0, 3,  0x12, 0x34};
  EXPECT_EQ(bytes, expected);
}

}  // namespace
}  // namespace capmux
