// libFuzzer target: how AV1 and Opus packets become samples and how a repair
// judges stored samples, on arbitrary bytes.
//
// - ForEachAv1SampleChunk: a packet whose OBUs parse comes out as the same
//   OBUs, temporal delimiters and padding left out, each with its size
//   field; any other packet comes out whole. Its pieces point into the
//   packet, but for the few bytes of a header it makes up. A repair takes
//   the output for a stored sample unless an OBU that ends in trailing bits
//   ends in a zero byte (or has none).
// - Every stored-sample check reads only the sample's own bytes, takes a
//   byte it cannot read for a fault (never for a pass), and gives what it
//   gives on the sample in memory.
// - OpusPacketSamples counts the first TOC's frames times its frame
//   duration, or gives 0, for packets of one stream and of several;
//   CouldBeStoredOpusPacket passes the packets it counts, unless they are
//   zeros after their TOC byte.
//
// Input: the first byte says where the bytes the cut-short reads cannot
// reach begin (that byte's share of the sample); the rest is the sample.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "codecs/av1_config.h"
#include "codecs/opus_config.h"
#include "codecs/sample_bytes.h"
#include "codecs/stored_sample_check.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A sample whose checks must not read outside it: in a repair, the bytes
// after a sample are the next sample's.
class BoundedSample final : public capmux::SampleBytes {
 public:
  BoundedSample(const uint8_t* data, size_t size, size_t readable) : data_(data), size_(size), readable_(readable) {}
  bool Read(uint64_t offset, uint8_t* into, size_t size) override {
    if (offset > size_ || size > size_ - offset) std::abort();
    // Bytes from readable_ on cannot be read, as at a file's end; the
    // buffer gets bytes no check may act on.
    if (offset + size > readable_) {
      std::memset(into, 0xA5, size);
      return false;
    }
    if (size > 0) std::memcpy(into, data_ + offset, size);
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t readable_;
};

// One OBU as this target reads the low-overhead syntax, apart from the
// module's reading.
struct ObuRead {
  uint8_t header = 0;
  std::optional<uint8_t> extension;
  bool hasSize = false;
  const uint8_t* payload = nullptr;
  size_t payloadSize = 0;
  uint8_t type() const { return (header >> 3) & 0x0F; }
};

// The OBUs of data, or nullopt unless they tile it: forbidden bit clear, a
// type that is not reserved (0, 9 to 14), a leb128 size of at most 8 bytes
// that fits 32 bits and its payload; an OBU without a size runs to the end.
std::optional<std::vector<ObuRead>> ReadObus(const uint8_t* data, size_t size) {
  std::vector<ObuRead> obus;
  for (size_t at = 0; at < size;) {
    ObuRead obu;
    obu.header = data[at++];
    const uint8_t type = obu.type();
    if ((obu.header & 0x80) != 0 || type == 0 || (type >= 9 && type <= 14)) return std::nullopt;
    if ((obu.header & 0x04) != 0) {
      if (at == size) return std::nullopt;
      obu.extension = data[at++];
    }
    obu.hasSize = (obu.header & 0x02) != 0;
    if (obu.hasSize) {
      uint64_t value = 0;
      size_t n = 0;
      for (;; ++n) {
        if (n == 8 || at + n == size) return std::nullopt;
        value |= uint64_t{data[at + n] & 0x7Fu} << (7 * n);
        if ((data[at + n] & 0x80) == 0) break;
      }
      at += n + 1;
      if (value > UINT32_MAX || value > size - at) return std::nullopt;
      obu.payloadSize = static_cast<size_t>(value);
    } else {
      obu.payloadSize = size - at;
    }
    obu.payload = data + at;
    at += obu.payloadSize;
    obus.push_back(obu);
  }
  return obus;
}

bool EndsInTrailingBits(uint8_t type) { return type == 1 || type == 3 || type == 5 || type == 7; }

void CheckAv1Conversion(const uint8_t* data, size_t size) {
  Bytes out;
  const size_t total = capmux::ForEachAv1SampleChunk(data, size, [&](const uint8_t* piece, size_t length) {
    const auto at = reinterpret_cast<uintptr_t>(piece), begin = reinterpret_cast<uintptr_t>(data);
    const bool inPacket = at >= begin && at - begin <= size && length <= size - (at - begin);
    if (!inPacket && length > capmux::kMaxAv1MadePieceSize) std::abort();
    out.insert(out.end(), piece, piece + length);
  });
  if (total != out.size()) std::abort();
  const std::optional<std::vector<ObuRead>> in = ReadObus(data, size);
  if (!in) {
    if (out.size() != size || (size > 0 && std::memcmp(out.data(), data, size) != 0)) std::abort();
    return;
  }
  const std::optional<std::vector<ObuRead>> stored = ReadObus(out.data(), out.size());
  if (!stored) std::abort();
  size_t next = 0;
  bool trailingBitsEnd = true;
  for (const ObuRead& obu : *in) {
    if (obu.type() == 2 || obu.type() == 15) continue;  // temporal delimiter, padding
    if (next == stored->size()) std::abort();
    const ObuRead& got = (*stored)[next++];
    if (!got.hasSize || got.header != (obu.header | 0x02) || got.extension != obu.extension ||
        got.payloadSize != obu.payloadSize ||
        (obu.payloadSize > 0 && std::memcmp(got.payload, obu.payload, obu.payloadSize) != 0)) {
      std::abort();
    }
    if (EndsInTrailingBits(obu.type()) && (obu.payloadSize == 0 || obu.payload[obu.payloadSize - 1] == 0)) {
      trailingBitsEnd = false;
    }
  }
  if (next != stored->size()) std::abort();
  if (capmux::CouldBeStoredSample(capmux::StoredSampleKind::kAv1, out.data(), out.size()) != trailingBitsEnd) {
    std::abort();
  }
}

// 48 kHz samples of one frame of the TOC's configuration.
uint32_t OpusFrameSamples(uint8_t toc) {
  const uint8_t config = toc >> 3;
  static const uint32_t kSilk[] = {480, 960, 1920, 2880};
  static const uint32_t kHybrid[] = {480, 960};
  static const uint32_t kCelt[] = {120, 240, 480, 960};
  if (config < 12) return kSilk[config % 4];
  if (config < 16) return kHybrid[config % 2];
  return kCelt[config % 4];
}

void CheckOpus(const uint8_t* data, size_t size) {
  for (const uint32_t streams : {1u, 2u, 5u}) {
    const uint32_t samples = capmux::OpusPacketSamples(data, size, streams);
    if (samples != 0) {
      const uint8_t code = data[0] & 0x03;
      const uint32_t frames = code == 0 ? 1 : code < 3 ? 2 : (size > 1 ? data[1] & 0x3F : 0);
      if (samples != frames * OpusFrameSamples(data[0]) || samples > 5760) std::abort();
    }
    const bool zerosAfterToc = size > 1 && std::all_of(data + 1, data + size, [](uint8_t b) { return b == 0; });
    const capmux::StoredSampleCheck check(capmux::StoredSampleKind::kOpus, streams);
    const bool stored = capmux::CouldBeStoredSample(check, data, size);
    if (stored != (size == 0 || (samples != 0 && !zerosAfterToc))) std::abort();
  }
}

void CheckStoredSampleChecks(const uint8_t* data, size_t size, size_t readable) {
  using capmux::StoredSampleCheck;
  using capmux::StoredSampleKind;
  static const StoredSampleCheck kChecks[] = {
      StoredSampleKind::kH264, StoredSampleKind::kHevc, StoredSampleKind::kAv1,
      StoredSampleKind::kOpus, StoredSampleCheck(StoredSampleKind::kOpus, 3), StoredSampleKind::kJpeg,
      StoredSampleKind::kNotAllZero};
  const auto sampleSize = static_cast<uint32_t>(size);
  for (const StoredSampleCheck check : kChecks) {
    const bool inMemory = capmux::CouldBeStoredSample(check, data, size);
    BoundedSample whole(data, size, size);
    if (capmux::CouldBeStoredSample(check, sampleSize, whole) != inMemory) std::abort();
    BoundedSample cutShort(data, size, readable);
    if (capmux::CouldBeStoredSample(check, sampleSize, cutShort) && !inMemory) std::abort();
  }
  // The codec's own entry points agree with the dispatch.
  BoundedSample av1(data, size, size), opus(data, size, size);
  if (capmux::CouldBeStoredAv1Sample(sampleSize, av1) !=
      capmux::CouldBeStoredSample(StoredSampleKind::kAv1, data, size)) {
    std::abort();
  }
  if (capmux::CouldBeStoredOpusPacket(sampleSize, opus, 1) !=
      capmux::CouldBeStoredSample(StoredSampleKind::kOpus, data, size)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t sampleSize = size - 1;
  const uint8_t* sample = data + 1;
  const size_t readable = sampleSize * data[0] / 255;
  CheckAv1Conversion(sample, sampleSize);
  CheckOpus(sample, sampleSize);
  CheckStoredSampleChecks(sample, sampleSize, readable);
  return 0;
}
