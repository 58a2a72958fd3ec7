// TCP socket streams: raw transfers, framed packets (see packet_format.h),
// and a buffered stream that assembles packets from non-blocking reads.
// Results: 1 done, 0 timed out, -1 error, -2 nothing complete yet.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/kg_buffer.h"
#include "os/socket.h"

// A (seconds, microseconds) wait; (-1, -1) in a stream means no limit.
struct KG_TimeVal {
  long tv_sec;
  long tv_usec;
};

// The remote address as the proxy connect knows it (IPv4, network order).
struct KG_IPv4Address {
  uint32_t uAddress = 0;
  uint16_t uPort = 0;  // host order
};

class IKG_SocketStream : public IKG_Unknown {
 public:
  virtual int SetTimeout(const KG_TimeVal* pTimeout) = 0;
  virtual int CheckCanSend(const KG_TimeVal* pTimeout) = 0;
  virtual int Send(IKG_Buffer* piBuffer) = 0;
  virtual int SendReservedBuffer(IKG_Buffer* piBuffer, uint32_t uReservedSize) = 0;
  virtual int SendRawData(IKG_Buffer* piBuffer) = 0;
  virtual int CheckCanRecv(const KG_TimeVal* pTimeout) = 0;
  virtual int Recv(IKG_Buffer** ppiBuffer) = 0;
  virtual int RecvReservedBuffer(IKG_Buffer** ppiBuffer, uint32_t uReservedSize) = 0;
  virtual int RecvRawData(IKG_Buffer** ppiBuffer) = 0;
  virtual bool IsAlive() = 0;
  virtual int GetRemoteAddress(uint32_t* puAddress, uint16_t* puPort) = 0;
  virtual int GetRemoteSockAddr(const os::SockAddrRecord** ppRecord) = 0;
  virtual int GetRemoteAddressString(uint16_t* puPort, char* pszText, uint32_t uTextSize) = 0;
  virtual int SetUserData(uint32_t uUserData) = 0;
  virtual uint32_t GetUserData() = 0;
  virtual int GetLastError() = 0;
  virtual int SetCompressMode(int nMode) = 0;
  virtual int GetCompressMode() = 0;
  virtual int SetMaxProtocolSize(uint32_t uSize) = 0;
  virtual uint32_t GetMaxProtocolSize() = 0;
  virtual os::SocketHandle GetSocket() = 0;

 protected:
  ~IKG_SocketStream() = default;
};

class KG_SocketStream : public IKG_SocketStream {
 public:
  // Takes ownership of the connected socket.
  KG_SocketStream(os::SocketHandle nSocket, const KG_IPv4Address& remote);
  KG_SocketStream(os::SocketHandle nSocket, const os::SockAddrRecord& remote);

  KG_HRESULT QueryInterface(const KG_IID& iid, void** ppvObject) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  int SetTimeout(const KG_TimeVal* pTimeout) override;
  int CheckCanSend(const KG_TimeVal* pTimeout) override;
  int Send(IKG_Buffer* piBuffer) override;
  int SendReservedBuffer(IKG_Buffer* piBuffer, uint32_t uReservedSize) override;
  int SendRawData(IKG_Buffer* piBuffer) override;
  int CheckCanRecv(const KG_TimeVal* pTimeout) override;
  int Recv(IKG_Buffer** ppiBuffer) override;
  int RecvReservedBuffer(IKG_Buffer** ppiBuffer, uint32_t uReservedSize) override;
  int RecvRawData(IKG_Buffer** ppiBuffer) override;
  bool IsAlive() override;
  int GetRemoteAddress(uint32_t* puAddress, uint16_t* puPort) override;
  int GetRemoteSockAddr(const os::SockAddrRecord** ppRecord) override;
  int GetRemoteAddressString(uint16_t* puPort, char* pszText, uint32_t uTextSize) override;
  int SetUserData(uint32_t uUserData) override;
  uint32_t GetUserData() override { return m_uUserData; }
  int GetLastError() override { return m_nLastError; }
  int SetCompressMode(int nMode) override;
  int GetCompressMode() override { return m_nCompressMode; }
  int SetMaxProtocolSize(uint32_t uSize) override;
  uint32_t GetMaxProtocolSize() override { return m_uMaxProtocolSize; }
  os::SocketHandle GetSocket() override { return m_nSocket; }

  // The transfer loop: moves exactly `length` bytes, each wait limited by the
  // stream's time-out. 1 done, 0 timed out, -1 error or closed connection.
  int SendAll(const uint8_t* data, uint32_t length);
  int RecvAll(uint8_t* data, uint32_t length);
  void SetRemoteIPv4(const KG_IPv4Address& remote) { m_RemoteIPv4 = remote; }

 protected:
  virtual ~KG_SocketStream();

  // The stream's time-out for a wait; null when unset (no limit).
  const os::WaitTime* WaitLimit(os::WaitTime* storage) const;
  void RecordError() { m_nLastError = os::SocketError(); }
  int FramedRecv(IKG_Buffer** ppiBuffer, uint32_t uReservedSize, const char* kLogFunction);
  int FramedSend(IKG_Buffer* piBuffer, uint32_t uReservedSize, const char* kLogFunction);

  std::atomic<int32_t> m_nRefCount{1};
  os::SocketHandle m_nSocket;
  KG_TimeVal m_Timeout{-1, -1};
  KG_IPv4Address m_RemoteIPv4;
  os::SockAddrRecord m_RemoteSockAddr;
  uint32_t m_uUserData = 0;
  int m_nLastError = 0;
  uint32_t m_uMaxProtocolSize;
  int m_nCompressMode;
};

class KG_BufferedSocketStream : public KG_SocketStream {
 public:
  using KG_SocketStream::KG_SocketStream;

  // Allocates the 65,535-byte receive buffer; false when memory runs out.
  bool Init();

  int Recv(IKG_Buffer** ppiBuffer) override;
  int RecvReservedBuffer(IKG_Buffer** ppiBuffer, uint32_t uReservedSize) override;

 protected:
  ~KG_BufferedSocketStream() override;

 private:
  int AssemblePacket(IKG_Buffer** ppiBuffer, uint32_t uReservedSize, bool bPoll, const char* kLogFunction);

  IKG_Buffer* m_piRecvBuffer = nullptr;
  uint8_t* m_pRecvData = nullptr;
  uint32_t m_uRecvCapacity = 0;
  uint32_t m_uRecvHeld = 0;
};

// The IPv4 or IPv6 text of an address record ("%d.%d.%d.%d" or the compressed
// IPv6 form); false when the family is neither or the text does not fit.
bool FormatAddressText(const os::AddressParts& parts, char* pszText, uint32_t uTextSize);
