// MappedMemory: a large, zero-filled block of anonymous memory straight from
// the system, aligned to 2 MiB and advised for huge pages where the system
// offers them. Only the pages touched are committed, so a generous upper
// bound costs address space, not memory. A fresh 4 KiB page costs a fault
// each (several µs in a virtual machine); a huge page covers 512 of them.
//
// Threads: none; an owning handle like a unique_ptr.
#ifndef CAPMUX_PLATFORM_MAPPED_MEMORY_H_
#define CAPMUX_PLATFORM_MAPPED_MEMORY_H_

#include <cstddef>

namespace capmux::platform {

class MappedMemory {
 public:
  static constexpr size_t kAlignment = size_t{2} << 20;

  MappedMemory() = default;
  MappedMemory(const MappedMemory&) = delete;
  MappedMemory& operator=(const MappedMemory&) = delete;
  MappedMemory(MappedMemory&& other) noexcept;
  MappedMemory& operator=(MappedMemory&& other) noexcept;
  ~MappedMemory();

  // At least `bytes`, rounded up to kAlignment; an empty handle when the
  // system refuses or `bytes` is 0.
  static MappedMemory Allocate(size_t bytes);

  void* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return data_ == nullptr; }

 private:
  MappedMemory(void* data, size_t size) : data_(data), size_(size) {}
  void Release();

  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace capmux::platform

#endif  // CAPMUX_PLATFORM_MAPPED_MEMORY_H_
