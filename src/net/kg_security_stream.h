// A stream that ciphers every framed packet of an inner stream with the key
// words received from the server. Raw and reserved transfers are refused.
#pragma once

#include <atomic>

#include "net/cipher.h"
#include "net/kg_socket_stream.h"

class KG_SecuritySocketStream final : public IKG_SocketStream {
 public:
  // Null for a cipher kind other than 0-3 or a null inner stream. Takes its
  // own reference to the inner stream.
  static KG_SecuritySocketStream* Create(IKG_SocketStream* piInner, uint32_t uSendKey, uint32_t uRecvKey,
                                         int nCipherKind, bool bSendCheck, bool bRecvCheck);

  KG_HRESULT QueryInterface(const KG_IID& iid, void** ppvObject) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  int SetTimeout(const KG_TimeVal* pTimeout) override;
  int CheckCanSend(const KG_TimeVal* pTimeout) override;
  int Send(IKG_Buffer* piBuffer) override;
  int SendReservedBuffer(IKG_Buffer*, uint32_t) override { return -1; }
  int SendRawData(IKG_Buffer*) override { return -1; }
  int CheckCanRecv(const KG_TimeVal* pTimeout) override;
  int Recv(IKG_Buffer** ppiBuffer) override;
  int RecvReservedBuffer(IKG_Buffer**, uint32_t) override { return -1; }
  int RecvRawData(IKG_Buffer**) override { return -1; }
  bool IsAlive() override;
  int GetRemoteAddress(uint32_t* puAddress, uint16_t* puPort) override;
  int GetRemoteSockAddr(const os::SockAddrRecord** ppRecord) override;
  int GetRemoteAddressString(uint16_t* puPort, char* pszText, uint32_t uTextSize) override;
  int SetUserData(uint32_t uUserData) override;
  uint32_t GetUserData() override;
  int GetLastError() override;
  int SetCompressMode(int nMode) override;
  int GetCompressMode() override { return m_nCompressMode; }
  int SetMaxProtocolSize(uint32_t uSize) override;
  uint32_t GetMaxProtocolSize() override { return m_uMaxProtocolSize; }
  os::SocketHandle GetSocket() override;

  uint32_t GetSendKey() const { return m_uSendKey; }
  uint32_t GetRecvKey() const { return m_uRecvKey; }

 private:
  KG_SecuritySocketStream(IKG_SocketStream* piInner, uint32_t uSendKey, uint32_t uRecvKey,
                          const kgnet::CipherPair& cipher, bool bSendCheck, bool bRecvCheck);
  ~KG_SecuritySocketStream();

  std::atomic<int32_t> m_nRefCount{1};
  IKG_SocketStream* m_piInner;
  uint32_t m_uSendKey;
  uint32_t m_uRecvKey;
  bool m_bSendCheck;
  bool m_bRecvCheck;
  int m_nCompressMode = 3;
  uint32_t m_uMaxProtocolSize = 0x100000;
  kgnet::CipherPair m_Cipher;
};

// The check value of a packet: the CRC-16/GSM of the data, then the CRC
// register continued from that value over the key word's bytes (lowest
// first), complemented.
uint16_t SecurityCheckValue(const uint8_t* data, uint32_t length, uint32_t uKey);
