// What the colour boxes of a video sample entry say: 'colr' (primaries,
// transfer, matrix and range, or an ICC profile), and for HDR 'mdcv' (the
// mastering display's primaries, white point and luminance range) and
// 'clli' (the content's brightest pixel and frame average).
#ifndef CAPMUX_TOOLS_CAPMUX_COLOUR_BOXES_H_
#define CAPMUX_TOOLS_CAPMUX_COLOUR_BOXES_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "box_description.h"

namespace capmux::tool {

// nullopt for another box type, or a box too short to read.
std::optional<BoxDescription> DescribeColourBox(const std::string& type, std::span<const uint8_t> payload);

}  // namespace capmux::tool

#endif  // CAPMUX_TOOLS_CAPMUX_COLOUR_BOXES_H_
