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
namespace {

// A reference's address as the caller passed it. A C host's REFCLSID is a
// pointer and may be NULL, but the compiler takes a reference's address for
// never null and would drop the checks; the empty asm hides where it came from.
const GUID* AddressAsPassed(const GUID& reference) {
  const GUID* address = &reference;
  asm("" : "+r"(address));
  return address;
}

}  // namespace

// The system's declaration (<objbase.h>): the identifiers by reference,
// which is a pointer on this ABI all the same.
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return GetClassObject(AddressAsPassed(rclsid), AddressAsPassed(riid), ppv);
}
#else
extern "C" CAPMUX_EXPORT int32_t DllGetClassObject(const GUID* rclsid, const GUID* riid, void** ppv) noexcept {
  return GetClassObject(rclsid, riid, ppv);
}
#endif
