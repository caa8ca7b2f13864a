// Creates the muxer manager through an installed libcapmux.so.
#include <cstdio>

#include "capture/capmux.h"

int main() {
  IClassFactory* factory = nullptr;
  // Takes the class factory from the library's exported DllGetClassObject; any result but S_OK
  // ends the run with status 1.
  if (DllGetClassObject(&CLSID_CaptureMuxerMgr, &IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK) {
    return 1;
  }
  ILocalFileMuxerMgr* manager = nullptr;
  const HRESULT hr = factory->CreateInstance(nullptr, IID_ILocalFileMuxerMgr, reinterpret_cast<void**>(&manager));
  // Released before hr is checked, so neither exit path keeps the factory.
  factory->Release();
  if (hr != S_OK) return 1;
  // The manager only proves the library loaded, so it is released at once.
  manager->Release();
  std::puts("capmux found and loaded");
  return 0;
}
