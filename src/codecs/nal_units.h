// H.264 and HEVC reach the muxer in either of their two framings: Annex B (each NAL
// unit behind a start code, 00 00 01 or 00 00 00 01) or already
// length-prefixed (each unit behind its 4-byte big-endian length, as MP4
// stores it). Hosts do not say which, and the two can look alike: a length
// of 256 to 511 begins 00 00 01, a length of 1 is 00 00 00 01. So the form is
// decided by structure: a packet is length-prefixed when its lengths walk it
// exactly to its end and every unit they delimit has a valid NAL header;
// otherwise it is Annex B.
#ifndef CAPMUX_CODECS_NAL_UNITS_H_
#define CAPMUX_CODECS_NAL_UNITS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace capmux {

enum class NalForm {
  kLengthPrefixed,  // stored unchanged, unless a unit is empty or padded with zeros
  kAnnexB,          // holds a start code: converted unit by unit
  kUnknown,         // neither: stored unchanged, it is all we have
};

constexpr size_t kNalLengthSize = 4;

// The two NAL unit syntaxes: H.264's one-byte header, HEVC's two-byte one.
enum class NalSyntax { kH264, kHevc };

// A NAL unit header byte: forbidden_zero_bit clear and a nal_unit_type other
// than 0 (unspecified, and what a run of zero bytes would read as).
inline bool IsValidNalHeader(uint8_t header) { return (header & 0x80) == 0 && (header & 0x1F) != 0; }

// The bytes of a NAL unit's header in a syntax.
constexpr size_t NalHeaderSize(NalSyntax syntax) { return syntax == NalSyntax::kHevc ? 2 : 1; }

// Whether the unit of length bytes at unit begins with a valid header of the
// syntax. HEVC's: forbidden_zero_bit clear and nuh_temporal_id_plus1 not 0
// (its nal_unit_type 0 is a picture; two zero bytes still read as none).
inline bool IsValidNalHeader(NalSyntax syntax, const uint8_t* unit, size_t length) {
  if (length < NalHeaderSize(syntax)) return false;
  if (syntax == NalSyntax::kH264) return IsValidNalHeader(unit[0]);
  return (unit[0] & 0x80) == 0 && (unit[1] & 0x07) != 0;
}

