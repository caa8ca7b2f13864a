#include "recording_files.h"

#include <filesystem>

namespace capmux::tool {

Beside FilesBeside(const std::string& recording) {
  Beside b;
  std::error_code ec;
  b.dump = recording + ".midx";
  b.hasDump = std::filesystem::is_regular_file(b.dump, ec);
  // As the module names it: the file name's extension (a leading '.' not
  // counting) becomes .exf, or .exf is added to a name without one; when
  // that name was taken, the whole path with .exf added.
  const std::string alternate = recording + ".exf";
  if (std::filesystem::is_regular_file(alternate, ec)) {
    b.sideFile = alternate;
    b.hasSideFile = true;
    return b;
  }
  const size_t name = recording.rfind('/') == std::string::npos ? 0 : recording.rfind('/') + 1;
  const size_t dot = recording.rfind('.');
  b.sideFile = (dot != std::string::npos && dot > name ? recording.substr(0, dot) : recording) + ".exf";
  b.hasSideFile = std::filesystem::is_regular_file(b.sideFile, ec);
  return b;
}

}  // namespace capmux::tool
