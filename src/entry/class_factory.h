// The class template table and CFactory, which DllGetClassObject hands out.
#ifndef CAPMUX_ENTRY_CLASS_FACTORY_H_
#define CAPMUX_ENTRY_CLASS_FACTORY_H_

#include <atomic>
#include <cstdint>

#include "capture/capmux.h"
#include "support/scom_unknown.h"

namespace capmux {

struct CFactoryTemplate {
  const wchar_t* name;  // documentation only
  const GUID* clsid;
  // Makes the object with one reference, or reports why it could not.
  scombase::INonDelegatingUnknown* (*create)(IUnknown* outer, HRESULT* result);
};

// The module's creatable classes; the table ends with its last entry.
const CFactoryTemplate* FindFactoryTemplate(const GUID& clsid);

// Module-wide count changed by IClassFactory::LockServer. Nothing reads it:
// the module is never unloaded on request.
int32_t ServerLockCount();

class CFactory final : public IClassFactory {
 public:
  explicit CFactory(const CFactoryTemplate* entry) : entry_(entry) {}
  CFactory(const CFactory&) = delete;
  CFactory& operator=(const CFactory&) = delete;

  HRESULT QueryInterface(const GUID& riid, void** ppv) noexcept override;
  ULONG AddRef() noexcept override;
  ULONG Release() noexcept override;
  HRESULT CreateInstance(IUnknown* outer, const GUID& riid, void** ppv) noexcept override;
  HRESULT LockServer(BOOL lock) noexcept override;

 private:
  ~CFactory() = default;

  std::atomic<uint32_t> refCount_{1};
  const CFactoryTemplate* const entry_;
};

}  // namespace capmux

#endif  // CAPMUX_ENTRY_CLASS_FACTORY_H_
