/*
 * Decides whether bytes read through a SampleBytes could be a stored sample of a track's codec.
 * The AAC and Opus factories turn a track's configuration into a StoredSampleCheck, and
 * CouldBeStoredSample dispatches on its kind: a walk of length-prefixed NAL units, the AV1 and
 * Opus checks, a JPEG start test, or a scan for a non-zero byte. Each check reads only the bytes
 * it needs, and any failed read fails the check. The in-memory overload wraps a buffer so the same
 * checks run on loaded data.
 */
#include "codecs/stored_sample_check.h"

#include <algorithm>
#include <cstring>

#include "codecs/av1_config.h"
#include "codecs/nal_units.h"
#include "codecs/opus_config.h"

namespace capmux {
namespace {

constexpr uint8_t kJpegStart[] = {0xFF, 0xD8, 0xFF};  // SOI, then the next marker's FF

// Object types whose frames are raw_data_block()s: Main, LC, SSR, LTP, and
// SBR and PS over them.
constexpr uint32_t kRawDataBlockObjectTypes[] = {1, 2, 3, 4, 5, 29};
constexpr uint32_t kEscapedObjectType = 31;

// The audioObjectType of an AudioSpecificConfig, or 0 when it is too short.
uint32_t AudioObjectType(const uint8_t* config, size_t size) {
  if (config == nullptr || size < 1) return 0;
  const uint32_t type = config[0] >> 3;
  if (type != kEscapedObjectType) return type;
  if (size < 2) return 0;
  // Escaped type: the first byte's low 3 bits and the second byte's top 3 bits form 6 bits added
  // to 32; bytes F8 20 give 32 + (0 << 3 | 1) = 33.
  return 32 + ((config[0] & 0x07u) << 3 | config[1] >> 5);
}

// Whether some byte of the sample is not 0, read a block at a time.
bool HasNonZeroByte(uint32_t size, SampleBytes& bytes) {
  constexpr size_t kBlock = 4096;
  uint8_t block[kBlock];
  for (uint64_t at = 0; at < size;) {
    // The last block is cut to what remains: a 5000-byte sample reads 4096 bytes, then 904.
    const auto n = static_cast<size_t>(std::min<uint64_t>(kBlock, size - at));
    // A failed read counts as all zeros, so the sample fails.
    if (!bytes.Read(at, block, n)) return false;
    if (std::any_of(block, block + n, [](uint8_t b) { return b != 0; })) return true;
    at += n;
  }
  return false;
}

bool IsJpegStart(uint32_t size, SampleBytes& bytes) {
  uint8_t start[sizeof kJpegStart];
  return size >= sizeof start && bytes.Read(0, start, sizeof start) &&
         std::memcmp(start, kJpegStart, sizeof start) == 0;
}

}  // namespace

StoredSampleCheck AacStoredSampleCheck(std::span<const uint8_t> audioSpecificConfig) {
  const uint32_t type = AudioObjectType(audioSpecificConfig.data(), audioSpecificConfig.size());
  const bool rawDataBlocks = std::find(std::begin(kRawDataBlockObjectTypes), std::end(kRawDataBlockObjectTypes),
                                       type) != std::end(kRawDataBlockObjectTypes);
  // Any other type, including the 0 of a short or missing config, gets no check.
  return rawDataBlocks ? StoredSampleKind::kNotAllZero : StoredSampleKind::kNone;
}

StoredSampleCheck OpusStoredSampleCheck(std::span<const uint8_t> opusConfig, uint32_t channels) {
  const uint32_t streams = OpusStreamCount(opusConfig, channels);
  // A stream count of 0 means the configuration describes none, and the track goes unchecked.
  return streams > 0 ? StoredSampleCheck(StoredSampleKind::kOpus, streams) : StoredSampleKind::kNone;
}

bool WalkStoredNalSample(NalSyntax syntax, uint32_t size, SampleBytes& bytes,
                         const std::function<void(const StoredNalUnit&)>& unit) {
  const size_t headSize = kNalLengthSize + NalHeaderSize(syntax);
  uint64_t at = 0;
  while (at < size) {
    // A length and the header after it; a unit of no bytes is none.
    uint8_t head[kNalLengthSize + 2];
    // Too few bytes left for a length and a header means the lengths do not end exactly at the
    // sample's end.
    if (size - at < headSize || !bytes.Read(at, head, headSize)) return false;
    const uint32_t length = ReadNalLength(head);
    const uint64_t payload = at + kNalLengthSize;
    if (length > size - payload || !IsValidNalHeader(syntax, head + kNalLengthSize, length)) return false;
    uint8_t last = head[kNalLengthSize];
    // For a one-byte unit the header is also its last byte, so no second read is made.
    if (length > 1 && !bytes.Read(payload + length - 1, &last, 1)) return false;
    // A zero last byte marks a unit whose tail was lost to zeros.
    if (last == 0) return false;
    unit(StoredNalUnit{payload, length, head[kNalLengthSize]});
    // The next unit starts right after this payload; the loop ends cleanly only when this lands
    // exactly on size.
    at = payload + length;
  }
  return true;
}

bool CouldBeStoredSample(StoredSampleCheck check, uint32_t size, SampleBytes& bytes) {
  // An empty sample passes before the kind is looked at.
  if (size == 0) return true;
  switch (check.kind) {
    case StoredSampleKind::kNone:
      return true;
    case StoredSampleKind::kH264:
      return WalkStoredNalSample(NalSyntax::kH264, size, bytes, [](const StoredNalUnit&) {});
    case StoredSampleKind::kHevc:
      return WalkStoredNalSample(NalSyntax::kHevc, size, bytes, [](const StoredNalUnit&) {});
    case StoredSampleKind::kAv1:
      return CouldBeStoredAv1Sample(size, bytes);
    case StoredSampleKind::kOpus:
      return CouldBeStoredOpusPacket(size, bytes, check.opusStreams);
    case StoredSampleKind::kJpeg:
      return IsJpegStart(size, bytes);
    case StoredSampleKind::kNotAllZero:
      return HasNonZeroByte(size, bytes);
  }
  // Reached only for a kind value outside the enum's listed ones.
  return true;
}

bool CouldBeStoredSample(StoredSampleCheck check, const uint8_t* data, size_t size) {
  // Checked before the cast, which would otherwise wrap the size.
  if (size > UINT32_MAX) return false;  // no stored sample is this large
  SampleBytesInMemory bytes(data, size);
  return CouldBeStoredSample(check, static_cast<uint32_t>(size), bytes);
}

}  // namespace capmux
