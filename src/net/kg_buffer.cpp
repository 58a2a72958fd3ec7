/*
 * Creates, shares and frees buffers that live in one malloc block together with their object.
 * Create constructs the object in that block with one reference, and the Release that drops the
 * last one destroys and frees it.
 */
#include "net/kg_buffer.h"

#include <cstdlib>
#include <new>

#include "net/kglog.h"

KG_Buffer::KG_Buffer(uint32_t uLength)
    : m_uCapacity(uLength),
      m_uSize(uLength),
      m_pvData(reinterpret_cast<uint8_t*>(this) + sizeof(KG_Buffer) + KG_BUFFER_RESERVE_SIZE) {}

KG_Buffer* KG_Buffer::Create(uint32_t uLength) {
  if (uLength == 0) return nullptr;
  // Summed in 64 bits, so a length near the 32-bit limit is refused instead of wrapping to a small
  // block.
  const uint64_t total = uint64_t{sizeof(KG_Buffer)} + KG_BUFFER_RESERVE_SIZE + uLength;
  if (total > UINT32_MAX) return nullptr;
  void* memory = std::malloc(static_cast<size_t>(total));
  if (!memory) return nullptr;
  return new (memory) KG_Buffer(uLength);
}

IKG_Buffer* CreateBuffer(uint32_t uLength) { return KG_Buffer::Create(uLength); }

KG_HRESULT KG_Buffer::QueryInterface(const KG_IID& iid, void** ppvObject) {
  if (!ppvObject) return KG_E_FAIL;
  *ppvObject = nullptr;
  if (iid == IID_IKG_Buffer || iid == IID_IKG_Unknown) {
    AddRef();
    *ppvObject = static_cast<IKG_Buffer*>(this);
    return KG_S_OK;
  }
  return KG_E_NOINTERFACE;
}

uint32_t KG_Buffer::AddRef() { return static_cast<uint32_t>(++m_nRefCount); }

uint32_t KG_Buffer::Release() {
  int32_t count = m_nRefCount.load();
  // Retries with the reloaded count when another thread changed it, so the count cannot drop below
  // zero.
  do {
    if (count <= 0) {
      // A caller released more references than it held: report, free nothing.
      KGLogPrintf(KGLOG_ERR, "%s", "Bad use of memory block : Unexpected memory release!");
      return 0;
    }
  } while (!m_nRefCount.compare_exchange_weak(count, count - 1));
  if (count - 1 == 0) {
    this->~KG_Buffer();
    std::free(this);
    return 0;
  }
  return static_cast<uint32_t>(count - 1);
}

int KG_Buffer::RestoreSize() {
  m_uSize = m_uCapacity;
  return 1;
}

int KG_Buffer::SetSmallerSize(uint32_t uSize) {
  // Measured against the capacity, so a shortened buffer may also grow again.
  if (uSize > m_uCapacity) return 0;
  m_uSize = uSize;
  return 1;
}
