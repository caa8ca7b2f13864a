// The output a host names for a muxer: its type and its path. Every holder
// of a path (the manager, both muxers) keeps it in 1,024 wide characters with
// the terminator; a muxer that derives longer names from it (the dump's
// ".midx") takes shorter paths, so each gives its own limit.
#ifndef CAPMUX_SUPPORT_OUTPUT_TARGET_H_
#define CAPMUX_SUPPORT_OUTPUT_TARGET_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "capture/capmux.h"

namespace capmux {

inline constexpr size_t kPathCapacity = 1024;  // wide characters, with the terminator

class OutputTarget {
 public:
  explicit constexpr OutputTarget(size_t maxPathLength) : maxPathLength_(maxPathLength) {}

  void SetType(uint32_t type) { type_ = type; }
  uint32_t type() const { return type_; }
  HRESULT GetType(uint32_t* out) const {
    if (out == nullptr) return E_POINTER;
    *out = type_;
    return S_OK;
  }

  // A path longer than the limit is refused with E_FAIL and leaves the path
  // empty, so that Open fails rather than writing somewhere else. Null is
  // the empty path.
  HRESULT SetPath(const wchar_t* path);
  const std::wstring& path() const { return path_; }
  size_t maxPathLength() const { return maxPathLength_; }

 private:
  const size_t maxPathLength_;
  uint32_t type_ = 0;
  std::wstring path_;
};

}  // namespace capmux

#endif  // CAPMUX_SUPPORT_OUTPUT_TARGET_H_
