/*
 * Answers the muxer's two interfaces and stores the type and path the manager sets, each under the
 * control scope.
 */
#include "support/capture_muxer_base.h"

namespace capmux {

HRESULT CaptureMuxerBase::NonDelegatingQueryInterface(const GUID& riid, void** ppv) noexcept {
  if (riid == IID_ICaptureMultiplexer) return GetInterface<ICaptureMultiplexer>(this, ppv);
  if (riid == IID_ICaptureMuxerPlugin) return GetInterface<ICaptureMuxerPlugin>(this, ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Any value is accepted.
HRESULT CaptureMuxerBase::SetOutputType(uint32_t type) noexcept {
  ExclusiveCalls::Scope control(controlCalls_);
  output_.SetType(type);
  return S_OK;
}

// The hook runs on refusal too, when the path is already empty, and the result reports whether the
// path was taken.
HRESULT CaptureMuxerBase::SetOutputPath(const wchar_t* path) noexcept {
  ExclusiveCalls::Scope control(controlCalls_);
  const HRESULT result = output_.SetPath(path);
  OnOutputPathChanged();
  return result;
}

}  // namespace capmux
