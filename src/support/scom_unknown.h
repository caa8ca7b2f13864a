// scombase: reference counting and interface lookup shared by every COM
// object of the module.
//
// Each object derives from CUnknown first and then from its interfaces. The
// IUnknown slots of every interface forward to the object's owner (always the
// object itself: aggregation is never set up), whose non-delegating methods
// do the work. SCOM_DECLARE_IUNKNOWN writes those forwarding slots once per
// class; one C++ override serves every interface base.
#ifndef CAPMUX_SUPPORT_SCOM_UNKNOWN_H_
#define CAPMUX_SUPPORT_SCOM_UNKNOWN_H_

#include <atomic>
#include <utility>

#include "capture/capmux.h"

namespace scombase {

struct INonDelegatingUnknown {
  virtual HRESULT NonDelegatingQueryInterface(const GUID& riid, void** ppv) noexcept = 0;
  virtual ULONG NonDelegatingAddRef() noexcept = 0;
  virtual ULONG NonDelegatingRelease() noexcept = 0;
};

class CUnknown : public INonDelegatingUnknown {
 public:
  CUnknown() : owner_(this) {}
  CUnknown(const CUnknown&) = delete;
  CUnknown& operator=(const CUnknown&) = delete;
  virtual ~CUnknown() = default;

  // Answers IID_IUnknown with the object's identity. Derived classes test
  // their own IIDs first and then call this.
  HRESULT NonDelegatingQueryInterface(const GUID& riid, void** ppv) noexcept override;
  ULONG NonDelegatingAddRef() noexcept override;
  // Deletes the object when the count reaches 0.
  ULONG NonDelegatingRelease() noexcept override;

  INonDelegatingUnknown* owner() const { return owner_; }

 protected:
  // The IUnknown that stands for the whole object: one fixed interface of
  // it, whose IUnknown slots forward here. (A classic COM base hands out the
  // non-delegating unknown itself, relying on the two vtables having the same
  // shape; calling through a pointer of the wrong type is undefined in C++.)
  virtual IUnknown* IdentityUnknown() noexcept = 0;

  // The shared answer to a matching IID: hand out iface with one reference.
  template <typename Interface>
  static HRESULT GetInterface(Interface* iface, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = iface;
    iface->AddRef();
    return S_OK;
  }

 private:
  INonDelegatingUnknown* const owner_;
  std::atomic<int32_t> refCount_{0};
};

// Holds one reference to a COM object; releases it when destroyed.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  // Takes a new reference on object.
  explicit ComRef(T* object) : object_(object) {
    if (object_) object_->NonDelegatingAddRef();
  }
  ComRef(ComRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ComRef& operator=(ComRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() { reset(); }

  void reset() {
    if (T* object = std::exchange(object_, nullptr)) object->NonDelegatingRelease();
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

}  // namespace scombase

// The three IUnknown slots of every interface of a class, forwarded to the
// owner's non-delegating methods.
#define SCOM_DECLARE_IUNKNOWN                                                \
  HRESULT QueryInterface(const GUID& riid, void** ppv) noexcept override {   \
    return owner()->NonDelegatingQueryInterface(riid, ppv);                  \
  }                                                                          \
  ULONG AddRef() noexcept override { return owner()->NonDelegatingAddRef(); } \
  ULONG Release() noexcept override { return owner()->NonDelegatingRelease(); }

#endif  // CAPMUX_SUPPORT_SCOM_UNKNOWN_H_
