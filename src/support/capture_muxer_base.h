// CaptureMuxerBase: what every muxer of the module is before it is a
// particular one. It is the COM object the manager hands out (the
// multiplexer and plugin interfaces and their identity), it keeps the output
// type and path the manager gives it, and it holds the rule that a host's
// control calls (configuration, Open, Close) run on one thread at a time.
// The muxers add the streams, the recording and the finish.
#ifndef CAPMUX_SUPPORT_CAPTURE_MUXER_BASE_H_
#define CAPMUX_SUPPORT_CAPTURE_MUXER_BASE_H_

#include <cstddef>
#include <cstdint>

#include "capture/capmux.h"
#include "support/output_target.h"
#include "support/scom_unknown.h"
#include "support/sequence_checker.h"

namespace capmux {

class CaptureMuxerBase : public scombase::CUnknown, public ICaptureMultiplexer, public ICaptureMuxerPlugin {
 public:
  SCOM_DECLARE_IUNKNOWN
  IUnknown* IdentityUnknown() noexcept override { return static_cast<ICaptureMultiplexer*>(this); }
  // The multiplexer and plugin interfaces; a muxer with more tests its own
  // first and then calls this.
  HRESULT NonDelegatingQueryInterface(const GUID& riid, void** ppv) noexcept override;

  // ICaptureMultiplexer (the rest is the muxer's)
  HRESULT GetOutputType(uint32_t* out) noexcept final { return output_.GetType(out); }

  // ICaptureMuxerPlugin (PrepareOutput is the muxer's)
  HRESULT Reserved1() noexcept final { return S_OK; }
  HRESULT Reserved2() noexcept final { return S_OK; }
  HRESULT SetOutputType(uint32_t type) noexcept final;
  // A path longer than the muxer's limit is refused with E_FAIL and leaves
  // the path empty, so that Open fails rather than writing somewhere else.
  HRESULT SetOutputPath(const wchar_t* path) noexcept final;

  const std::wstring& outputPath() const { return output_.path(); }

 protected:
  explicit CaptureMuxerBase(size_t maxPathLength) : output_(maxPathLength) {}

  // Called under the control scope once SetOutputPath has taken a path or
  // refused one, for names the muxer derives from it.
  virtual void OnOutputPathChanged() {}

  const OutputTarget& output() const { return output_; }

  // The host's configuration, Open and Close: one thread at a time. Every
  // such call of a muxer holds an ExclusiveCalls::Scope on it.
  ExclusiveCalls controlCalls_;

 private:
  OutputTarget output_;
};

}  // namespace capmux

#endif  // CAPMUX_SUPPORT_CAPTURE_MUXER_BASE_H_
