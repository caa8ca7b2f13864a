#include "codecs/opus_config.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace capmux {
namespace {

// OpusHead: its magic and version, then the dOps fields in little-endian.
constexpr char kOpusHeadMagic[] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'};
// Versions 0 to 15 share the layout; a new major version would not.
constexpr uint8_t kOpusHeadMajorVersionMask = 0xF0;

constexpr uint8_t kDopsVersion = 0;
// Version, channel count, pre-skip, input rate, gain and mapping family.
constexpr size_t kDopsFixedSize = 1 + 1 + 2 + 4 + 2 + 1;
static_assert(kDopsFixedSize == 11);
// Stream and coupled stream counts ahead of the mapping table.
constexpr size_t kMappingCountsSize = 2;

// Mapping family 0: mono or stereo, one stream, no table.
constexpr uint8_t kFamilyMonoStereo = 0;
constexpr uint8_t kMaxMonoStereoChannels = 2;
constexpr uint8_t kMaxStreams = 255;
constexpr uint8_t kSilentChannel = 255;

// Mapping family 1: up to 8 channels in Vorbis order, in the streams
// libopus's surround encoder makes of them (opus_multistream_surround_encoder_create).
constexpr uint8_t kFamilyVorbis = 1;
struct VorbisLayout {
  uint8_t streams;
  uint8_t coupled;
  uint8_t mapping[8];
};
constexpr VorbisLayout kVorbisLayouts[] = {
    {1, 0, {0}},                       // mono
    {1, 1, {0, 1}},                    // stereo
    {2, 1, {0, 2, 1}},                 // L, C, R
    {2, 2, {0, 1, 2, 3}},              // quadraphonic
    {3, 2, {0, 4, 1, 2, 3}},           // 5.0
    {4, 2, {0, 4, 1, 2, 3, 5}},        // 5.1
    {4, 3, {0, 4, 1, 2, 3, 5, 6}},     // 6.1
    {5, 3, {0, 6, 1, 2, 3, 4, 5, 7}},  // 7.1
};
constexpr uint8_t kMaxVorbisChannels = std::size(kVorbisLayouts);

constexpr uint16_t kLibopusPreSkip = 312;
constexpr uint32_t kDefaultInputSampleRate = 48'000;

// TOC byte: config (5 bits), stereo flag, frame count code (2 bits).
constexpr unsigned kTocConfigShift = 3;
constexpr uint8_t kTocCodeMask = 0x03;
constexpr uint8_t kCodeOneFrame = 0;
constexpr uint8_t kCodeTwoEqualFrames = 1;
constexpr uint8_t kCodeTwoFrames = 2;
// Code 3's frame count byte: VBR flag, padding flag, count (6 bits).
constexpr uint8_t kCountVbr = 0x80;
constexpr uint8_t kCountPadding = 0x40;
constexpr uint8_t kCountMask = 0x3F;
// A padding length byte of 255 adds 254 bytes and another length byte.
constexpr uint8_t kPaddingContinues = 255;
constexpr uint32_t kPaddingPerContinuation = 254;

// Frame lengths: one byte below 252, else two, 4 x the second plus the first.
constexpr uint8_t kFirstTwoByteLength = 252;
constexpr uint32_t kSecondLengthByteWeight = 4;
constexpr uint32_t kMaxFrameBytes = 1275;
constexpr uint32_t kMaxPacketSamples = 5'760;  // 120 ms

// Frame durations in 48 kHz samples by TOC config: SILK (0-11), hybrid
// (12-15), CELT (16-31).
constexpr uint8_t kFirstHybridConfig = 12;
constexpr uint8_t kFirstCeltConfig = 16;
constexpr uint32_t kSilkFrameSamples[] = {480, 960, 1'920, 2'880};  // 10, 20, 40, 60 ms
constexpr uint32_t kHybridFrameSamples[] = {480, 960};               // 10, 20 ms
constexpr uint32_t kCeltFrameSamples[] = {120, 240, 480, 960};       // 2.5, 5, 10, 20 ms

uint32_t FrameSamples(uint8_t toc) {
  const uint8_t config = toc >> kTocConfigShift;
  if (config < kFirstHybridConfig) return kSilkFrameSamples[config % std::size(kSilkFrameSamples)];
  if (config < kFirstCeltConfig) return kHybridFrameSamples[config % std::size(kHybridFrameSamples)];
  return kCeltFrameSamples[config % std::size(kCeltFrameSamples)];
}

// The fields OpusHead and dOps share.
struct OpusHeader {
  uint8_t channels = 0;
  uint16_t preSkip = 0;
  uint32_t inputSampleRate = 0;
  uint16_t outputGain = 0;  // Q7.8 dB, signed
  uint8_t mappingFamily = 0;
  uint8_t streamCount = 0;
  uint8_t coupledCount = 0;
  std::vector<uint8_t> channelMapping;
};

// Reads integers of one byte order from bytes; a read past the end gives 0
// and is remembered.
template <std::endian order>
class FieldReader {
 public:
  explicit FieldReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint8_t U8() { return static_cast<uint8_t>(Read(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Read(2)); }
  uint32_t U32() { return Read(4); }
  void Bytes(size_t count, std::vector<uint8_t>& into) {
    for (size_t i = 0; i < count && !overrun_; ++i) into.push_back(U8());
  }
  size_t left() const { return bytes_.size() - at_; }
  bool overrun() const { return overrun_; }

 private:
  uint32_t Read(size_t size) {
    if (left() < size) {
      overrun_ = true;
      at_ = bytes_.size();
      return 0;
    }
    uint32_t value = 0;
    for (size_t i = 0; i < size; ++i) {
      const uint32_t byte = bytes_[at_ + i];
      value |= order == std::endian::big ? byte << (8 * (size - 1 - i)) : byte << (8 * i);
    }
    at_ += size;
    return value;
  }

  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
  bool overrun_ = false;
};

// The fields after the version, in either byte order. Null when they are
// cut short or do not describe a stream.
template <std::endian order>
std::optional<OpusHeader> ReadHeaderFields(FieldReader<order>& in) {
  OpusHeader h;
  h.channels = in.U8();
  h.preSkip = in.U16();
  h.inputSampleRate = in.U32();
  h.outputGain = in.U16();
  h.mappingFamily = in.U8();
  if (h.mappingFamily != kFamilyMonoStereo) {
    h.streamCount = in.U8();
    h.coupledCount = in.U8();
    in.Bytes(h.channels, h.channelMapping);
  }
  if (in.overrun() || h.channels == 0) return std::nullopt;
  if (h.mappingFamily == kFamilyMonoStereo) {
    if (h.channels > kMaxMonoStereoChannels) return std::nullopt;
    return h;
  }
  const unsigned decoded = unsigned{h.streamCount} + h.coupledCount;
  if (h.streamCount == 0 || h.coupledCount > h.streamCount || decoded > kMaxStreams) return std::nullopt;
  const bool mapsToStreams = std::all_of(h.channelMapping.begin(), h.channelMapping.end(),
                                         [decoded](uint8_t c) { return c < decoded || c == kSilentChannel; });
  if (!mapsToStreams) return std::nullopt;
  return h;
}

bool IsOpusHead(std::span<const uint8_t> data) {
  return data.size() >= sizeof kOpusHeadMagic && std::memcmp(data.data(), kOpusHeadMagic, sizeof kOpusHeadMagic) == 0;
}

// An OpusHead, with its version's major part 0; what follows its fields is
// left for later versions.
std::optional<OpusHeader> ParseOpusHead(std::span<const uint8_t> data) {
  FieldReader<std::endian::little> in(data.subspan(sizeof kOpusHeadMagic));
  if ((in.U8() & kOpusHeadMajorVersionMask) != 0) return std::nullopt;
  return ReadHeaderFields(in);
}

// A dOps payload: version 0, and nothing after its fields.
std::optional<OpusHeader> ParseDops(std::span<const uint8_t> data) {
  FieldReader<std::endian::big> in(data);
  if (in.U8() != kDopsVersion) return std::nullopt;
  std::optional<OpusHeader> h = ReadHeaderFields(in);
  if (!h || in.left() != 0) return std::nullopt;
  return h;
}

void PutBe16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

void PutBe32(std::vector<uint8_t>& out, uint32_t value) {
  PutBe16(out, static_cast<uint16_t>(value >> 16));
  PutBe16(out, static_cast<uint16_t>(value));
}

std::vector<uint8_t> DopsOf(const OpusHeader& h) {
  std::vector<uint8_t> dops;
  dops.reserve(kDopsFixedSize + kMappingCountsSize + h.channelMapping.size());
  dops.push_back(kDopsVersion);
  dops.push_back(h.channels);
  PutBe16(dops, h.preSkip);
  PutBe32(dops, h.inputSampleRate);
  PutBe16(dops, h.outputGain);
  dops.push_back(h.mappingFamily);
  if (h.mappingFamily != kFamilyMonoStereo) {
    dops.push_back(h.streamCount);
    dops.push_back(h.coupledCount);
    dops.insert(dops.end(), h.channelMapping.begin(), h.channelMapping.end());
  }
  return dops;
}

// Reads a packet's bytes from the front, a block at a time.
class PacketCursor {
 public:
  PacketCursor(uint32_t size, SampleBytes& bytes) : size_(size), bytes_(bytes) {}

