/*
 * Builds the paths and header bytes of the event side file. SidePathFor and AlternateSidePathFor
 * derive the side file's path from the output's. SideFileHeader serializes the stream tables.
 * SideFileStartsWithHeader compares that header against a file on disk, and WriteSideFileStreamTag
 * patches one tag word of it in place. SideFileIndexHeader builds the 20 bytes that follow the
 * header.
 */
#include "events/event_side_file.h"

#include <algorithm>
#include <cstring>

#include "platform/file.h"

namespace capmux {
namespace {

void PutWord(std::vector<uint8_t>& out, uint32_t value) {
  const size_t at = out.size();
  out.resize(at + sizeof value);
  // The word is copied in the host's byte order.
  std::memcpy(out.data() + at, &value, sizeof value);
}

}  // namespace

std::wstring SidePathFor(const std::wstring& outputPath) {
  const size_t name = platform::FileNameOffset(outputPath);
  // A leading '.' names a hidden file; it does not start an extension.
  const size_t dot = outputPath.rfind(L'.');
  // A dot before the name's start lies in a folder, and one at the start marks a hidden file;
  // "cam.1/out" has its name at 6 and its dot at 3, so ".exf" is appended, and ".hidden" becomes
  // ".hidden.exf".
  const bool hasExtension = dot != std::wstring::npos && dot > name;
  std::wstring side = (hasExtension ? outputPath.substr(0, dot) : outputPath) + kSideFileSuffix;
  // Never the output itself.
  if (side == outputPath) return AlternateSidePathFor(outputPath);
  return side;
}

std::wstring AlternateSidePathFor(const std::wstring& outputPath) { return outputPath + kSideFileSuffix; }

std::vector<uint8_t> SideFileHeader(const StreamTable& streams) {
  std::vector<uint8_t> header;
  // The index header's offset equals this header's length, 4 + 4 + 12D + 4 + 8W, so the reserve is
  // exact.
  header.reserve(SideFileIndexHeaderOffset(streams.eventStreamIds.size(), streams.size()));
  PutWord(header, kSideFileMagic);
  PutWord(header, static_cast<uint32_t>(streams.eventStreamIds.size()));
  for (size_t i = 0; i < streams.eventStreamIds.size(); ++i) {
    PutWord(header, streams.eventStreamIds[i]);
    PutWord(header, streams.eventStreamCodes[i]);
    // Each event stream entry's third word is always 0.
    PutWord(header, 0);
  }
  PutWord(header, static_cast<uint32_t>(streams.size()));
  for (size_t i = 0; i < streams.size(); ++i) {
    PutWord(header, streams.streamIds[i]);
    PutWord(header, streams.streamTags[i]);
  }
  return header;
}

bool SideFileStartsWithHeader(const std::wstring& path, const StreamTable& streams, bool compareTags) {
  std::vector<uint8_t> expected = SideFileHeader(streams);
  std::vector<uint8_t> found(expected.size());
  platform::File side = platform::File::Open(path.c_str(), platform::OpenMode::kReadOnly);
  // A read that does not return the whole header, as for a shorter file, fails the match.
  if (side.Read(found.data(), found.size()) != static_cast<int64_t>(found.size())) return false;
  if (!compareTags) {
    for (size_t i = 0; i < streams.size(); ++i) {
      const auto at = static_cast<ptrdiff_t>(SideFileStreamTagOffset(streams.eventStreamIds.size(), i));
      // Zeroing the tag word in both copies leaves only ids, FourCCs and counts compared; with one
      // event stream, stream 0's tag sits at 12 + 12 + 0 + 4 = 28.
      std::fill_n(expected.begin() + at, 4, 0);
      std::fill_n(found.begin() + at, 4, 0);
    }
  }
  return found == expected;
}

bool WriteSideFileStreamTag(const std::wstring& sidePath, const StreamTable& streams, size_t position) {
  platform::File side = platform::File::Open(sidePath.c_str(), platform::OpenMode::kReadWrite);
  // at() throws for a position beyond the table.
  const uint32_t tag = streams.streamTags.at(position);
  // With two event streams, the stream at position 1 has its tag at 12 + 24 + 8 + 4 = 48.
  const auto at = static_cast<int64_t>(SideFileStreamTagOffset(streams.eventStreamIds.size(), position));
  // On the disk before the dump can learn the tag, also across a power cut.
  return side.IsOpen() && side.WriteAt(at, &tag, sizeof tag) == sizeof tag && side.Sync() && side.Close();
}

std::vector<uint8_t> SideFileIndexHeader(uint64_t indexOffset, uint32_t recordCount) {
  // The 8-byte offset comes first; the three words after it bring the header to 20 bytes.
  std::vector<uint8_t> header(sizeof indexOffset);
  std::memcpy(header.data(), &indexOffset, sizeof indexOffset);
  PutWord(header, 0);
  PutWord(header, kSideFileIndexTag);
  PutWord(header, recordCount);
  return header;
}

}  // namespace capmux
