// The user data box, byte for byte.
#include "mp4/metadata_boxes.h"

#include <gtest/gtest.h>

#include "box_bytes.h"

namespace capmux {
namespace {

using testing::BoxBytes;
using testing::Golden;

// 33 bytes: 8 of header, two zero words, the 4-byte type, the 4-byte reserved text or a zero word,
// 8 zero bytes and one empty name byte.
Golden MetaHandler(const char* type, const char* reserved) {
  Golden g;
  g.u32(33).text("hdlr").u32(0).u32(0).text(type);
  if (reserved != nullptr) {
    g.text(reserved);
  } else {
    g.u32(0);
  }
  g.zeros(8).u8(0);
  return g;
}

// A null list and an empty one write the same box. Sizes nest outward: the data box is 16 bytes
// plus the 19-byte text, its item 43, ilst 51, meta 12 + 33 + 51 = 96, and udta 104.
TEST(MetadataBoxesTest, ToolItemWithoutMetadata) {
  const Golden expected = Golden()
                              .u32(104).text("udta")
                              .u32(96).text("meta").u32(0)
                              .raw(MetaHandler("mdir", "appl"))
                              .u32(51).text("ilst")
                              .u32(43).u32(0xA9746F6F)
                              .u32(35).text("data").u32(1).u32(0).text("Quorvantile Capture");
  EXPECT_EQ(BoxBytes([](BoxWriter& out) { WriteUdtaBox(out, nullptr); }), expected.bytes());
  const std::vector<MetaDataPair> none;
  EXPECT_EQ(BoxBytes([&](BoxWriter& out) { WriteUdtaBox(out, &none); }), expected.bytes());
}

// With pairs, the handler type becomes mdta and a keys box names each key. Each ilst item refers
// to its key by a 1-based index, here 1, and the value "abc" makes a 19-byte data box.
TEST(MetadataBoxesTest, OneKeyedPair) {
  const std::vector<MetaDataPair> pairs = {{"title", "abc"}};
  const Golden expected = Golden()
                              .u32(8 + 12 + 33 + 29 + 35).text("udta")
                              .u32(12 + 33 + 29 + 35).text("meta").u32(0)
                              .raw(MetaHandler("mdta", nullptr))
                              .u32(29).text("keys").u32(0).u32(1)
                              .u32(13).text("mdta").text("title")
                              .u32(35).text("ilst")
                              .u32(27).u32(1)
                              .u32(19).text("data").u32(1).u32(0).text("abc");
  EXPECT_EQ(BoxBytes([&](BoxWriter& out) { WriteUdtaBox(out, &pairs); }), expected.bytes());
}

// Duplicate keys are not merged: each pair gets its own key entry and its own index, 1 to 4, in
// order. A missing or empty key gives a bare 8-byte key entry, and a missing or empty value gives
// a 16-byte data box with no text.
TEST(MetadataBoxesTest, MissingAndEmptyStringsAndDuplicateKeys) {
  const std::vector<MetaDataPair> pairs = {
      {"k", "v"}, {"k", std::nullopt}, {std::nullopt, "w"}, {"", ""}};
  const Golden keys = Golden()
                          .u32(16 + 9 + 9 + 8 + 8).text("keys").u32(0).u32(4)
                          .u32(9).text("mdta").text("k")
                          .u32(9).text("mdta").text("k")
                          .u32(8).text("mdta")
                          .u32(8).text("mdta");
  const Golden ilst = Golden()
                          .u32(8 + 25 + 24 + 25 + 24).text("ilst")
                          .u32(25).u32(1).u32(17).text("data").u32(1).u32(0).text("v")
                          .u32(24).u32(2).u32(16).text("data").u32(1).u32(0)
                          .u32(25).u32(3).u32(17).text("data").u32(1).u32(0).text("w")
                          .u32(24).u32(4).u32(16).text("data").u32(1).u32(0);
  const testing::Bytes bytes = BoxBytes([&](BoxWriter& out) { WriteUdtaBox(out, &pairs); });
  const testing::Bytes expectedTail = Golden().raw(keys).raw(ilst);
  // 53 = 8 (udta) + 12 (meta full-box header) + 33 (hdlr); the keys and ilst boxes follow directly
  // after.
  ASSERT_EQ(bytes.size(), 8 + 12 + 33 + expectedTail.size());
  EXPECT_EQ(testing::Bytes(bytes.begin() + 53, bytes.end()), expectedTail);
}

}  // namespace
}  // namespace capmux
