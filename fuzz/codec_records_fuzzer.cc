// libFuzzer target: the decoder configuration records of HEVC ('hvcC'), AV1
// ('av1C') and Opus ('dOps'), built from arbitrary host configurations and
// key frames and parsed from arbitrary bytes. Nothing may crash; what Build
// returns, Parse accepts, and Build makes again from the record itself (as
// a host's configuration, and for HEVC from its units in a key frame); the
// sample entry's boxes begin with the record's box and tile what they write.
//
// Input: a byte that picks the codec, then for HEVC and AV1 two bytes (the
// host configuration's length, little-endian), the configuration and the
// key frame; for Opus a byte of channels and the configuration.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/mem.h>
}

#include "codecs/av1_config.h"
#include "codecs/hevc_config.h"
#include "codecs/opus_config.h"
#include "mp4/box_writer.h"
#include "mp4/codec_entry_boxes.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Span = std::span<const uint8_t>;

uint32_t Be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// The bytes write puts through a BoxWriter.
template <typename Write>
Bytes Written(Write&& write) {
  AVIOContext* io = nullptr;
  if (avio_open_dyn_buf(&io) < 0) std::abort();
  {
    capmux::BoxWriter out(io);
    write(out);
  }
  uint8_t* buffer = nullptr;
  const int size = avio_close_dyn_buf(io, &buffer);
  Bytes bytes(buffer, buffer + size);
  av_free(buffer);
  return bytes;
}

// The sample entry's boxes: the record's box first, holding the record;
// every box's size within what was written, the last ending with it.
void CheckEntryBoxes(const Bytes& boxes, const char (&type)[5], Span record) {
  if (boxes.size() < 8 + record.size() || Be32(boxes.data()) != 8 + record.size() ||
      std::memcmp(boxes.data() + 4, type, 4) != 0 ||
      (!record.empty() && std::memcmp(boxes.data() + 8, record.data(), record.size()) != 0)) {
    std::abort();
  }
  size_t at = 0;
  while (at < boxes.size()) {
    if (boxes.size() - at < 8) std::abort();
    const uint32_t size = Be32(boxes.data() + at);
    if (size < 8 || size > boxes.size() - at) std::abort();
    at += size;
  }
}

// The units of a record's arrays, each behind a 4-byte length, as a stored
// key frame holds them.
Bytes HvccUnitsAsKeyFrame(const Bytes& hvcc) {
  Bytes frame;
  size_t at = 23;
  for (uint8_t array = 0; array < hvcc.at(22); ++array) {
    const size_t count = size_t{hvcc.at(at + 1)} << 8 | hvcc.at(at + 2);
    at += 3;
    for (size_t i = 0; i < count; ++i) {
      const size_t length = size_t{hvcc.at(at)} << 8 | hvcc.at(at + 1);
      const auto l = static_cast<uint32_t>(length);
      frame.insert(frame.end(), {static_cast<uint8_t>(l >> 24), static_cast<uint8_t>(l >> 16),
                                 static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(l)});
      frame.insert(frame.end(), hvcc.begin() + static_cast<ptrdiff_t>(at + 2),
                   hvcc.begin() + static_cast<ptrdiff_t>(at + 2 + length));
      at += 2 + length;
    }
  }
  if (at != hvcc.size()) std::abort();
  return frame;
}

void CheckHevc(Span host, Span keyFrame) {
  const Bytes record = capmux::BuildHevcConfig(host, keyFrame);
  capmux::ParseHevcConfig(host);
  CheckEntryBoxes(Written([&](capmux::BoxWriter& out) { capmux::WriteHevcSampleEntryBoxes(out, host); }), "hvcC",
                  host);
  if (record.empty()) return;
  if (!capmux::ParseHevcConfig(record)) std::abort();
  if (capmux::BuildHevcConfig(record, {}) != record) std::abort();
  if (capmux::BuildHevcConfig({}, HvccUnitsAsKeyFrame(record)) != record) std::abort();
  CheckEntryBoxes(Written([&](capmux::BoxWriter& out) { capmux::WriteHevcSampleEntryBoxes(out, record); }), "hvcC",
                  record);
}

void CheckAv1(Span host, Span keyFrame) {
  const Bytes record = capmux::BuildAv1Config(host, keyFrame);
  // A record Parse accepts is one Build makes again, byte for byte.
  if (capmux::ParseAv1Config(host) && capmux::BuildAv1Config(host, {}) != Bytes(host.begin(), host.end())) {
    std::abort();
  }
  CheckEntryBoxes(Written([&](capmux::BoxWriter& out) { capmux::WriteAv1SampleEntryBoxes(out, host); }), "av1C",
                  host);
  if (record.empty()) return;
  if (!capmux::ParseAv1Config(record)) std::abort();
  if (capmux::BuildAv1Config(record, {}) != record) std::abort();
  CheckEntryBoxes(Written([&](capmux::BoxWriter& out) { capmux::WriteAv1SampleEntryBoxes(out, record); }), "av1C",
                  record);
}

void CheckOpus(Span host, uint8_t channels) {
  const Bytes record = capmux::BuildOpusConfig(host, channels);
  // A dOps payload Parse accepts is kept as it is.
  if (capmux::ParseOpusConfig(host) && record != Bytes(host.begin(), host.end())) std::abort();
  if (host.empty() && record.empty() != (channels == 0 || channels > 8)) std::abort();  // libopus's layouts up to 8
  if (record.empty()) return;
  const auto info = capmux::ParseOpusConfig(record);
  if (!info || info->channels != record[1] || (host.empty() && info->channels != channels)) std::abort();
  if (capmux::BuildOpusConfig(record, channels) != record) std::abort();
  CheckEntryBoxes(Written([&](capmux::BoxWriter& out) { capmux::WriteOpusSpecificBox(out, record); }), "dOps",
                  record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t codec = data[0] % 3;
  if (codec == 2) {
    CheckOpus(Span(data + 2, size - 2), data[1]);
    return 0;
  }
  if (size < 3) return 0;
  const Span rest(data + 3, size - 3);
  const size_t hostSize = std::min<size_t>(size_t{data[1]} | size_t{data[2]} << 8, rest.size());
  const Span host = rest.first(hostSize), keyFrame = rest.subspan(hostSize);
  if (codec == 0) {
    CheckHevc(host, keyFrame);
  } else {
    CheckAv1(host, keyFrame);
  }
  return 0;
}
