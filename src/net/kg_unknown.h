// The COM-style base of the network library's objects: interface ids,
// QueryInterface/AddRef/Release, and a holder that releases what it holds.
#pragma once

#include <cstdint>
#include <cstring>

struct KG_IID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
  bool operator==(const KG_IID& other) const { return std::memcmp(this, &other, sizeof(*this)) == 0; }
};

using KG_HRESULT = int32_t;
constexpr KG_HRESULT KG_S_OK = 0;
constexpr KG_HRESULT KG_E_NOINTERFACE = static_cast<KG_HRESULT>(0x80004002u);
constexpr KG_HRESULT KG_E_FAIL = static_cast<KG_HRESULT>(0x80004005u);

// {00000000-0000-0000-C000-000000000046}, the id of IUnknown.
constexpr KG_IID IID_IKG_Unknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

class IKG_Unknown {
 public:
  virtual KG_HRESULT QueryInterface(const KG_IID& iid, void** ppvObject) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IKG_Unknown() = default;
};

// Holds one reference; releases it when destroyed or reset.
template <class T>
class KG_ComPtr {
 public:
  KG_ComPtr() = default;
  explicit KG_ComPtr(T* adopted) : p_(adopted) {}
  KG_ComPtr(const KG_ComPtr&) = delete;
  KG_ComPtr& operator=(const KG_ComPtr&) = delete;
  KG_ComPtr(KG_ComPtr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  KG_ComPtr& operator=(KG_ComPtr&& other) noexcept {
    if (this != &other) {
      Reset();
      p_ = other.p_;
      other.p_ = nullptr;
    }
    return *this;
  }
  ~KG_ComPtr() { Reset(); }

  void Reset(T* adopted = nullptr) {
    if (p_) p_->Release();
    p_ = adopted;
  }
  // Hands the reference to the caller.
  T* Detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  // For out parameters: releases the current reference first.
  T** Receive() {
    Reset();
    return &p_;
  }
  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};
