/*
 * Describes the colour boxes of a video sample entry as text and JSON. 'colr' codes are shown with
 * FFmpeg's names for primaries, transfer and matrix; 'mdcv' values are scaled to chromaticity and
 * cd/m² and its primaries put in red, green, blue order by where they lie; 'clli' gives its two
 * limits as stored. A box shorter than its fixed layout gives nullopt.
 */
#include "colour_boxes.h"

#include <algorithm>
#include <array>
#include <cstdio>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace capmux::tool {

namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kNclxSize = 11;  // colour type, three 16-bit codes, range byte
constexpr size_t kNclcSize = 10;  // QuickTime's: no range byte
// Three primaries and a white point, each a pair of 16-bit values, then two 32-bit luminances: 16
// + 8 = 24 bytes.
constexpr size_t kMdcvSize = 24;
// A 16-bit MaxCLL followed by a 16-bit MaxFALL.
constexpr size_t kClliSize = 4;
// mdcv counts chromaticity in steps of 0.00002 and luminance in 0.0001 cd/m².
constexpr double kChromaticityUnits = 50000.0;
// Example: a stored x of 32000 is 0.64, and a maximum luminance of 10000000 is 1000 cd/m².
constexpr double kLuminanceUnits = 10000.0;

// No bounds check; each caller has checked the payload size first.
unsigned Be(std::span<const uint8_t> b, size_t at, int bytes) {
  unsigned v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | b[at + i];
  return v;
}

// FFmpeg's name for a code point, with the number: "bt2020 (9)".
std::string CodeName(const char* name, unsigned code) {
  // FFmpeg gives a null name for a code it does not know; that shows as "unknown".
  return std::string(name != nullptr ? name : "unknown") + " (" + std::to_string(code) + ")";
}

std::optional<BoxDescription> DescribeColr(std::span<const uint8_t> p) {
  if (p.size() < 4) return std::nullopt;
  const std::string colourType(p.begin(), p.begin() + 4);
  // An ICC profile is not parsed; only its length after the four-byte colour type is given.
  if (colourType == "prof" || colourType == "rICC") {
    return BoxDescription{colourType + ", ICC profile of " + std::to_string(p.size() - 4) + " bytes",
                          Json{{"type", colourType}, {"icc_profile_bytes", p.size() - 4}}};
  }
  const bool nclx = colourType == "nclx";
  // An 'nclc' box needs 10 bytes and an 'nclx' box 11; any other colour type gives nullopt.
  if (!(nclx && p.size() >= kNclxSize) && !(colourType == "nclc" && p.size() >= kNclcSize)) return std::nullopt;
  const unsigned primaries = Be(p, 4, 2), transfer = Be(p, 6, 2), matrix = Be(p, 8, 2);
  const char* primariesName = av_color_primaries_name(static_cast<AVColorPrimaries>(primaries));
  const char* transferName = av_color_transfer_name(static_cast<AVColorTransferCharacteristic>(transfer));
  const char* matrixName = av_color_space_name(static_cast<AVColorSpace>(matrix));
  std::string text = colourType + ", primaries " + CodeName(primariesName, primaries) + ", transfer " +
                     CodeName(transferName, transfer) + ", matrix " + CodeName(matrixName, matrix);
  Json j{{"type", colourType},
         {"primaries", primaries},
         {"primaries_name", primariesName != nullptr ? primariesName : "unknown"},
         {"transfer", transfer},
         {"transfer_name", transferName != nullptr ? transferName : "unknown"},
         {"matrix", matrix},
         {"matrix_name", matrixName != nullptr ? matrixName : "unknown"}};
  if (nclx) {
    // Only 'nclx' carries the range byte; its top bit marks full range.
    const bool full = (p[10] & 0x80) != 0;
    text += full ? ", full range" : ", limited range";
    j["full_range"] = full;
  }
  return BoxDescription{text, std::move(j)};
}

struct Chromaticity {
  double x = 0, y = 0;
};

std::string Text(const Chromaticity& c) {
  char s[32];
  std::snprintf(s, sizeof(s), "%.4f %.4f", c.x, c.y);
  return s;
}

std::optional<BoxDescription> DescribeMdcv(std::span<const uint8_t> p) {
  if (p.size() < kMdcvSize) return std::nullopt;
  std::array<Chromaticity, 3> primaries;
  // Each primary takes four bytes, x then y, so primary c starts at byte 4 × c.
  for (size_t c = 0; c < 3; ++c)
    primaries[c] = {Be(p, 4 * c, 2) / kChromaticityUnits, Be(p, 4 * c + 2, 2) / kChromaticityUnits};
  const Chromaticity white{Be(p, 12, 2) / kChromaticityUnits, Be(p, 14, 2) / kChromaticityUnits};
  const double maxLuminance = Be(p, 16, 4) / kLuminanceUnits, minLuminance = Be(p, 20, 4) / kLuminanceUnits;
  // Writers should store green, blue, red; each is told by where it lies
  // instead: red furthest right, green highest of the other two.
  std::sort(primaries.begin(), primaries.end(), [](const auto& a, const auto& b) { return a.x > b.x; });
  // After the sort by falling x, red is first; of the other two the one with higher y is green.
  // BT.709 stored G, B, R as (0.30, 0.60), (0.15, 0.06), (0.64, 0.33) sorts to R, G, B and needs
  // no swap.
  if (primaries[2].y > primaries[1].y) std::swap(primaries[1], primaries[2]);
  const Chromaticity &red = primaries[0], &green = primaries[1], &blue = primaries[2];
  char luminance[96];
  // %g drops trailing zeros, so 0.005 and 1000 print as written.
  std::snprintf(luminance, sizeof(luminance), "luminance %g to %g cd/m²", minLuminance, maxLuminance);
  return BoxDescription{"primaries R " + Text(red) + ", G " + Text(green) + ", B " + Text(blue) + ", white point " +
                            Text(white) + ", " + luminance,
                        Json{{"red", {red.x, red.y}},
                             {"green", {green.x, green.y}},
                             {"blue", {blue.x, blue.y}},
                             {"white_point", {white.x, white.y}},
                             {"min_luminance", minLuminance},
                             {"max_luminance", maxLuminance}}};
}

std::optional<BoxDescription> DescribeClli(std::span<const uint8_t> p) {
  if (p.size() < kClliSize) return std::nullopt;
  // Both limits are whole cd/m², reported unscaled.
  const unsigned maxCll = Be(p, 0, 2), maxFall = Be(p, 2, 2);
  return BoxDescription{"MaxCLL " + std::to_string(maxCll) + " cd/m², MaxFALL " + std::to_string(maxFall) + " cd/m²",
                        Json{{"max_cll", maxCll}, {"max_fall", maxFall}}};
}

}  // namespace

std::optional<BoxDescription> DescribeColourBox(const std::string& type, std::span<const uint8_t> payload) {
  // Types are compared exactly; every other box gives nullopt.
  if (type == "colr") return DescribeColr(payload);
  if (type == "mdcv") return DescribeMdcv(payload);
  if (type == "clli") return DescribeClli(payload);
  return std::nullopt;
}

}  // namespace capmux::tool
