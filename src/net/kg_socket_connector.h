// Connectors: turn a host and port into a connected socket stream, directly
// (synchronously or by polling an asynchronous attempt), through a SOCKS5
// proxy, and optionally with the server's key message and a security stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/kg_socket_stream.h"

// Milliseconds since the first call in the process, plus 1; wraps at 2^32.
uint32_t KG_GetTickCount();

// Parses the server's key message for a cipher kind (0-3) into the send and
// receive key words; false when the message is refused.
bool ParseSecurityKeyMessage(int nCipherKind, const uint8_t* payload, uint32_t length, uint32_t* puSendKey,
                             uint32_t* puRecvKey);

class KG_SocketConnector {
 public:
  // Sizes of 0 or less leave the system's socket buffer sizes.
  KG_SocketConnector(int nRecvBufferSize = 0, int nSendBufferSize = 0);
  virtual ~KG_SocketConnector();
  KG_SocketConnector(const KG_SocketConnector&) = delete;
  KG_SocketConnector& operator=(const KG_SocketConnector&) = delete;

  virtual void Close();
  // A null time-out means 75 seconds.
  virtual IKG_SocketStream* Connect(const char* cszIPAddress, int nPort, const KG_TimeVal* pTimeout, bool bBuffered,
                                    bool bAsynchronous);
  virtual IKG_SocketStream* ConnectThroughProxy(const char* cszProxyHost, int nProxyPort, const char* cszUserName,
                                                const char* cszPassword, const char* cszIPAddress, int nPort);
  virtual IKG_SocketStream* ConnectSecurity(const char* cszIPAddress, int nPort, const KG_TimeVal* pTimeout,
                                            int nCipherKind, bool bSendCheck, bool bRecvCheck, bool bBuffered,
                                            bool bAsynchronous);
  virtual IKG_SocketStream* ConnectSecurityThroughProxy(const char* cszProxyHost, int nProxyPort,
                                                        const char* cszUserName, const char* cszPassword,
                                                        const char* cszIPAddress, int nPort, int nCipherKind,
                                                        bool bSendCheck, bool bRecvCheck);
  // 1 while the attempt is alive (with a new stream in *ppSocketStream once
  // complete), 0 when it has failed and everything is released.
  virtual int CheckConnectResult(IKG_SocketStream** ppSocketStream);
  virtual int SetLocalAddress(const char* cszAddress, int nPort);
  virtual void ResetLocalAddress(int nFamily);

  // Whether "VLS\r\n\r\n" is sent raw right after connecting (on at start).
  void SetRequestHeader(bool bSend) { m_bRequestHeader = bSend; }
  // The receive buffer size of connections made from now on (0 or less:
  // the system's).
  void SetRecvBufferSize(int nSize) { m_nRecvBufferSize = nSize; }

 private:
  bool OnConnected();
  bool OnRecvSecurityKey(IKG_SocketStream** ppSocketStream);
  bool PastDeadline() const;
  IKG_SocketStream* MakeSecurityStream(IKG_SocketStream* piPlain, const uint8_t* key, uint32_t length);

  KG_IPv4Address m_LocalAddress;
  os::SockAddrRecord m_BindAddress;
  int m_nRecvBufferSize;
  int m_nSendBufferSize;
  IKG_SocketStream* m_piSocketStream = nullptr;
  // The first resolved address of the current attempt (the address list).
  bool m_bHaveAddress = false;
  os::SockAddrRecord m_Address;
  os::SocketHandle m_nSocket = os::kNoSocket;
  uint32_t m_uTimeOutTickCount = 0;
  int m_nCipherKind = -1;
  bool m_bBuffered = false;
  bool m_bSendCheck = false;
  bool m_bRecvCheck = false;
  bool m_bRequestHeader = true;
};

// One connector per address, connecting in parallel; the first stream wins.
class MultiSocketConnector {
 public:
  MultiSocketConnector(int nRecvBufferSize = 0, int nSendBufferSize = 0);
  ~MultiSocketConnector();

  int AddAddress(const char* cszHost, int nPort);
  // Starts an asynchronous plain, unbuffered connect for every entry.
  IKG_SocketStream* Connect();
  int CheckConnectResult(IKG_SocketStream** ppSocketStream);
  // Abandons every attempt still in progress.
  void Close();
  void SetRequestHeader(bool bSend) { m_bRequestHeader = bSend; }

 private:
  struct Entry {
    std::string host;
    int port;
    std::unique_ptr<KG_SocketConnector> connector;
  };
  std::vector<Entry> m_Entries;
  int m_nRecvBufferSize;
  int m_nSendBufferSize;
  bool m_bRequestHeader = true;
};
