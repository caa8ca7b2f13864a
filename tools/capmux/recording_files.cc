#include "recording_files.h"

#include <filesystem>

namespace capmux::tool {

Beside FilesBeside(const std::string& recording) {
  Beside b;
  std::error_code ec;
  b.dump = recording + ".midx";
  b.hasDump = std::filesystem::is_regular_file(b.dump, ec);
  const size_t dot = recording.rfind('.');
  if (dot != std::string::npos) {
    b.sideFile = recording.substr(0, dot) + ".exf";
    b.hasSideFile = std::filesystem::is_regular_file(b.sideFile, ec);
  }
  return b;
}

}  // namespace capmux::tool
