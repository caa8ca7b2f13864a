// The owning handle of a mapped block; mapping and unmapping are the
// system's (posix/, win32/).
#include "platform/mapped_memory.h"

#include <utility>

namespace capmux::platform {

MappedMemory::MappedMemory(MappedMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedMemory& MappedMemory::operator=(MappedMemory&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedMemory::~MappedMemory() { Release(); }

}  // namespace capmux::platform
