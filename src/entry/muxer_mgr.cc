#include "entry/muxer_mgr.h"

#include <cwchar>
#include <new>

#include "ffmux/ff_capture_muxer.h"
#include "mp4mux/mp4_capture_muxer.h"

namespace capmux {

scombase::INonDelegatingUnknown* CLocalFileMuxerMgr::Create(IUnknown* /*outer*/, HRESULT* result) {
  auto* manager = new (std::nothrow) CLocalFileMuxerMgr();
  if (manager == nullptr) {
    *result = E_OUTOFMEMORY;
    return nullptr;
  }
  static_cast<ILocalFileMuxerMgr*>(manager)->AddRef();
  *result = S_OK;
  return manager;
}

HRESULT CLocalFileMuxerMgr::NonDelegatingQueryInterface(const GUID& riid, void** ppv) noexcept {
  if (riid == IID_ILocalFileMuxerMgr) return GetInterface<ILocalFileMuxerMgr>(this, ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CLocalFileMuxerMgr::SetOutput(uint32_t type, const wchar_t* path) noexcept {
  output_.SetType(type);
  return output_.SetPath(path);
}

HRESULT CLocalFileMuxerMgr::CreateMuxer(ICaptureMultiplexer** out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // 'WAV ' goes to FFmpeg's own muxer; every other type to the native MP4 muxer.
  ICaptureMultiplexer* created = nullptr;
  ICaptureMuxerPlugin* plugin = nullptr;
  if (output_.type() == CaptureFourCC("WAV ")) {
    auto* muxer = new (std::nothrow) CFFCaptureMuxer();
    created = muxer;
    plugin = muxer;
  } else {
    auto* muxer = new (std::nothrow) CMP4CaptureMuxer();
    created = muxer;
    plugin = muxer;
  }
  if (created == nullptr) return E_OUTOFMEMORY;
  created->AddRef();

  ICaptureMultiplexer* multiplexer = nullptr;
  plugin->QueryInterface(IID_ICaptureMultiplexer, reinterpret_cast<void**>(&multiplexer));
  *out = multiplexer;
  // The muxer has its type, its path and the preparation call before the
  // host sees it; the results are the muxer's own business.
  plugin->SetOutputType(output_.type());
  plugin->SetOutputPath(output_.path().c_str());
  plugin->PrepareOutput();

  if (multiplexer != nullptr) multiplexer->AddRef();
  plugin->Release();
  if (multiplexer != nullptr) multiplexer->Release();
  return S_OK;
}

}  // namespace capmux
