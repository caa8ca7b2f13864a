// What the decoder configuration record of a sample entry says of the
// stream: profile, level and bit depth of H.264 ('avcC'), HEVC ('hvcC') and
// AV1 ('av1C'); channels and pre-skip of Opus ('dOps').
#ifndef CAPMUX_TOOLS_CAPMUX_CODEC_RECORDS_H_
#define CAPMUX_TOOLS_CAPMUX_CODEC_RECORDS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "box_description.h"

namespace capmux::tool {

// nullopt for another box type, or a record too short or of an unknown
// version to read.
std::optional<BoxDescription> DescribeCodecRecord(const std::string& type, std::span<const uint8_t> payload);

}  // namespace capmux::tool

#endif  // CAPMUX_TOOLS_CAPMUX_CODEC_RECORDS_H_
