#include "platform/mapped_memory.h"

#include <windows.h>

#include <cstdint>
#include <utility>

namespace capmux::platform {

void MappedMemory::Release() {
  if (data_ != nullptr) VirtualFree(data_, 0, MEM_RELEASE);
  data_ = nullptr;
  size_ = 0;
}

MappedMemory MappedMemory::Allocate(size_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX / 2 - kAlignment) return {};
  const size_t size = (bytes + kAlignment - 1) & ~(kAlignment - 1);
  // VirtualAlloc aligns only to 64 KiB, and a reservation cannot be given
  // back in part: reserve one alignment more to find an aligned address,
  // release it, and take exactly the aligned range. Another thread may
  // take that range in between, so try a few times.
  for (int attempt = 0; attempt < 8; ++attempt) {
    void* probe = VirtualAlloc(nullptr, size + kAlignment, MEM_RESERVE, PAGE_NOACCESS);
    if (probe == nullptr) return {};
    const auto start = reinterpret_cast<uintptr_t>(probe);
    const uintptr_t aligned = (start + kAlignment - 1) & ~(uintptr_t{kAlignment} - 1);
    VirtualFree(probe, 0, MEM_RELEASE);
    // Committed memory reads as zeros; a page takes physical memory only
    // when first touched.
    void* data = VirtualAlloc(reinterpret_cast<void*>(aligned), size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (data != nullptr) return MappedMemory(data, size);
  }
  return {};
}

}  // namespace capmux::platform
