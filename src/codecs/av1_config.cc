#include "codecs/av1_config.h"

#include <algorithm>
#include <array>

#include "codecs/bit_reader.h"

namespace capmux {
namespace {

// obu_header(): forbidden bit, obu_type (4), extension flag, has_size_field,
// reserved bit; the extension flag adds a byte of temporal and spatial ids.
constexpr uint8_t kObuForbiddenBit = 0x80;
constexpr unsigned kObuTypeShift = 3;
constexpr uint8_t kObuTypeMask = 0x0F;
constexpr uint8_t kObuExtensionFlag = 0x04;
constexpr uint8_t kObuHasSizeField = 0x02;
constexpr size_t kObuHeaderSize = 1;
constexpr size_t kObuExtensionSize = 1;
constexpr size_t kMaxObuHeaderSize = kObuHeaderSize + kObuExtensionSize;

constexpr uint8_t kObuSequenceHeader = 1;
constexpr uint8_t kObuTemporalDelimiter = 2;
constexpr uint8_t kObuFrameHeader = 3;
constexpr uint8_t kObuMetadata = 5;
constexpr uint8_t kObuRedundantFrameHeader = 7;
constexpr uint8_t kObuTileList = 8;
constexpr uint8_t kObuPadding = 15;

// leb128(): 7 bits a byte, least significant first, at most 8 bytes, and a
// value that fits 32 bits.
constexpr unsigned kLeb128ValueBits = 7;
constexpr uint8_t kLeb128ValueMask = 0x7F;
constexpr uint8_t kLeb128More = 0x80;
constexpr size_t kMaxLeb128Size = 8;
constexpr uint64_t kMaxLeb128Value = UINT32_MAX;
// The bytes of the longest leb128 written here: a 32-bit value.
constexpr size_t kMaxMinimalLeb128Size = (32 + kLeb128ValueBits - 1) / kLeb128ValueBits;

// An OBU header this module makes up always fits the sink's copied pieces.
static_assert(kMaxObuHeaderSize + kMaxMinimalLeb128Size <= kMaxAv1MadePieceSize);

// av1C: marker and version, then three bytes of fields and the OBUs.
constexpr uint8_t kAv1cMarkerAndVersion = 0x81;
constexpr uint32_t kAv1cMarker = 1;
constexpr uint32_t kAv1cVersion = 1;
constexpr size_t kAv1cHeaderSize = 4;

constexpr uint8_t kProfileMain = 0;
constexpr uint8_t kProfileHigh = 1;
constexpr uint8_t kProfileProfessional = 2;
// seq_tier is coded only above level 3.3.
constexpr uint32_t kMaxLevelWithoutTier = 7;
constexpr uint32_t kSelectScreenContentTools = 2;

// color_config()'s values that change what follows them.
constexpr uint8_t kPrimariesBt709 = 1;
constexpr uint8_t kTransferSrgb = 13;
constexpr uint8_t kMatrixIdentity = 0;

bool IsReservedObuType(uint8_t type) { return type == 0 || (type > kObuTileList && type < kObuPadding); }

// The OBUs whose payload ends in trailing_bits(), so in a byte other than 0.
// Tile data (tile groups, frames, tile lists) may end in zeros.
bool EndsInTrailingBits(uint8_t type) {
  return type == kObuSequenceHeader || type == kObuFrameHeader || type == kObuRedundantFrameHeader ||
         type == kObuMetadata;
}

// Reads a leb128() from the size bytes at data. Returns the bytes it took,
// 0 when it runs past them, is longer than 8 bytes or does not fit 32 bits.
size_t ReadLeb128(const uint8_t* data, size_t size, uint64_t& value) {
  value = 0;
  for (size_t i = 0; i < std::min(size, kMaxLeb128Size); ++i) {
    value |= static_cast<uint64_t>(data[i] & kLeb128ValueMask) << (i * kLeb128ValueBits);
    if ((data[i] & kLeb128More) == 0) return value <= kMaxLeb128Value ? i + 1 : 0;
  }
  return 0;
}

// Writes value as the shortest leb128() and returns its bytes.
size_t WriteLeb128(uint64_t value, uint8_t* out) {
  size_t n = 0;
  do {
    uint8_t byte = value & kLeb128ValueMask;
    value >>= kLeb128ValueBits;
    if (value != 0) byte |= kLeb128More;
    out[n++] = byte;
  } while (value != 0);
  return n;
}

// What an OBU's first bytes say: its type, and where its payload lies.
struct ObuHead {
  uint8_t type = 0;
  size_t headerSize = 0;     // 1, or 2 with the extension byte
  size_t sizeFieldSize = 0;  // 0 when the OBU has no size field
  uint64_t payloadSize = 0;  // when it has one
  bool hasSizeField() const { return sizeFieldSize != 0; }
  size_t prefixSize() const { return headerSize + sizeFieldSize; }
};

// Reads the header and size field among the available bytes at data. Null
// when they are cut short, the forbidden bit is set or the type is reserved.
std::optional<ObuHead> ReadObuHead(const uint8_t* data, size_t available) {
  if (available < kObuHeaderSize || (data[0] & kObuForbiddenBit) != 0) return std::nullopt;
  ObuHead head;
  head.type = (data[0] >> kObuTypeShift) & kObuTypeMask;
  if (IsReservedObuType(head.type)) return std::nullopt;
  head.headerSize = (data[0] & kObuExtensionFlag) != 0 ? kMaxObuHeaderSize : kObuHeaderSize;
  if (available < head.headerSize) return std::nullopt;
  if ((data[0] & kObuHasSizeField) != 0) {
    head.sizeFieldSize = ReadLeb128(data + head.headerSize, available - head.headerSize, head.payloadSize);
    if (head.sizeFieldSize == 0) return std::nullopt;
  }
  return head;
}

// One OBU of bytes in memory.
struct Obu {
  ObuHead head;
  const uint8_t* start = nullptr;  // its header
  size_t payloadSize = 0;
  const uint8_t* payload() const { return start + head.prefixSize(); }
  size_t size() const { return head.prefixSize() + payloadSize; }
};

// Calls each(obu) for the OBUs of data in order; an OBU without a size field
// runs to the end. Returns false, having stopped, at the first that does
// not parse.
template <typename Each>
bool ForEachObu(std::span<const uint8_t> data, Each&& each) {
  for (size_t at = 0; at < data.size();) {
    const size_t left = data.size() - at;
    const std::optional<ObuHead> head = ReadObuHead(data.data() + at, left);
    if (!head) return false;
    Obu obu{*head, data.data() + at, left - head->prefixSize()};
    if (head->hasSizeField()) {
      if (head->payloadSize > obu.payloadSize) return false;
      obu.payloadSize = static_cast<size_t>(head->payloadSize);
    } else if (obu.payloadSize > kMaxLeb128Value) {
      return false;  // no size field could give it
    }
    each(obu);
    at += obu.size();
  }
  return true;
}

// The OBU as MP4 stores it: its header with has_size_field set, then its
// size as the shortest leb128. Returns the bytes written to out.
size_t WriteSizedObuPrefix(const Obu& obu, uint8_t* out) {
  out[0] = obu.start[0] | kObuHasSizeField;
  if (obu.head.headerSize == kMaxObuHeaderSize) out[1] = obu.start[1];
  return obu.head.headerSize + WriteLeb128(obu.payloadSize, out + obu.head.headerSize);
}

void AppendSizedObu(std::vector<uint8_t>& out, const Obu& obu) {
  std::array<uint8_t, kMaxAv1MadePieceSize> prefix;
  const size_t prefixSize = WriteSizedObuPrefix(obu, prefix.data());
  out.insert(out.end(), prefix.begin(), prefix.begin() + static_cast<ptrdiff_t>(prefixSize));
  out.insert(out.end(), obu.payload(), obu.payload() + obu.payloadSize);
}

// Packs fields most significant bit first, for the av1C's bytes of fields.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
  void Put(unsigned width, uint32_t value) {
    for (unsigned i = width; i-- > 0;) {
      if (used_ == 0) out_.push_back(0);
      out_.back() |= static_cast<uint8_t>((value >> i & 1) << (7 - used_));
      used_ = (used_ + 1) % 8;
    }
  }

