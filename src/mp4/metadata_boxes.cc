#include "mp4/metadata_boxes.h"

namespace capmux {
namespace {

constexpr uint32_t kHandlerBoxSize = 33;
constexpr uint32_t kDataTypeUtf8 = 1;
constexpr uint32_t kToolItemType = 0xA9746F6F;  // "©too" as four bytes in reading order

const std::string& TextOf(const std::optional<std::string>& text) {
  static const std::string empty;
  return text ? *text : empty;
}

void WriteDataBox(BoxWriter& out, const std::string& text) {
  out.U32(static_cast<uint32_t>(16 + text.size()));
  out.FourCC(BoxType("data"));
  out.U32(kDataTypeUtf8);
  out.U32(0);  // locale
  out.Bytes(text.data(), text.size());
}

void WriteMetaHandlerBox(BoxWriter& out, bool keyed) {
  out.U32(kHandlerBoxSize);
  out.FourCC(BoxType("hdlr"));
  out.U32(0);  // version and flags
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
    out.U32(static_cast<uint32_t>(8 + key.size()));
    out.FourCC(BoxType("mdta"));
    out.Bytes(key.data(), key.size());
  }
  out.EndBox(keys);
}

void WriteKeyedItemList(BoxWriter& out, const std::vector<MetaDataPair>& pairs) {
  const int64_t ilst = out.BeginBox(BoxType("ilst"));
  uint32_t keyIndex = 1;
  for (const MetaDataPair& pair : pairs) {
    // The item's type is the 1-based index of its key in 'keys', big-endian.
    const int64_t start = out.Tell();
    out.U32(0);
    out.U32(keyIndex++);
    WriteDataBox(out, TextOf(pair.second));
    PatchBoxSize(out.io(), start);
  }
  out.EndBox(ilst);
}

void WriteToolItemList(BoxWriter& out) {
  const int64_t ilst = out.BeginBox(BoxType("ilst"));
  const int64_t item = out.Tell();
  out.U32(0);
  out.U32(kToolItemType);
  WriteDataBox(out, kToolName);
  PatchBoxSize(out.io(), item);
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
