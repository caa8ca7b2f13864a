#include "mp4/file_boxes.h"

namespace capmux {

void WriteFtypBox(BoxWriter& out) {
  const int64_t start = out.BeginBox(BoxType("ftyp"));
  out.FourCC(kQuickTimeBrand);          // major brand
  out.U32(kQuickTimeMinorVersion);      // minor version
  out.FourCC(kQuickTimeBrand);          // compatible brand
  out.EndBox(start);
}

int64_t WriteMdatHeader(BoxWriter& out) {
  { FixedBox wide(out, BoxType("wide"), kWideBoxSize); }
  const int64_t mdatPos = out.Tell();
  out.U32(0);  // patched at Close; 0 is what marks a cut-off recording
  out.FourCC(BoxType("mdat"));
  return mdatPos;
}

void PatchMdatSize(BoxWriter& out, int64_t mdatPos, uint64_t mdatSize) {
  const int64_t end = out.Tell();
  if (mdatSize + kMdatHeaderSize > 0xFFFFFFFFull) {
    out.Seek(mdatPos - kWideBoxSize);
    out.U32(1);  // the 64-bit size follows the type
    out.FourCC(BoxType("mdat"));
    out.U64(mdatSize + 2 * kMdatHeaderSize);
  } else {
    out.Seek(mdatPos);
    out.U32(static_cast<uint32_t>(mdatSize + kMdatHeaderSize));
  }
  out.Seek(end);
}

void WriteEmptyCptfBox(BoxWriter& out) {
  FixedBox skip(out, BoxType("skip"), kEmptyCptfBoxSize);
  out.FourCC(BoxType("CPTF"));
}

}  // namespace capmux