 private:
  std::vector<uint8_t>& out_;
  unsigned used_ = 0;
};

// What the av1C and the 'colr' box take from a sequence header.
struct SequenceHeader {
  uint8_t profile = 0;
  uint8_t level = 0;
  uint8_t tier = 0;
  bool highBitdepth = false;
  bool twelveBit = false;
  bool monochrome = false;
  uint8_t subsamplingX = 1;
  uint8_t subsamplingY = 1;
  uint8_t chromaSamplePosition = 0;
  std::optional<Av1StreamInfo::Colour> colour;
};

void ReadColorConfig(BitReader& bits, SequenceHeader& h) {
  h.highBitdepth = bits.Flag();
  if (h.profile == kProfileProfessional && h.highBitdepth) h.twelveBit = bits.Flag();
  if (h.profile != kProfileHigh) h.monochrome = bits.Flag();
  Av1StreamInfo::Colour colour;
  const bool described = bits.Flag();  // color_description_present_flag
  if (described) {
    colour.primaries = static_cast<uint8_t>(bits.Bits(8));
    colour.transfer = static_cast<uint8_t>(bits.Bits(8));
    colour.matrix = static_cast<uint8_t>(bits.Bits(8));
  }
  if (h.monochrome) {
    colour.fullRange = bits.Flag();
  } else if (colour.primaries == kPrimariesBt709 && colour.transfer == kTransferSrgb &&
             colour.matrix == kMatrixIdentity) {
    // RGB: full range and no subsampling, implied.
    colour.fullRange = true;
    h.subsamplingX = h.subsamplingY = 0;
  } else {
    colour.fullRange = bits.Flag();
    if (h.profile == kProfileMain) {
      h.subsamplingX = h.subsamplingY = 1;
    } else if (h.profile == kProfileHigh) {
      h.subsamplingX = h.subsamplingY = 0;
    } else if (h.twelveBit) {
      h.subsamplingX = bits.Flag();
      h.subsamplingY = h.subsamplingX ? bits.Flag() : 0;
    } else {
      h.subsamplingX = 1;
      h.subsamplingY = 0;
    }
    if (h.subsamplingX && h.subsamplingY) h.chromaSamplePosition = static_cast<uint8_t>(bits.Bits(2));
  }
  if (described) h.colour = colour;
  // separate_uv_delta_q and what follows are not needed.
}

// Reads a sequence_header_obu() far enough for its color_config(). Null when
// the payload ends before it or the profile is reserved.
std::optional<SequenceHeader> ParseSequenceHeader(std::span<const uint8_t> payload) {
  BitReader bits(payload);
  SequenceHeader h;
  h.profile = static_cast<uint8_t>(bits.Bits(3));
  bits.Flag();  // still_picture
  const bool reducedStillPictureHeader = bits.Flag();
  if (reducedStillPictureHeader) {
    h.level = static_cast<uint8_t>(bits.Bits(5));
  } else {
    bool decoderModelInfoPresent = false;
    uint32_t bufferDelayLength = 0;
    if (bits.Flag()) {  // timing_info_present_flag
      bits.Bits(32);    // num_units_in_display_tick
      bits.Bits(32);    // time_scale
      if (bits.Flag()) bits.Uvlc();  // equal_picture_interval, num_ticks_per_picture_minus_1
      decoderModelInfoPresent = bits.Flag();
      if (decoderModelInfoPresent) {
        bufferDelayLength = bits.Bits(5) + 1;
        bits.Bits(32);  // num_units_in_decoding_tick
        bits.Bits(5);   // buffer_removal_time_length_minus_1
        bits.Bits(5);   // frame_presentation_time_length_minus_1
      }
    }
    const bool initialDisplayDelayPresent = bits.Flag();
    const uint32_t operatingPoints = bits.Bits(5) + 1;
    for (uint32_t i = 0; i < operatingPoints && bits.ok(); ++i) {
      bits.Bits(12);  // operating_point_idc
      const uint32_t level = bits.Bits(5);
      const uint32_t tier = level > kMaxLevelWithoutTier ? bits.Bits(1) : 0;
      if (decoderModelInfoPresent && bits.Flag()) {
        bits.Bits(bufferDelayLength);  // decoder_buffer_delay
        bits.Bits(bufferDelayLength);  // encoder_buffer_delay
        bits.Flag();                   // low_delay_mode_flag
      }
      if (initialDisplayDelayPresent && bits.Flag()) bits.Bits(4);  // initial_display_delay_minus_1
      if (i == 0) {
        h.level = static_cast<uint8_t>(level);
        h.tier = static_cast<uint8_t>(tier);
      }
    }
  }
  const uint32_t widthBits = bits.Bits(4) + 1;
  const uint32_t heightBits = bits.Bits(4) + 1;
  bits.Bits(widthBits);   // max_frame_width_minus_1
  bits.Bits(heightBits);  // max_frame_height_minus_1
  if (!reducedStillPictureHeader && bits.Flag()) {  // frame_id_numbers_present_flag
    bits.Bits(4);  // delta_frame_id_length_minus_2
    bits.Bits(3);  // additional_frame_id_length_minus_1
  }
  bits.Flag();  // use_128x128_superblock
  bits.Flag();  // enable_filter_intra
  bits.Flag();  // enable_intra_edge_filter
  if (!reducedStillPictureHeader) {
    bits.Flag();  // enable_interintra_compound
    bits.Flag();  // enable_masked_compound
    bits.Flag();  // enable_warped_motion
    bits.Flag();  // enable_dual_filter
    const bool enableOrderHint = bits.Flag();
    if (enableOrderHint) {
      bits.Flag();  // enable_jnt_comp
      bits.Flag();  // enable_ref_frame_mvs
    }
    const uint32_t forceScreenContentTools = bits.Flag() ? kSelectScreenContentTools : bits.Bits(1);
    if (forceScreenContentTools > 0 && !bits.Flag()) bits.Flag();  // seq_choose_integer_mv, seq_force_integer_mv
    if (enableOrderHint) bits.Bits(3);  // order_hint_bits_minus_1
  }
  bits.Flag();  // enable_superres
  bits.Flag();  // enable_cdef
  bits.Flag();  // enable_restoration
  ReadColorConfig(bits, h);
  if (!bits.ok() || h.profile > kProfileProfessional) return std::nullopt;
  return h;
}

// The OBUs an av1C is made of.
struct ConfigObus {
  Obu sequenceHeaderObu;
  SequenceHeader sequenceHeader;
  std::vector<Obu> metadata;
};

enum class MetadataObus { kKept, kLeftOut };

// The first sequence header of obus, which must parse, and with kKept the
// metadata OBUs. Null when obus do not parse or hold no sequence header.
std::optional<ConfigObus> FindConfigObus(std::span<const uint8_t> obus, MetadataObus metadata) {
  std::optional<ConfigObus> found;
  bool seenSequenceHeader = false;
  std::vector<Obu> metadataObus;
  const bool parsed = ForEachObu(obus, [&](const Obu& obu) {
    if (obu.head.type == kObuSequenceHeader && !seenSequenceHeader) {
      seenSequenceHeader = true;
      const std::optional<SequenceHeader> header = ParseSequenceHeader({obu.payload(), obu.payloadSize});
      if (header) found = ConfigObus{obu, *header, {}};
    } else if (obu.head.type == kObuMetadata && metadata == MetadataObus::kKept) {
      metadataObus.push_back(obu);
    }
  });
  if (!parsed || !found) return std::nullopt;
  found->metadata = std::move(metadataObus);
  return found;
}

bool IsAv1cRecord(std::span<const uint8_t> data) {
  return data.size() >= kAv1cHeaderSize && data[0] == kAv1cMarkerAndVersion;
}

// A host's configuration: an av1C's OBUs, or OBUs. Its metadata OBUs are
// kept, as libavformat keeps them: they hold for the whole stream. Those of
// a key frame may hold for it alone.
std::optional<ConfigObus> FindHostConfigObus(std::span<const uint8_t> hostConfig) {
  return FindConfigObus(IsAv1cRecord(hostConfig) ? hostConfig.subspan(kAv1cHeaderSize) : hostConfig,
                        MetadataObus::kKept);
}

std::vector<uint8_t> RecordOf(const ConfigObus& config) {
  const SequenceHeader& h = config.sequenceHeader;
  std::vector<uint8_t> record;
  BitWriter fields(record);
  fields.Put(1, kAv1cMarker);
  fields.Put(7, kAv1cVersion);
  fields.Put(3, h.profile);
  fields.Put(5, h.level);
  fields.Put(1, h.tier);
  fields.Put(1, h.highBitdepth);
  fields.Put(1, h.twelveBit);
  fields.Put(1, h.monochrome);
  fields.Put(1, h.subsamplingX);
  fields.Put(1, h.subsamplingY);
  fields.Put(2, h.chromaSamplePosition);
  fields.Put(3, 0);  // reserved
  fields.Put(1, 0);  // initial_presentation_delay_present
  fields.Put(4, 0);  // reserved
  AppendSizedObu(record, config.sequenceHeaderObu);
  for (const Obu& obu : config.metadata) AppendSizedObu(record, obu);
  return record;
}

}  // namespace

