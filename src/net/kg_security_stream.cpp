/*
 * Wraps a framed stream so that packets are ciphered on the way out and deciphered on the way in.
 * Send can put a four-byte prefix into the buffer's reserve, ciphers prefix and data in place and
 * passes them to the inner stream; Recv does the reverse and compares the check value. Each
 * direction has its own key word, which the cipher may advance, so packets must be handled in
 * order. Status, address and socket queries go to the inner stream, while compress mode and
 * protocol size are kept here.
 */
#include "net/kg_security_stream.h"

#include <chrono>
#include <cstdint>

#include "net/packet_format.h"

namespace {

// Filler words of the check prefix: a process-wide linear congruential
// generator seeded from the clock on first use. Unlocked, as a race only mixes
// the filler, which the receiver ignores.
uint32_t NextFiller() {
  static uint32_t state = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) | 1u;
  state = state * 214013u + 2531011u;
  return ((state >> 16) & 0x7FFF) % 0xFFFF;
}

// Two bytes of check value followed by two bytes of filler.
constexpr uint32_t kCheckPrefixSize = 4;

}  // namespace

uint16_t SecurityCheckValue(const uint8_t* data, uint32_t length, uint32_t uKey) {
  uint8_t keyBytes[4];
  kgnet::WriteU32(keyBytes, uKey);
  // The register continues from the finished CRC-16/GSM of the data (the
  // complemented register), as peers compute it.
  uint16_t reg = kgnet::Crc16Gsm(data, length);
  reg = kgnet::Crc16Register(reg, keyBytes, sizeof(keyBytes));
  return static_cast<uint16_t>(~reg);
}

KG_SecuritySocketStream* KG_SecuritySocketStream::Create(IKG_SocketStream* piInner, uint32_t uSendKey,
                                                         uint32_t uRecvKey, int nCipherKind, bool bSendCheck,
                                                         bool bRecvCheck) {
  kgnet::CipherPair cipher;
  // Kind -1, the plain stream, is refused here too, so it must be used without this wrapper.
  if (!piInner || !kgnet::CipherForKind(nCipherKind, &cipher)) return nullptr;
  return new KG_SecuritySocketStream(piInner, uSendKey, uRecvKey, cipher, bSendCheck, bRecvCheck);
}

KG_SecuritySocketStream::KG_SecuritySocketStream(IKG_SocketStream* piInner, uint32_t uSendKey, uint32_t uRecvKey,
                                                 const kgnet::CipherPair& cipher, bool bSendCheck, bool bRecvCheck)
    : m_piInner(piInner),
      m_uSendKey(uSendKey),
      m_uRecvKey(uRecvKey),
      m_bSendCheck(bSendCheck),
      m_bRecvCheck(bRecvCheck),
      m_Cipher(cipher) {
  // The reference released by the destructor; the creator keeps and releases its own.
  m_piInner->AddRef();
}

KG_SecuritySocketStream::~KG_SecuritySocketStream() {
  if (m_piInner) m_piInner->Release();
}

KG_HRESULT KG_SecuritySocketStream::QueryInterface(const KG_IID&, void**) { return -1; }
uint32_t KG_SecuritySocketStream::AddRef() { return static_cast<uint32_t>(++m_nRefCount); }
uint32_t KG_SecuritySocketStream::Release() {
  // The count is held in a local because the object may be gone by the return.
  const int32_t count = --m_nRefCount;
  if (count == 0) delete this;
  return count > 0 ? static_cast<uint32_t>(count) : 0;
}

