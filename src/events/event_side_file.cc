#include "events/event_side_file.h"

#include "platform/file.h"

namespace capmux {
namespace {

void PutWord(std::vector<uint8_t>& out, uint32_t value) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + 4);
}

}  // namespace

std::wstring SidePathFor(const std::wstring& outputPath) {
  const size_t name = platform::FileNameOffset(outputPath);
  // A leading '.' names a hidden file; it does not start an extension.
  const size_t dot = outputPath.rfind(L'.');
  const bool hasExtension = dot != std::wstring::npos && dot > name;
  std::wstring side = (hasExtension ? outputPath.substr(0, dot) : outputPath) + kSideFileSuffix;
  // Never the output itself.
  if (side == outputPath) return AlternateSidePathFor(outputPath);
  return side;
}

std::wstring AlternateSidePathFor(const std::wstring& outputPath) { return outputPath + kSideFileSuffix; }

std::vector<uint8_t> SideFileHeader(std::span<const uint32_t> eventStreamIds,
                                    std::span<const uint32_t> eventStreamCodes, std::span<const uint32_t> streamIds,
                                    std::span<const uint32_t> streamTags) {
  std::vector<uint8_t> header;
  PutWord(header, kSideFileMagic);
  PutWord(header, static_cast<uint32_t>(eventStreamIds.size()));
  for (size_t i = 0; i < eventStreamIds.size(); ++i) {
    PutWord(header, eventStreamIds[i]);
    PutWord(header, eventStreamCodes[i]);
    PutWord(header, 0);
  }
  PutWord(header, static_cast<uint32_t>(streamIds.size()));
  for (size_t i = 0; i < streamIds.size(); ++i) {
    PutWord(header, streamIds[i]);
    PutWord(header, streamTags[i]);
  }
  return header;
}

}  // namespace capmux