size_t ForEachAv1SampleChunk(const uint8_t* data, size_t size,
                             const std::function<void(const uint8_t*, size_t)>& sink) {
  const std::span<const uint8_t> packet(data, size);
  if (!ForEachObu(packet, [](const Obu&) {})) {
    sink(data, size);
    return size;
  }
  // OBUs already in stored form go on as one piece while they follow each
  // other; only an OBU without a size field (the last) gets a header made up.
  std::array<uint8_t, kMaxAv1MadePieceSize> madeUp;
  const uint8_t* run = data;
  size_t runSize = 0;
  size_t total = 0;
  auto endRun = [&] {
    if (runSize > 0) sink(run, runSize);
    total += runSize;
    runSize = 0;
  };
  ForEachObu(packet, [&](const Obu& obu) {
    const bool dropped = obu.head.type == kObuTemporalDelimiter || obu.head.type == kObuPadding;
    if (dropped || !obu.head.hasSizeField()) {
      endRun();
      run = obu.start + obu.size();
      if (dropped) return;
      const size_t prefixSize = WriteSizedObuPrefix(obu, madeUp.data());
      sink(madeUp.data(), prefixSize);
      if (obu.payloadSize > 0) sink(obu.payload(), obu.payloadSize);
      total += prefixSize + obu.payloadSize;
      return;
    }
    runSize += obu.size();
  });
  endRun();
  return total;
}

