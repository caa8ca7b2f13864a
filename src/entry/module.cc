// The module's COM entry point.
#include <new>

#include "capture/capmux.h"
#include "entry/class_factory.h"

namespace {

HRESULT GetClassObject(const GUID* rclsid, const GUID* riid, void** ppv) noexcept {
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

}  // namespace

#if defined(_WIN32)
// The system's declaration (<objbase.h>): the identifiers by reference,
// which is a pointer on this ABI all the same.
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) { return GetClassObject(&rclsid, &riid, ppv); }
#else
extern "C" CAPMUX_EXPORT int32_t DllGetClassObject(const GUID* rclsid, const GUID* riid, void** ppv) noexcept {
  return GetClassObject(rclsid, riid, ppv);
}
#endif
