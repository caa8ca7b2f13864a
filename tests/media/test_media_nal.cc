// H.264, HEVC and AV1 byte stream helpers: the framing of tools/synth, avcC
// records, SEI payload types and OBUs.
#include <stdexcept>

#include "synth/h264_nal.h"
#include "test_media.h"

namespace capmux::testing {

// Test-side helpers for coded video streams. Annex B and length-prefixed splitting and conversion
// pass through to the synth helpers. HEVC NAL type extraction, SEI payload type listing, AV1 OBU
// splitting and avcC record building are done here. The parsers report malformed input with an
// empty optional or an empty list rather than throwing; only MakeAvcC throws. The payload spans
// that SplitObus returns point into the caller's buffer, so they are valid only while that buffer
// lives.
std::vector<std::span<const uint8_t>> SplitAnnexB(std::span<const uint8_t> data) {
  return synth::SplitAnnexB(data);
}

std::optional<std::vector<std::span<const uint8_t>>> SplitLengthPrefixed(std::span<const uint8_t> data) {
  return synth::SplitLengthPrefixed(data);
}

std::vector<uint8_t> AnnexBToLengthPrefixed(std::span<const uint8_t> data) {
  return synth::AnnexBToLengthPrefixed(data);
}

std::optional<std::vector<uint8_t>> LengthPrefixedToAnnexB(std::span<const uint8_t> data) {
  // Any framing error in the length-prefixed split makes the whole conversion nullopt rather than
  // a partial result.
  const auto nals = synth::SplitLengthPrefixed(data);
  if (!nals) return std::nullopt;
  std::vector<uint8_t> out;
  // The reservation is only a size hint: each NAL trades its length prefix for a 4-byte start
  // code, so the output can grow past it.
  out.reserve(data.size());
  for (auto nal : *nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

int NalType(std::span<const uint8_t> nal) { return synth::NalType(nal); }

// The HEVC type is the six bits after the forbidden bit of the first header byte; for example 0x40
// gives (0x40 >> 1) & 0x3f = 32. An empty NAL gives -1.
int HevcNalType(std::span<const uint8_t> nal) { return nal.empty() ? -1 : (nal[0] >> 1) & 0x3f; }

std::vector<int> SeiPayloadTypes(std::span<const uint8_t> nal, bool hevc) {
  // HEVC NAL headers are two bytes and H.264 headers one, so a NAL holding only its header has no
  // SEI payload.
  const size_t headerSize = hevc ? 2 : 1;
  if (nal.size() <= headerSize) return {};
  // The RBSP: emulation prevention bytes (0x000003) dropped.
  std::vector<uint8_t> rbsp;
  int zeros = 0;
  for (size_t i = headerSize; i < nal.size(); ++i) {
    // A 0x03 after two zero bytes is an emulation prevention byte. Resetting the count lets a
    // following 00 00 start a new run.
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    rbsp.push_back(nal[i]);
  }
  // Messages are byte aligned, so the RBSP ends in one 0x80 trailing byte.
  while (!rbsp.empty() && rbsp.back() == 0) rbsp.pop_back();
  // Without the 0x80 stop byte the NAL is treated as malformed, and no types are reported.
  if (rbsp.empty() || rbsp.back() != 0x80) return {};
  rbsp.pop_back();
  std::vector<int> types;
  size_t i = 0;
  auto readValue = [&](int& value) {  // ff-coded: 0xff bytes add 255 each
    value = 0;
    while (i < rbsp.size() && rbsp[i] == 0xff) value += rbsp[i++];
    if (i >= rbsp.size()) return false;
    value += rbsp[i++];
    return true;
  };
  while (i < rbsp.size()) {
    int type = 0, size = 0;
    // A truncated type or size, or a payload running past the RBSP, rejects the whole NAL instead
    // of returning the types read so far.
    if (!readValue(type) || !readValue(size) || rbsp.size() - i < static_cast<size_t>(size)) return {};
    types.push_back(type);
    i += static_cast<size_t>(size);
  }
  return types;
}

std::optional<std::vector<Obu>> SplitObus(std::span<const uint8_t> data) {
  std::vector<Obu> obus;
  size_t i = 0;
  // Each OBU is one header byte, an optional extension byte, an optional leb128 size, then the
  // payload. Without a size field the OBU runs to the end of the data.
  while (i < data.size()) {
    const uint8_t header = data[i++];
    if (header & 0x80) return std::nullopt;  // forbidden bit
    const bool hasExtension = header & 0x04;
    const bool hasSize = header & 0x02;
    // The extension byte is skipped, not parsed; if it lies past the end, the split fails.
    if (hasExtension && ++i > data.size()) return std::nullopt;
    size_t size = data.size() - i;
    if (hasSize) {
      size = 0;
      for (int shift = 0;; shift += 7) {  // leb128
        // The shift cap limits the size to nine 7-bit groups. For example, the bytes 0x96 0x01
        // give 0x16 | (1 << 7) = 150.
        if (i >= data.size() || shift > 56) return std::nullopt;
        const uint8_t byte = data[i++];
        size |= static_cast<size_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80)) break;
      }
      if (size > data.size() - i) return std::nullopt;
    }
    // The type is taken from header bits 3 to 6. The payload excludes the header, extension and
    // size bytes.
    obus.push_back({(header >> 3) & 0x0f, data.subspan(i, size)});
    i += size;
  }
  return obus;
}

std::vector<uint8_t> MakeAvcC(std::span<const uint8_t> sps, std::span<const uint8_t> pps) {
  // SPS bytes 1 to 3 are copied as profile, compatibility and level, so at least 4 bytes are
  // needed. The 16-bit length fields cap each parameter set at 0xffff bytes.
  if (sps.size() < 4 || pps.empty() || sps.size() > 0xffff || pps.size() > 0xffff)
    throw std::invalid_argument("MakeAvcC: bad parameter sets");
  auto put16 = [](std::vector<uint8_t>& out, size_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  };
  std::vector<uint8_t> out;
  out.push_back(1);       // configurationVersion
  out.push_back(sps[1]);  // AVCProfileIndication
  out.push_back(sps[2]);  // profile_compatibility
  out.push_back(sps[3]);  // AVCLevelIndication
  out.push_back(0xff);    // reserved bits + lengthSizeMinusOne = 3
  out.push_back(0xe1);    // reserved bits + one SPS
  put16(out, sps.size());
  out.insert(out.end(), sps.begin(), sps.end());
  out.push_back(1);  // one PPS
  put16(out, pps.size());
  out.insert(out.end(), pps.begin(), pps.end());
  return out;
}

}  // namespace capmux::testing
