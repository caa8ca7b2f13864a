// A Windows host of the packaged capmux.dll: <windows.h> first, the class
// object through GetProcAddress as COM itself finds it, the repair through
// the import library.
#include <windows.h>

#include <cstdio>

#include "capture/capmux.h"

int main() {
  HMODULE module = GetModuleHandleW(L"capmux.dll");  // loaded for the import below
  const auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
  if (getClassObject == nullptr) return 2;
  IClassFactory* factory = nullptr;
  if (getClassObject(CLSID_CaptureMuxerMgr, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK) return 3;
  ILocalFileMuxerMgr* manager = nullptr;
  const HRESULT hr = factory->CreateInstance(nullptr, IID_ILocalFileMuxerMgr, reinterpret_cast<void**>(&manager));
  factory->Release();
  if (hr != S_OK) return 4;
  ICaptureMultiplexer* muxer = nullptr;
  manager->SetOutput(CaptureFourCC("CMP4"), L"consumer.mp4");
  if (manager->CreateMuxer(&muxer) != S_OK || muxer == nullptr) return 5;
  muxer->Release();
  manager->Release();
  CaptureFixMP4File(nullptr);  // nothing to repair; proves the import
  std::puts("capmux.dll found and loaded");
  return 0;
}