int KG_SecuritySocketStream::SetTimeout(const KG_TimeVal* pTimeout) {
  return m_piInner ? m_piInner->SetTimeout(pTimeout) : 0;
}
int KG_SecuritySocketStream::CheckCanSend(const KG_TimeVal* pTimeout) {
  return m_piInner ? m_piInner->CheckCanSend(pTimeout) : -1;
}
int KG_SecuritySocketStream::CheckCanRecv(const KG_TimeVal* pTimeout) {
  return m_piInner ? m_piInner->CheckCanRecv(pTimeout) : -1;
}
bool KG_SecuritySocketStream::IsAlive() { return m_piInner && m_piInner->IsAlive(); }
int KG_SecuritySocketStream::GetRemoteAddress(uint32_t* puAddress, uint16_t* puPort) {
  return m_piInner ? m_piInner->GetRemoteAddress(puAddress, puPort) : 0;
}
int KG_SecuritySocketStream::GetRemoteSockAddr(const os::SockAddrRecord** ppRecord) {
  return m_piInner ? m_piInner->GetRemoteSockAddr(ppRecord) : 0;
}
int KG_SecuritySocketStream::GetRemoteAddressString(uint16_t* puPort, char* pszText, uint32_t uTextSize) {
  return m_piInner ? m_piInner->GetRemoteAddressString(puPort, pszText, uTextSize) : 0;
}
int KG_SecuritySocketStream::SetUserData(uint32_t uUserData) {
  return m_piInner ? m_piInner->SetUserData(uUserData) : 0;
}
uint32_t KG_SecuritySocketStream::GetUserData() { return m_piInner ? m_piInner->GetUserData() : 0; }
int KG_SecuritySocketStream::GetLastError() { return m_piInner ? m_piInner->GetLastError() : 0; }
int KG_SecuritySocketStream::SetCompressMode(int nMode) {
  // Recorded on this stream only; the inner stream keeps its own mode.
  m_nCompressMode = nMode;
  return 1;
}
int KG_SecuritySocketStream::SetMaxProtocolSize(uint32_t uSize) {
  m_uMaxProtocolSize = uSize;
  return 1;
}
os::SocketHandle KG_SecuritySocketStream::GetSocket() { return m_piInner ? m_piInner->GetSocket() : os::kNoSocket; }

int KG_SecuritySocketStream::Send(IKG_Buffer* piBuffer) {
  if (!m_piInner) return 0;
  if (!piBuffer) return -1;
  // Holds a reference of its own for the whole call, dropped on each return path.
  piBuffer->AddRef();
  KG_ComPtr<IKG_Buffer> hold(piBuffer);
  uint8_t* data = BufferBytes(piBuffer);
  const uint32_t size = piBuffer->GetSize();

  uint8_t* run = data;
  uint32_t runLength = size;
  if (m_bSendCheck) {
    if (piBuffer->GetReserveSize() < kCheckPrefixSize) return -1;
    // Must come before the cipher runs: the check covers the plaintext and the key as it stands
    // before this packet.
    kgnet::WriteU16(data - 4, SecurityCheckValue(data, size, m_uSendKey));
    kgnet::WriteU16(data - 2, static_cast<uint16_t>(NextFiller()));
    run = data - kCheckPrefixSize;
    // The prefix is ciphered as well, so 100 data bytes make a run of 104.
    runLength = size + kCheckPrefixSize;
  }
  const uint32_t uKeyBefore = m_uSendKey;
  // Works in the caller's own buffer, which holds ciphertext after a successful send.
  if (!m_Cipher.send(run, runLength, &m_uSendKey)) return 0;

  const int result =
      m_bSendCheck ? m_piInner->SendReservedBuffer(piBuffer, kCheckPrefixSize) : m_piInner->Send(piBuffer);
  if (result != 1) {
    // Give the caller its plaintext back and keep the key as it was, so that
    // the next packet still matches the server's key.
    m_uSendKey = uKeyBefore;
    // Deciphering starts from the key the packet was ciphered with. For kind 3 this call advances
    // the key again, hence the second restore below.
    m_Cipher.recv(run, runLength, &m_uSendKey);
    m_uSendKey = uKeyBefore;
  }
  return result;
}

int KG_SecuritySocketStream::Recv(IKG_Buffer** ppiBuffer) {
  if (!ppiBuffer) return -1;
  *ppiBuffer = nullptr;
  if (!m_piInner) return 0;
  KG_ComPtr<IKG_Buffer> piBuffer;
  // With the check on, the four prefix bytes are expected directly in front of the data and are
  // not counted in its size.
  const int result = m_bRecvCheck ? m_piInner->RecvReservedBuffer(piBuffer.Receive(), kCheckPrefixSize)
                                  : m_piInner->Recv(piBuffer.Receive());
  // Zero and negative results pass through unchanged, so a caller sees the inner stream's own
  // codes; the output stays null.
  if (result <= 0) return result;
  if (!piBuffer) return -1;
  uint8_t* data = BufferBytes(piBuffer.Get());
  const uint32_t size = piBuffer->GetSize();
  if (m_bRecvCheck) {
    // Saved because kind 3 advances the key while deciphering, whereas the sender made its check
    // value with the key from before.
    const uint32_t uKey = m_uRecvKey;
    if (!m_Cipher.recv(data - kCheckPrefixSize, size + kCheckPrefixSize, &m_uRecvKey)) return -1;
    // On a mismatch the caller gets no buffer; the local pointer releases it.
    if (kgnet::ReadU16(data - kCheckPrefixSize) != SecurityCheckValue(data, size, uKey)) return -1;
  } else {
    if (!m_Cipher.recv(data, size, &m_uRecvKey)) return -1;
  }
  *ppiBuffer = piBuffer.Detach();
  return 1;
}
