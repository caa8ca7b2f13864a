// A file read at given offsets, with the tool's errors for missing and
// unreadable input.
#ifndef CAPMUX_TOOLS_CAPMUX_INPUT_FILE_H_
#define CAPMUX_TOOLS_CAPMUX_INPUT_FILE_H_

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace capmux::tool {

// Throws ToolError naming `path` unless it is a regular file this process can
// read.
void CheckReadable(const std::string& path);

class InputFile {
 public:
  // Throws ToolError like CheckReadable.
  explicit InputFile(const std::string& path);

  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }
  // Up to `count` bytes from `offset` (fewer at the end of the file).
  std::vector<uint8_t> ReadAt(uint64_t offset, uint64_t count);

 private:
  std::string path_;
  std::ifstream in_;
  uint64_t size_ = 0;
};

}  // namespace capmux::tool

#endif  // CAPMUX_TOOLS_CAPMUX_INPUT_FILE_H_
