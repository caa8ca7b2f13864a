#include "recording_files.h"

#include <filesystem>

#include "platform.h"

namespace capmux::tool {

Beside FilesBeside(const std::string& recording) {
  Beside b;
  std::error_code ec;
  b.dump = recording + ".midx";
  b.hasDump = std::filesystem::is_regular_file(FsPath(b.dump), ec);
  // As the module names it: the file name's extension (a leading '.' not
  // counting) becomes .exf, or .exf is added to a name without one; when
  // that name was taken, the whole path with .exf added.
  const std::string alternate = recording + ".exf";
  if (std::filesystem::is_regular_file(FsPath(alternate), ec)) {
    b.sideFile = alternate;
    b.hasSideFile = true;
    return b;
  }
  const size_t separator = recording.find_last_of(kPathSeparators);
  const size_t name = separator == std::string::npos ? 0 : separator + 1;
  const size_t dot = recording.rfind('.');
  b.sideFile = (dot != std::string::npos && dot > name ? recording.substr(0, dot) : recording) + ".exf";
  b.hasSideFile = std::filesystem::is_regular_file(FsPath(b.sideFile), ec);
  return b;
}

}  // namespace capmux::tool
