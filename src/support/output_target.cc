/*
 * Stores a host's path within the muxer's limit, refusing and emptying it when the path is too
 * long.
 */
#include "support/output_target.h"

#include <cwchar>

namespace capmux {

HRESULT OutputTarget::SetPath(const wchar_t* path) {
  // The scan stops at one past the limit, so a longer path is detected without reading beyond it.
  const size_t length = path == nullptr ? 0 : wcsnlen(path, maxPathLength_ + 1);
  if (length > maxPathLength_) {
    path_.clear();
    return E_FAIL;
  }
  path_.assign(path == nullptr ? L"" : path, length);
  return S_OK;
}

}  // namespace capmux
