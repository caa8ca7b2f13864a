/*
 * Turns the decoder configuration record of a sample entry into one line of text and matching JSON
 * fields, chosen by the four-character box type. Each reader checks the record's size and version
 * byte before touching its bytes, then maps profile and level codes to their names, falling back
 * to "profile N" for codes it does not name. The HEVC record is parsed by ParseHvcc; the others
 * are read in place from the payload.
 */
#include "codec_records.h"

#include <cstdio>
#include <vector>

#include "hevc_nal.h"

namespace capmux::tool {

namespace {

using Json = nlohmann::ordered_json;

constexpr uint8_t kAv1cMarkerAndVersion = 0x81;
constexpr int kAv1LevelUnconstrained = 31;
constexpr size_t kDopsMinSize = 11;

// Big-endian read with no bounds check; each caller has checked the payload size first.
unsigned Be(std::span<const uint8_t> b, size_t at, int bytes) {
  unsigned v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | b[at + i];
  return v;
}

std::string ChromaName(int format) {
  static const char* const kNames[] = {"4:0:0", "4:2:0", "4:2:2", "4:4:4"};
  // Formats outside 0 to 3 keep their number, e.g. "chroma format 5".
  return format >= 0 && format < 4 ? kNames[format] : "chroma format " + std::to_string(format);
}

std::string Numbered(const char* what, int value) { return std::string(what) + " " + std::to_string(value); }

std::string H264Profile(int idc) {
  switch (idc) {
    case 66: return "Baseline";
    case 77: return "Main";
    case 88: return "Extended";
    case 100: return "High";
    case 110: return "High 10";
    case 122: return "High 4:2:2";
    case 244: return "High 4:4:4 Predictive";
    default: return Numbered("profile", idc);
  }
}

std::string HevcProfile(int idc) {
  switch (idc) {
    case 1: return "Main";
    case 2: return "Main 10";
    case 3: return "Main Still Picture";
    case 4: return "Range Extensions";
    case 5: return "High Throughput";
    case 9: return "Screen Content Coding";
    default: return Numbered("profile", idc);
  }
}

std::string Av1Profile(int profile) {
  static const char* const kNames[] = {"Main", "High", "Professional"};
  // Only 0 to 2 are named; seq_profile is three bits, so 3 to 7 read as "profile N".
  return profile < 3 ? kNames[profile] : Numbered("profile", profile);
}

// "3.1"; HEVC's whole levels without ".0", as they are named.
std::string HevcLevel(int idc) {
  // HEVC's level_idc is 30 times the level: 93 gives major 3 and minor (93 % 30) / 3 = 1, so
  // "3.1", while 120 gives "4".
  const int major = idc / 30, minor = (idc % 30) / 3;
  return std::to_string(major) + (minor != 0 ? "." + std::to_string(minor) : "");
}

std::string Av1Level(int index) {
  if (index == kAv1LevelUnconstrained) return "unconstrained";
  // The index packs a major above 2 and a two-bit minor: index 8 gives "4.0", index 13 gives 2 + 3
  // and 1, so "5.1".
  return std::to_string(2 + (index >> 2)) + "." + std::to_string(index & 3);
}

// The line both video records end in: ", 10-bit 4:2:0".
std::string DepthAndChroma(int bitDepth, const std::string& chroma) {
  return ", " + std::to_string(bitDepth) + "-bit " + chroma;
}

std::optional<BoxDescription> DescribeAvcC(std::span<const uint8_t> p) {
  // Version, profile, compatibility flags, level.
  if (p.size() < 4 || p[0] != 1) return std::nullopt;
  const std::string profile = H264Profile(p[1]);
  // level_idc is ten times the level: 31 gives "3.1", 40 gives "4.0".
  const std::string level = std::to_string(p[3] / 10) + "." + std::to_string(p[3] % 10);
  return BoxDescription{"H.264 " + profile + ", level " + level,
                        Json{{"codec", "H.264"}, {"profile", profile}, {"profile_idc", p[1]}, {"level", level}}};
}

std::optional<BoxDescription> DescribeHvcC(std::span<const uint8_t> p) {
  const std::optional<HvccRecord> r = ParseHvcc(p);
  if (!r) return std::nullopt;
  const std::string profile = HevcProfile(r->profileIdc), level = HevcLevel(r->levelIdc);
  const std::string tier = r->tier ? "High" : "Main", chroma = ChromaName(r->chromaFormat);
  Json j{{"codec", "HEVC"}, {"profile", profile}, {"profile_idc", r->profileIdc}, {"tier", tier},
         {"level", level},  {"bit_depth", r->bitDepthLuma}};
  // The chroma depth appears only when it differs from the luma depth.
  if (r->bitDepthChroma != r->bitDepthLuma) j["bit_depth_chroma"] = r->bitDepthChroma;
  // Set after the optional key so that, in this ordered JSON, "chroma" always comes last.
  j["chroma"] = chroma;
  return BoxDescription{"HEVC " + profile + ", level " + level + ", " + tier + " tier" +
                            DepthAndChroma(r->bitDepthLuma, chroma),
                        std::move(j)};
}

std::optional<BoxDescription> DescribeAv1C(std::span<const uint8_t> p) {
  // Marker and version; seq_profile and seq_level_idx_0; seq_tier_0,
  // high_bitdepth, twelve_bit, mono_chrome, the chroma subsampling and
  // sample position; then the initial presentation delay.
  if (p.size() < 4 || p[0] != kAv1cMarkerAndVersion) return std::nullopt;
  // seq_profile is the top three bits of the byte, seq_level_idx_0 the low five.
  const int profileIdc = p[1] >> 5, levelIndex = p[1] & 0x1f;
  const bool highTier = (p[2] & 0x80) != 0, highBitDepth = (p[2] & 0x40) != 0, twelveBit = (p[2] & 0x20) != 0;
  const bool mono = (p[2] & 0x10) != 0, subX = (p[2] & 0x08) != 0, subY = (p[2] & 0x04) != 0;
  // twelve_bit counts only together with high_bitdepth, giving 8, 10 or 12 bits.
  const int bitDepth = highBitDepth ? (twelveBit ? 12 : 10) : 8;
  // Subsampling in both directions is 4:2:0, horizontal only is 4:2:2.
  const std::string chroma = mono ? "4:0:0" : subX && subY ? "4:2:0" : subX ? "4:2:2" : "4:4:4";
  const std::string profile = Av1Profile(profileIdc), level = Av1Level(levelIndex);
  const std::string tier = highTier ? "High" : "Main";
  return BoxDescription{"AV1 " + profile + ", level " + level + ", " + tier + " tier" + DepthAndChroma(bitDepth, chroma),
                        Json{{"codec", "AV1"},
                             {"profile", profile},
                             {"tier", tier},
                             {"level", level},
                             {"bit_depth", bitDepth},
                             {"chroma", chroma}}};
}

std::optional<BoxDescription> DescribeDops(std::span<const uint8_t> p) {
  // Version, channel count, pre-skip, input rate, output gain (signed 8.8
  // dB), channel mapping family; big-endian, unlike the OpusHead.
  if (p.size() < kDopsMinSize || p[0] != 0) return std::nullopt;
  // After the size check all eleven fixed bytes are present: version, channels, pre-skip (2),
  // input rate (4), gain (2) and mapping family.
  const int channels = p[1];
  const unsigned preSkip = Be(p, 2, 2), inputRate = Be(p, 4, 4);
  // The gain is a signed 8.8 value: 0xFF00 is -256, so -1 dB, and 0x0180 is 1.5 dB.
  const double gainDb = static_cast<int16_t>(Be(p, 8, 2)) / 256.0;
  const int family = p[10];
  // Text longer than the buffer would be cut short by snprintf.
  char text[160];
  std::snprintf(text, sizeof(text), "Opus %d channel%s, pre-skip %u, input %u Hz, gain %g dB, mapping family %d",
                channels, channels == 1 ? "" : "s", preSkip, inputRate, gainDb, family);
  return BoxDescription{text, Json{{"codec", "Opus"},
                                   {"channels", channels},
                                   {"pre_skip", preSkip},
                                   {"input_sample_rate", inputRate},
                                   {"output_gain_db", gainDb},
                                   {"mapping_family", family}}};
}

}  // namespace

std::optional<BoxDescription> DescribeCodecRecord(const std::string& type, std::span<const uint8_t> payload) {
  // Types are compared exactly, so case matters; any other type gives nullopt.
  if (type == "avcC") return DescribeAvcC(payload);
  if (type == "hvcC") return DescribeHvcC(payload);
  if (type == "av1C") return DescribeAv1C(payload);
  if (type == "dOps") return DescribeDops(payload);
  return std::nullopt;
}

}  // namespace capmux::tool
