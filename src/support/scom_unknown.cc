/*
 * Implements CUnknown's non-delegating methods: interface lookup that answers only IID_IUnknown,
 * and an atomic reference count whose last release deletes the object.
 */
#include "support/scom_unknown.h"

#include <algorithm>

namespace scombase {

HRESULT CUnknown::NonDelegatingQueryInterface(const GUID& riid, void** ppv) noexcept {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IUnknown) return GetInterface(IdentityUnknown(), ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CUnknown::NonDelegatingAddRef() noexcept {
  const auto count = static_cast<ULONG>(refCount_.fetch_add(1, std::memory_order_relaxed) + 1);
  return std::max<ULONG>(count, 1);
}

ULONG CUnknown::NonDelegatingRelease() noexcept {
  const int32_t count = refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // acq_rel makes every earlier user's writes visible to the thread that deletes.
  if (count == 0) {
    delete this;
    return 0;
  }
  return std::max<ULONG>(static_cast<ULONG>(count), 1);
}

}  // namespace scombase