bool Av1TemporalUnitHasSequenceHeader(const uint8_t* data, size_t size) {
  bool found = false;
  ForEachObu({data, size}, [&found](const Obu& obu) { found = found || obu.head.type == kObuSequenceHeader; });
  return found;
}

bool Av1ConfigHasSequenceHeader(std::span<const uint8_t> data) { return FindHostConfigObus(data).has_value(); }

std::vector<uint8_t> BuildAv1Config(std::span<const uint8_t> hostConfig, std::span<const uint8_t> keyFrame) {
  std::optional<ConfigObus> config = FindHostConfigObus(hostConfig);
  if (!config) config = FindConfigObus(keyFrame, MetadataObus::kLeftOut);
  if (!config) return {};
  return RecordOf(*config);
}

std::optional<Av1StreamInfo> ParseAv1Config(std::span<const uint8_t> av1c) {
  if (!IsAv1cRecord(av1c)) return std::nullopt;
  const std::optional<ConfigObus> config = FindHostConfigObus(av1c);
  if (!config) return std::nullopt;
  // Its fields must be those of its sequence header, as they were made.
  const std::vector<uint8_t> made = RecordOf(*config);
  if (!std::equal(av1c.begin(), av1c.end(), made.begin(), made.end())) return std::nullopt;
  const SequenceHeader& h = config->sequenceHeader;
  Av1StreamInfo info;
  info.profile = h.profile;
  info.level = h.level;
  info.tier = h.tier;
  info.bitDepth = h.twelveBit ? 12 : h.highBitdepth ? 10 : 8;
  info.monochrome = h.monochrome;
  info.subsamplingX = h.subsamplingX;
  info.subsamplingY = h.subsamplingY;
  info.colour = h.colour;
  return info;
}

bool CouldBeStoredAv1Sample(uint32_t size, SampleBytes& bytes) {
  for (uint64_t at = 0; at < size;) {
    uint8_t prefix[kMaxObuHeaderSize + kMaxLeb128Size];
    const auto available = static_cast<size_t>(std::min<uint64_t>(sizeof prefix, size - at));
    if (!bytes.Read(at, prefix, available)) return false;
    const std::optional<ObuHead> head = ReadObuHead(prefix, available);
    if (!head || !head->hasSizeField()) return false;
    const uint64_t payload = at + head->prefixSize();
    if (head->payloadSize > size - payload) return false;
    if (head->type == kObuTemporalDelimiter && head->payloadSize != 0) return false;
    if (EndsInTrailingBits(head->type)) {
      uint8_t last = 0;
      if (head->payloadSize == 0 || !bytes.Read(payload + head->payloadSize - 1, &last, 1) || last == 0) return false;
    }
    at = payload + head->payloadSize;
  }
  return true;
}

}  // namespace capmux
