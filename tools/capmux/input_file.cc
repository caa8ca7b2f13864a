/*
 * Opens an input file after checking that it exists, is not a directory and opens for reading,
 * each failure becoming a ToolError with the system's error text. The constructor records the size
 * by seeking to the end. Each ReadAt then seeks and reads on that one stream, with the count
 * clipped to the bytes left.
 */
#include "input_file.h"

#include <algorithm>
#include <cstring>

#include "platform.h"
#include "tool_error.h"

namespace capmux::tool {

void CheckReadable(const std::string& path) {
  bool directory = false;
  if (const int error = StatPath(path, directory)) throw ToolError("cannot open " + path + ": " + std::strerror(error));
  if (directory) throw ToolError(path + " is a directory, not a file");
  if (const int error = TryOpen(path, Access::kRead))
    throw ToolError("cannot open " + path + ": " + std::strerror(error));
}

InputFile::InputFile(const std::string& path) : path_(path) {
  CheckReadable(path);
  in_.open(FsPath(path), std::ios::binary);
  if (!in_) throw ToolError("cannot open " + path);
  in_.seekg(0, std::ios::end);
  const std::streamoff end = in_.tellg();
  if (end < 0) throw ToolError("cannot read " + path);
  size_ = static_cast<uint64_t>(end);
}

std::vector<uint8_t> InputFile::ReadAt(uint64_t offset, uint64_t count) {
  // An offset at or past the end gives an empty vector, not an error.
  if (offset >= size_) return {};
  std::vector<uint8_t> out(static_cast<size_t>(std::min(count, size_ - offset)));
  // Clears the end-of-file and fail flags left by an earlier read, which would otherwise make the
  // seek and read fail.
  in_.clear();
  in_.seekg(static_cast<std::streamoff>(offset));
  in_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  // The count was already clipped to the size, so a short read here is treated as a read error.
  if (in_.gcount() != static_cast<std::streamsize>(out.size())) throw ToolError("cannot read " + path_);
  return out;
}

}  // namespace capmux::tool