  // The next byte; false past the end or when it cannot be read.
  bool Next(uint8_t& value) {
    if (at_ >= size_) return false;
    if (at_ >= blockStart_ + blockSize_) {
      blockStart_ = at_;
      blockSize_ = static_cast<size_t>(std::min<uint64_t>(block_.size(), size_ - at_));
      if (!bytes_.Read(blockStart_, block_.data(), blockSize_)) return false;
    }
    value = block_[at_ - blockStart_];
    ++at_;
    return true;
  }
  // A frame length of one or two bytes.
  bool FrameLength(uint32_t& length) {
    uint8_t first = 0;
    if (!Next(first)) return false;
    length = first;
    if (first < kFirstTwoByteLength) return true;
    uint8_t second = 0;
    if (!Next(second)) return false;
    length = kSecondLengthByteWeight * second + first;
    return true;
  }
  // Moves count bytes on (at most to the end).
  void Skip(uint64_t count) { at_ += std::min(count, left()); }
  uint64_t left() const { return size_ - at_; }

 private:
  static constexpr size_t kBlockSize = 64;  // every header byte of the usual packet

  uint32_t size_;
  SampleBytes& bytes_;
  std::array<uint8_t, kBlockSize> block_{};
  uint64_t blockStart_ = 0;
  size_t blockSize_ = 0;
  uint64_t at_ = 0;
};

// The 48 kHz samples of the next packet of in, when it keeps the framing
// rules (RFC 6716, 3.4, R1 to R7), else 0; in then stands after it. A
// packet of a multistream packet but the last is self-delimited (RFC 6716,
// Appendix B): one more length, of its last frame (of every frame when they
// are of one length), stands before its frames and says where it ends. The
// last, as a packet of a single stream, takes the bytes that are left.
uint32_t NextPacketSamples(PacketCursor& in, bool selfDelimited) {
  uint8_t toc = 0;
  if (!in.Next(toc)) return 0;  // R1: at least the TOC byte
  const uint32_t frameSamples = FrameSamples(toc);
  uint32_t frames = 1;
  bool ofOneLength = true;  // every frame as long as the last
  uint64_t given = 0;       // the frames whose lengths the header gives, all but the last
  uint64_t padding = 0;
  switch (toc & kTocCodeMask) {
    case kCodeOneFrame:
      break;
    case kCodeTwoEqualFrames:  // R3
      frames = 2;
      break;
    case kCodeTwoFrames: {  // R4
      frames = 2;
      ofOneLength = false;
      uint32_t first = 0;
      if (!in.FrameLength(first) || first > kMaxFrameBytes) return 0;
      given = first;
      break;
    }
    default: {
      uint8_t count = 0;
      if (!in.Next(count)) return 0;  // R6: at least two bytes
      frames = count & kCountMask;
      if (frames == 0 || frames * frameSamples > kMaxPacketSamples) return 0;  // R5
      if ((count & kCountPadding) != 0) {
        for (uint8_t length = kPaddingContinues; length == kPaddingContinues;) {
          if (!in.Next(length)) return 0;
          padding += length == kPaddingContinues ? kPaddingPerContinuation : length;
        }
      }
      ofOneLength = (count & kCountVbr) == 0;  // R6, else R7
      if (!ofOneLength) {
        for (uint32_t i = 0; i + 1 < frames; ++i) {
          uint32_t length = 0;
          if (!in.FrameLength(length) || length > kMaxFrameBytes) return 0;
          given += length;
        }
      }
      break;
    }
  }
  const uint64_t sharing = ofOneLength ? frames : 1;  // the frames the length not given is for
  uint64_t rest = 0;
  if (selfDelimited) {
    uint32_t last = 0;
    if (!in.FrameLength(last) || last > kMaxFrameBytes) return 0;
    rest = sharing * last;
  } else {
    // R2 for the frames the header does not give: they share the bytes left
    // (after the padding) evenly.
    if (given + padding > in.left()) return 0;
    rest = in.left() - given - padding;
    if (rest % sharing != 0 || rest / sharing > kMaxFrameBytes) return 0;
  }
  const uint64_t body = given + rest + padding;
  if (body > in.left()) return 0;
  in.Skip(body);
  return frames * frameSamples;
}

// The 48 kHz samples of a packet of streams streams that keeps the framing
// rules, else 0: every stream's packet keeps them, and all last as long.
uint32_t CheckedPacketSamples(uint32_t size, SampleBytes& bytes, uint32_t streams) {
  if (streams == 0) return 0;
  PacketCursor in(size, bytes);
  uint32_t samples = 0;
  for (uint32_t i = 0; i < streams; ++i) {
    const bool last = i + 1 == streams;
    const uint32_t these = NextPacketSamples(in, !last);
    if (these == 0 || (i > 0 && these != samples)) return 0;
    samples = these;
  }
  return samples;
}

// Whether some byte from the second on is not 0, read a block at a time.
bool HasNonZeroByteAfterFirst(uint32_t size, SampleBytes& bytes) {
  constexpr size_t kBlock = 4096;
  std::array<uint8_t, kBlock> block;
  for (uint64_t at = 1; at < size;) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(kBlock, size - at));
    if (!bytes.Read(at, block.data(), n)) return false;
    if (std::any_of(block.begin(), block.begin() + static_cast<ptrdiff_t>(n), [](uint8_t b) { return b != 0; }))
      return true;
    at += n;
  }
  return false;
}

}  // namespace

