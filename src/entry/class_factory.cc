/*
 * Backs the module's class object. FindFactoryTemplate maps a CLSID to its entry in a one-entry
 * table, and a CFactory made around that entry creates instances through the entry's create
 * function. The factory counts its own references atomically and deletes itself at zero, while
 * LockServer only moves a module-wide counter.
 */
#include "entry/class_factory.h"

#include <iterator>
#include <new>

#include "entry/muxer_mgr.h"

namespace capmux {
namespace {

std::atomic<int32_t> serverLockCount{0};

const CFactoryTemplate kTemplates[] = {
    {L"Create CDesktopCaptureMgr", &CLSID_CaptureMuxerMgr, &CLocalFileMuxerMgr::Create},
};

}  // namespace

const CFactoryTemplate* FindFactoryTemplate(const GUID& clsid) {
  for (const CFactoryTemplate& entry : kTemplates) {
    if (*entry.clsid == clsid) return &entry;
  }
  return nullptr;
}

int32_t ServerLockCount() { return serverLockCount.load(); }

HRESULT CFactory::QueryInterface(const GUID& riid, void** ppv) noexcept {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IClassFactory) {
    AddRef();
    *ppv = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CFactory::AddRef() noexcept { return refCount_.fetch_add(1) + 1; }

ULONG CFactory::Release() noexcept {
  // fetch_sub returns the count before the decrement, so 1 is subtracted to get the new count.
  const uint32_t count = refCount_.fetch_sub(1) - 1;
  if (count == 0) delete this;
  return count;
}

HRESULT CFactory::CreateInstance(IUnknown* outer, const GUID& riid, void** ppv) noexcept {
  if (ppv == nullptr) return E_POINTER;
  // With an outer unknown, only IUnknown may be asked for, as COM aggregation requires.
  if (outer != nullptr && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  HRESULT created = S_OK;
  // The create function overwrites created; a failure leaves the returned object unused.
  scombase::INonDelegatingUnknown* object = entry_->create(outer, &created);
  if (FAILED(created)) {
    *ppv = nullptr;
    return created;
  }
  // On success the query adds its own reference, so once the creation reference is dropped the
  // caller holds the only one.
  const HRESULT queried = object->NonDelegatingQueryInterface(riid, ppv);
  // Drops the creation reference; destroys the object when the query failed.
  object->NonDelegatingRelease();
  return queried;
}

HRESULT CFactory::LockServer(BOOL lock) noexcept {
  if (lock) {
    serverLockCount.fetch_add(1);
  } else {
    serverLockCount.fetch_sub(1);
  }
  return S_OK;
}

}  // namespace capmux
