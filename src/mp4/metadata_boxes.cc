#include "mp4/metadata_boxes.h"

namespace capmux {
namespace {

constexpr uint32_t kHandlerBoxSize = 33;
constexpr uint32_t kDataTypeUtf8 = 1;
constexpr uint32_t kToolItemType = 0xA9746F6F;  // "©too" as four bytes in reading order

// A box type given as a big-endian number (an item's key index, "©too"), in
// the byte order BoxWriter keeps types in: its bytes as they are stored.
constexpr uint32_t ItemType(uint32_t bigEndian) { return __builtin_bswap32(bigEndian); }

const std::string& TextOf(const std::optional<std::string>& text) {
  static const std::string empty;
  return text ? *text : empty;
}

void WriteDataBox(BoxWriter& out, const std::string& text) {
  const int64_t data = out.BeginBox(BoxType("data"));
  out.U32(kDataTypeUtf8);
  out.U32(0);  // locale
  out.Bytes(text.data(), text.size());
  out.EndBox(data);
}

void WriteMetaHandlerBox(BoxWriter& out, bool keyed) {
  FixedBox hdlr(out, BoxType("hdlr"), kHandlerBoxSize, 0, 0);
  out.U32(0);  // pre-defined
  out.FourCC(keyed ? BoxType("mdta") : BoxType("mdir"));
  out.FourCC(keyed ? 0 : BoxType("appl"));
  out.Zeros(8);
  out.U8(0);  // empty name
}

void WriteKeysBox(BoxWriter& out, const std::vector<MetaDataPair>& pairs) {
  const int64_t keys = out.BeginFullBox(BoxType("keys"), 0, 0);
  out.U32(static_cast<uint32_t>(pairs.size()));
  for (const MetaDataPair& pair : pairs) {
    const std::string& key = TextOf(pair.first);
    const int64_t entry = out.BeginBox(BoxType("mdta"));
    out.Bytes(key.data(), key.size());
    out.EndBox(entry);
  }
  out.EndBox(keys);
}

void WriteKeyedItemList(BoxWriter& out, const std::vector<MetaDataPair>& pairs) {
  const int64_t ilst = out.BeginBox(BoxType("ilst"));
  uint32_t keyIndex = 1;
  for (const MetaDataPair& pair : pairs) {
    // The item's type is the 1-based index of its key in 'keys', big-endian.
    const int64_t item = out.BeginBox(ItemType(keyIndex++));
    WriteDataBox(out, TextOf(pair.second));
    out.EndBox(item);
  }
  out.EndBox(ilst);
}

void WriteToolItemList(BoxWriter& out) {
  const int64_t ilst = out.BeginBox(BoxType("ilst"));
  const int64_t item = out.BeginBox(ItemType(kToolItemType));
  WriteDataBox(out, kToolName);
  out.EndBox(item);
  out.EndBox(ilst);
}

}  // namespace

void WriteUdtaBox(BoxWriter& out, const std::vector<MetaDataPair>* metaData) {
  const int64_t udta = out.BeginBox(BoxType("udta"));
  const int64_t meta = out.BeginFullBox(BoxType("meta"), 0, 0);
  if (metaData != nullptr && !metaData->empty()) {
    WriteMetaHandlerBox(out, true);
    WriteKeysBox(out, *metaData);
    WriteKeyedItemList(out, *metaData);
  } else {
    WriteMetaHandlerBox(out, false);
    WriteToolItemList(out);
  }
  out.EndBox(meta);
  out.EndBox(udta);
}

}  // namespace capmux