inline uint32_t ReadNalLength(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

NalForm DetectNalForm(const uint8_t* data, size_t size, NalSyntax syntax = NalSyntax::kH264);

// The first 00 00 01 at or after from, or end.
const uint8_t* FindStartCode(const uint8_t* from, const uint8_t* end);

// The end of a NAL unit's bytes in [begin, end) without the zero bytes that
// trail them. A NAL unit never ends in 00 (its RBSP ends in a stop bit, or in
// cabac_zero_words followed by 03): zeros there are the stream's padding
// (trailing_zero_8bits, or a start code's leading zero). Stored units keep
// that property, which lets a repair tell a unit from one whose tail never
// reached the disk.
inline const uint8_t* NalUnitEnd(const uint8_t* begin, const uint8_t* end) {
  while (end > begin && end[-1] == 0) --end;
  return end;
}

// Calls unit(payload, length) for every NAL unit of Annex B data and returns
// the bytes of their length-prefixed form (4 + length per unit). Bytes before
// the first start code are not part of any unit, nor are the zero bytes that
// end a unit (NalUnitEnd). Units with no bytes are left out. The payload
// bytes are passed on unchanged, emulation prevention included.
template <typename Unit>
size_t ForEachAnnexBUnit(const uint8_t* data, size_t size, Unit&& unit) {
  const uint8_t* const end = data + size;
  const uint8_t* code = FindStartCode(data, end);
  size_t total = 0;
  while (code < end) {
    const uint8_t* const payload = code + 3;
    const uint8_t* const next = FindStartCode(payload, end);
    const uint8_t* const unitEnd = NalUnitEnd(payload, next);
    if (unitEnd > payload) {
      const auto length = static_cast<size_t>(unitEnd - payload);
      unit(payload, length);
      total += kNalLengthSize + length;
    }
    code = next;
  }
  return total;
}

// Calls unit(payload, length) for every NAL unit of a packet DetectNalForm
// found length-prefixed, each without the zero bytes that end it
// (NalUnitEnd), units left with no bytes left out, and returns the bytes of
// their length-prefixed form.
template <typename Unit>
size_t ForEachLengthPrefixedUnit(const uint8_t* data, size_t size, Unit&& unit) {
  size_t total = 0;
  for (size_t at = 0; size - at >= kNalLengthSize;) {
    const uint8_t* const payload = data + at + kNalLengthSize;
    const uint32_t length = ReadNalLength(data + at);
    const auto kept = static_cast<size_t>(NalUnitEnd(payload, payload + length) - payload);
    if (kept > 0) {
      unit(payload, kept);
      total += kNalLengthSize + kept;
    }
    at += kNalLengthSize + length;
  }
  return total;
}

// Whether a length-prefixed packet can be stored as it is: none of its units
// is empty or ends in zero bytes.
inline bool LengthPrefixedUnitsAreTight(const uint8_t* data, size_t size) {
  for (size_t at = 0; size - at >= kNalLengthSize;) {
    const uint32_t length = ReadNalLength(data + at);
    at += kNalLengthSize + length;
    if (length == 0 || data[at - 1] == 0) return false;
  }
  return true;
}

// The bytes an H.264 or HEVC packet takes as an MP4 sample: its units each behind its
// 4-byte length, without the zero bytes that end them; a packet of neither
// form as it is. Packets of 4 bytes or less that hold no unit give 0.
template <typename Sink>
size_t ForEachSampleChunk(const uint8_t* data, size_t size, Sink&& sink, NalSyntax syntax = NalSyntax::kH264) {
  auto prefixed = [&sink](const uint8_t* payload, size_t length) {
    const uint8_t prefix[kNalLengthSize] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                                            static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    sink(prefix, kNalLengthSize);
    sink(payload, length);
  };
  switch (DetectNalForm(data, size, syntax)) {
    case NalForm::kAnnexB:
      return ForEachAnnexBUnit(data, size, prefixed);
    case NalForm::kLengthPrefixed:
      // The usual packet goes out in one piece.
      if (LengthPrefixedUnitsAreTight(data, size)) {
        sink(data, size);
        return size;
      }
      return ForEachLengthPrefixedUnit(data, size, prefixed);
    case NalForm::kUnknown:
      break;
  }
  if (size <= kNalLengthSize) return 0;
  sink(data, size);
  return size;
}

// Whether some NAL unit of a packet (of either form) satisfies
// test(payload, length); units as ForEachSampleChunk stores them.
template <typename Test>
bool AnyNalUnit(const uint8_t* data, size_t size, NalSyntax syntax, Test&& test) {
  bool found = false;
  auto look = [&](const uint8_t* payload, size_t length) { found = found || test(payload, length); };
  switch (DetectNalForm(data, size, syntax)) {
    case NalForm::kAnnexB:
      ForEachAnnexBUnit(data, size, look);
      break;
    case NalForm::kLengthPrefixed:
      ForEachLengthPrefixedUnit(data, size, look);
      break;
    case NalForm::kUnknown:
      break;
  }
  return found;
}

// Converts an H.264 packet into the sample bytes of ForEachSampleChunk in
// buffer and returns how many there are. The buffer only grows, to four
// times the largest packet seen, so steady-state conversion does not
// allocate.
size_t ConvertNalUnits(std::vector<uint8_t>& buffer, const uint8_t* data, size_t size,
                       NalSyntax syntax = NalSyntax::kH264);

}  // namespace capmux

#endif  // CAPMUX_CODECS_NAL_UNITS_H_
