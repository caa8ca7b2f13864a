#include "platform/mapped_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <utility>

namespace capmux::platform {

void MappedMemory::Release() {
  if (data_ != nullptr) munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

MappedMemory MappedMemory::Allocate(size_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX / 2 - kAlignment) return {};
  const size_t size = (bytes + kAlignment - 1) & ~(kAlignment - 1);
  // Over-map by one alignment, then give back the unaligned head and the
  // tail: mmap itself only promises page alignment, and a huge page needs a
  // whole aligned 2 MiB range.
  const size_t mapped = size + kAlignment;
  void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return {};
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kAlignment - 1) & ~(uintptr_t{kAlignment} - 1);
  const size_t head = aligned - start;
  if (head > 0) munmap(raw, head);
  if (kAlignment - head > 0) munmap(reinterpret_cast<void*>(aligned + size), kAlignment - head);
  void* data = reinterpret_cast<void*>(aligned);
  // Advice only: without huge pages the memory works the same, page by page.
  madvise(data, size, MADV_HUGEPAGE);
  return MappedMemory(data, size);
}

}  // namespace capmux::platform
