// CLocalFileMuxerMgr: the object a host creates. It remembers an output type
// and path and builds a configured muxer for them on request; it keeps no
// reference to the muxers it builds. Called from one host thread at a time.
#ifndef CAPMUX_ENTRY_MUXER_MGR_H_
#define CAPMUX_ENTRY_MUXER_MGR_H_

#include <cstdint>

#include "capture/capmux.h"
#include "support/output_target.h"
#include "support/scom_unknown.h"

namespace capmux {

class CLocalFileMuxerMgr final : public scombase::CUnknown, public ILocalFileMuxerMgr {
 public:
  // The class template entry's create function: the new manager holds one
  // reference. The outer unknown is ignored; the manager is never aggregated.
  static scombase::INonDelegatingUnknown* Create(IUnknown* outer, HRESULT* result);

  SCOM_DECLARE_IUNKNOWN
  IUnknown* IdentityUnknown() noexcept override { return static_cast<ILocalFileMuxerMgr*>(this); }
  HRESULT NonDelegatingQueryInterface(const GUID& riid, void** ppv) noexcept override;

  HRESULT Reserved1() noexcept override { return S_OK; }
  HRESULT Reserved2() noexcept override { return S_OK; }
  // A path that does not fit (1,024 characters or more) is refused with
  // E_FAIL and leaves the path empty, so the muxer's Open fails cleanly
  // instead of writing to a cut-off name.
  HRESULT SetOutput(uint32_t type, const wchar_t* path) noexcept override;
  HRESULT CreateMuxer(ICaptureMultiplexer** out) noexcept override;

 private:
  CLocalFileMuxerMgr() = default;

  OutputTarget output_{kPathCapacity - 1};
};

}  // namespace capmux

#endif  // CAPMUX_ENTRY_MUXER_MGR_H_
