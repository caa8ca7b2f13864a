// What the tool says of one box inside a sample entry: a line of text and
// the same as JSON fields.
#ifndef CAPMUX_TOOLS_CAPMUX_BOX_DESCRIPTION_H_
#define CAPMUX_TOOLS_CAPMUX_BOX_DESCRIPTION_H_

#include <nlohmann/json.hpp>
#include <string>

namespace capmux::tool {

struct BoxDescription {
  std::string text;
  nlohmann::ordered_json json;
};

}  // namespace capmux::tool

#endif  // CAPMUX_TOOLS_CAPMUX_BOX_DESCRIPTION_H_
