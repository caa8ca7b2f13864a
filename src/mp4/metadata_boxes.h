// The user data at the end of the movie box: the recording's metadata in the
// QuickTime layout. With host metadata, every pair is a keyed 'mdta' item;
// without it, one encoder-tool item names the recorder.
//
//   udta > meta > hdlr ('mdta'), keys, ilst > (1, 2, ...) > data
//   udta > meta > hdlr ('mdir'), ilst > ©too > data
#ifndef CAPMUX_MP4_METADATA_BOXES_H_
#define CAPMUX_MP4_METADATA_BOXES_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mp4/box_writer.h"

namespace capmux {

// A key and a value as the host gave them; either may be missing (written as
// an empty string).
using MetaDataPair = std::pair<std::optional<std::string>, std::optional<std::string>>;

constexpr char kToolName[] = "Quorvantile Capture";

// metaData may be null (no pairs).
void WriteUdtaBox(BoxWriter& out, const std::vector<MetaDataPair>* metaData);

}  // namespace capmux

#endif  // CAPMUX_MP4_METADATA_BOXES_H_
