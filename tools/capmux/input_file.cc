#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tool_error.h"

namespace capmux::tool {

void CheckReadable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw ToolError("cannot open " + path + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw ToolError(path + " is a directory, not a file");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ToolError("cannot open " + path + ": " + std::strerror(errno));
  ::close(fd);
}

InputFile::InputFile(const std::string& path) : path_(path) {
  CheckReadable(path);
  in_.open(path, std::ios::binary);
  if (!in_) throw ToolError("cannot open " + path);
  in_.seekg(0, std::ios::end);
  const std::streamoff end = in_.tellg();
  if (end < 0) throw ToolError("cannot read " + path);
  size_ = static_cast<uint64_t>(end);
}

std::vector<uint8_t> InputFile::ReadAt(uint64_t offset, uint64_t count) {
  if (offset >= size_) return {};
  std::vector<uint8_t> out(static_cast<size_t>(std::min(count, size_ - offset)));
  in_.clear();
  in_.seekg(static_cast<std::streamoff>(offset));
  in_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  if (in_.gcount() != static_cast<std::streamsize>(out.size())) throw ToolError("cannot read " + path_);
  return out;
}

}  // namespace capmux::tool
