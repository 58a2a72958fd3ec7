// Reference-counted byte buffers. One allocation holds the object, a 24-byte
// reserve and the data; the reserve lets framing code write headers (and
// callers prefix bytes) directly in front of the data.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/kg_unknown.h"

// {9B459A98-CB94-4F06-81EF-226CAE16C594}
constexpr KG_IID IID_IKG_Buffer = {0x9B459A98, 0xCB94, 0x4F06, {0x81, 0xEF, 0x22, 0x6C, 0xAE, 0x16, 0xC5, 0x94}};

class IKG_Buffer : public IKG_Unknown {
 public:
  virtual void* GetData() = 0;
  virtual uint32_t GetSize() = 0;
  virtual uint32_t GetReserveSize() = 0;
  virtual uint32_t GetCapacity() = 0;
  virtual int RestoreSize() = 0;
  virtual int SetSmallerSize(uint32_t uSize) = 0;

 protected:
  ~IKG_Buffer() = default;
};

constexpr uint32_t KG_BUFFER_RESERVE_SIZE = 24;

class KG_Buffer final : public IKG_Buffer {
 public:
  // Null for a length of 0, a total size beyond 32 bits or no memory.
  static KG_Buffer* Create(uint32_t uLength);

  KG_HRESULT QueryInterface(const KG_IID& iid, void** ppvObject) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  void* GetData() override { return m_pvData; }
  uint32_t GetSize() override { return m_uSize; }
  uint32_t GetReserveSize() override { return KG_BUFFER_RESERVE_SIZE; }
  uint32_t GetCapacity() override { return m_uCapacity; }
  int RestoreSize() override;
  int SetSmallerSize(uint32_t uSize) override;

 private:
  explicit KG_Buffer(uint32_t uLength);
  ~KG_Buffer() = default;

  std::atomic<int32_t> m_nRefCount{1};
  const uint32_t m_uCapacity;
  uint32_t m_uSize;
  void* m_pvData;
};

IKG_Buffer* CreateBuffer(uint32_t uLength);

// The bytes of a buffer as a typed pointer.
inline uint8_t* BufferBytes(IKG_Buffer* piBuffer) { return static_cast<uint8_t*>(piBuffer->GetData()); }
