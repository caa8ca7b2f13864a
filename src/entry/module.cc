// The module's COM entry point.
#include <new>

#include "capture/capmux.h"
#include "entry/class_factory.h"

extern "C" CAPMUX_EXPORT int32_t DllGetClassObject(const GUID* rclsid, const GUID* riid,
                                                   void** ppv) noexcept {
  if (riid == nullptr || (*riid != IID_IUnknown && *riid != IID_IClassFactory)) {
    return E_NOINTERFACE;
  }
  const capmux::CFactoryTemplate* entry =
      rclsid == nullptr ? nullptr : capmux::FindFactoryTemplate(*rclsid);
  if (entry == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
  if (ppv == nullptr) return E_POINTER;
  auto* factory = new (std::nothrow) capmux::CFactory(entry);
  if (factory == nullptr) {
    *ppv = nullptr;
    return E_OUTOFMEMORY;
  }
  *ppv = static_cast<IClassFactory*>(factory);
  return S_OK;
}