std::vector<uint8_t> BuildOpusConfig(std::span<const uint8_t> hostConfig, uint32_t channels) {
  if (hostConfig.empty()) {
    if (channels == 0 || channels > kMaxVorbisChannels) return {};
    OpusHeader h;
    h.channels = static_cast<uint8_t>(channels);
    h.preSkip = kLibopusPreSkip;
    h.inputSampleRate = kDefaultInputSampleRate;
    h.mappingFamily = kFamilyMonoStereo;
    if (channels > kMaxMonoStereoChannels) {
      const VorbisLayout& layout = kVorbisLayouts[channels - 1];
      h.mappingFamily = kFamilyVorbis;
      h.streamCount = layout.streams;
      h.coupledCount = layout.coupled;
      h.channelMapping.assign(layout.mapping, layout.mapping + channels);
    }
    return DopsOf(h);
  }
  const std::optional<OpusHeader> h = IsOpusHead(hostConfig) ? ParseOpusHead(hostConfig) : ParseDops(hostConfig);
  if (!h) return {};
  return DopsOf(*h);
}

std::optional<OpusStreamInfo> ParseOpusConfig(std::span<const uint8_t> dops) {
  const std::optional<OpusHeader> h = ParseDops(dops);
  if (!h) return std::nullopt;
  OpusStreamInfo info;
  info.channels = h->channels;
  info.preSkip = h->preSkip;
  info.inputSampleRate = h->inputSampleRate;
  info.outputGain = static_cast<int16_t>(h->outputGain);
  info.mappingFamily = h->mappingFamily;
  info.streamCount = h->mappingFamily == kFamilyMonoStereo ? 1 : h->streamCount;
  return info;
}

uint32_t OpusPacketSamples(const uint8_t* data, size_t size, uint32_t streams) {
  if (data == nullptr || size > UINT32_MAX) return 0;
  SampleBytesInMemory bytes(data, size);
  return CheckedPacketSamples(static_cast<uint32_t>(size), bytes, streams);
}

uint32_t OpusStreamCount(std::span<const uint8_t> hostConfig, uint32_t channels) {
  std::optional<OpusStreamInfo> info = ParseOpusConfig(BuildOpusConfig(hostConfig, channels));
  // A configuration that describes nothing leaves the track to its default.
  if (!info) info = ParseOpusConfig(BuildOpusConfig({}, channels));
  return info ? info->streamCount : 0;
}

bool CouldBeStoredOpusPacket(uint32_t size, SampleBytes& bytes, uint32_t streams) {
  // A packet of no bytes is stored as given: none of it can be lost.
  if (size == 0) return true;
  if (CheckedPacketSamples(size, bytes, streams) == 0) return false;
  return size == 1 || HasNonZeroByteAfterFirst(size, bytes);
}

}  // namespace capmux
