/*
 * Opens TCP connections and hands them out as plain or ciphered streams, directly or through a
 * SOCKS5 proxy. A direct connect runs in stages: Connect starts a non-blocking socket,
 * CheckConnectResult polls it, OnConnected wraps it in a stream, and OnRecvSecurityKey either
 * hands that stream over or first waits for the server's key message. One deadline, set in
 * Connect, covers all these stages. The socket belongs to the connector until a stream takes it,
 * and the stream until the caller receives it. MultiSocketConnector races several connectors and
 * returns the first one that finishes.
 */
#include "net/kg_socket_connector.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "net/kg_security_stream.h"
#include "net/kglog.h"
#include "net/packet_format.h"
#include "os/clock.h"

namespace {

// Used when the caller passes no timeout: 75 seconds.
constexpr KG_TimeVal kDefaultTimeout = {75, 0};
constexpr uint32_t kPollMilliseconds = 10;
const char kRequestHeader[] = "VLS\r\n\r\n";
// Without the terminating zero, which is not sent.
constexpr uint32_t kRequestHeaderLength = 7;

}  // namespace

// Milliseconds since the first call, which itself returns about 1. The base is set once under the
// lock; the release store and acquire load make it visible to threads that skip the lock.
uint32_t KG_GetTickCount() {
  static std::atomic<bool> based{false};
  static uint32_t base = 0;
  static std::mutex lock;
  if (!based.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(lock);
    if (!based.load(std::memory_order_relaxed)) {
      base = os::TickCount();
      based.store(true, std::memory_order_release);
    }
  }
  return os::TickCount() - base + 1;
}

bool ParseSecurityKeyMessage(int nCipherKind, const uint8_t* payload, uint32_t length, uint32_t* puSendKey,
                             uint32_t* puRecvKey) {
  if (nCipherKind < 0 || nCipherKind > 3 || !payload) return false;
  const uint32_t expected = nCipherKind == 1 ? 32 : 42;
  // The exact length is checked before the fixed offsets are read; the furthest read ends at byte
  // 21 of 42, or at byte 16 of 32 for kind 1.
  if (length != expected || payload[0] != 0x20 || payload[1] != 0x00) return false;
  // Kind 1 carries its words inverted, receive key first at offset 8 and send key at 12. The other
  // kinds carry them scrambled and in the opposite order, send key at 8 and receive key at 17.
  if (nCipherKind == 1) {
    *puSendKey = ~kgnet::ReadU32(payload + 12);
    *puRecvKey = ~kgnet::ReadU32(payload + 8);
  } else {
    *puSendKey = kgnet::UnscrambleKeyWord(kgnet::ReadU32(payload + 8));
    *puRecvKey = kgnet::UnscrambleKeyWord(kgnet::ReadU32(payload + 17));
  }
  return true;
}

KG_SocketConnector::KG_SocketConnector(int nRecvBufferSize, int nSendBufferSize)
    : m_nRecvBufferSize(nRecvBufferSize), m_nSendBufferSize(nSendBufferSize) {
  os::AddressParts any;
  any.family = os::FamilyInet();
  m_BindAddress = os::MakeSockAddr(any);
}

KG_SocketConnector::~KG_SocketConnector() { Close(); }

// Drops whatever stage the connector has reached. A stream already handed to a caller is not
// affected, because the member was cleared at that moment.
void KG_SocketConnector::Close() {
  if (m_piSocketStream) {
    m_piSocketStream->Release();
    m_piSocketStream = nullptr;
  }
  m_bHaveAddress = false;
  os::CloseSocketAbortive(m_nSocket);
  m_nSocket = os::kNoSocket;
}

bool KG_SocketConnector::PastDeadline() const {
  // The signed difference survives a wrap of the tick counter: with a deadline of 0xFFFFFFF0 and a
  // tick of 0x10 it is 32, so past. The deadline tick itself still counts as in time.
  return static_cast<int32_t>(KG_GetTickCount() - m_uTimeOutTickCount) > 0;
}

IKG_SocketStream* KG_SocketConnector::Connect(const char* cszIPAddress, int nPort, const KG_TimeVal* pTimeout,
                                              bool bBuffered, bool bAsynchronous) {
  static const char kLogFunction[] = "KG_SocketConnector::Connect";
  const KG_TimeVal timeout = pTimeout ? *pTimeout : kDefaultTimeout;
  // Makes OnRecvSecurityKey hand over the plain stream without waiting for a key. ConnectSecurity
  // therefore sets its kind after this method returns.
  m_nCipherKind = -1;
  m_bBuffered = bBuffered;
  // Microseconds are rounded up, so {1, 1500} gives 1002 milliseconds and a tiny timeout does not
  // become zero.
  m_uTimeOutTickCount = KG_GetTickCount() + static_cast<uint32_t>(timeout.tv_sec) * 1000u +
                        static_cast<uint32_t>(timeout.tv_usec + 999) / 1000u;
  Close();

  auto fail = [this](const char* text, int line) -> IKG_SocketStream* {
    if (text) KGLogPrintf(KGLOG_DEBUG, "ERROR(%s) at line %d in %s\n", text, line, kLogFunction);
    Close();
    return nullptr;
  };

  if (!cszIPAddress) return fail("cszIPAddress", __LINE__);
  if (!os::ResolveFirstAddress(cszIPAddress, nPort, &m_Address)) return fail("nRetCode == 0", __LINE__);
  m_bHaveAddress = true;
  os::AddressParts parts;
  os::SplitSockAddr(m_Address, &parts);
  const int family = parts.family ? parts.family : os::FamilyInet();

  m_nSocket = os::OpenTcpSocket(family);
  if (m_nSocket == os::kNoSocket) return fail("m_nSocket != -1", __LINE__);
  // The bind address must have the same family as the socket, so it becomes the any address of the
  // resolved family.
  ResetLocalAddress(family);
  if (!os::BindSocket(m_nSocket, m_BindAddress)) return fail(nullptr, __LINE__);
  // Lets the connect return at once, so that the polling loop can keep the deadline; OnConnected
  // switches back to blocking.
  if (!os::SetNonBlocking(m_nSocket, true)) return fail("nRetCode != -1", __LINE__);

  // A connect may finish at once. Otherwise only a would-block error means that it is still under
  // way.
  if (os::ConnectSocket(m_nSocket, m_Address) == 0) {
    if (!OnConnected()) return fail("m_piSocketStream", __LINE__);
  } else if (!os::IsWouldBlockError(os::SocketError())) {
    return fail("nRetCode == WSAEWOULDBLOCK", __LINE__);
  }

  // An asynchronous caller gets null for a started connect as well as a failed one.
  // CheckConnectResult tells them apart: after a failure the socket is gone and it returns 0.
  if (bAsynchronous) return nullptr;

  IKG_SocketStream* piResult = nullptr;
  for (;;) {
    if (PastDeadline()) return fail("false", __LINE__);
    int nRetCode = CheckConnectResult(&piResult);
    if (!nRetCode) return fail("nRetCode", __LINE__);
    if (piResult) break;
    os::SleepMilliseconds(kPollMilliseconds);
  }
  m_bHaveAddress = false;
  return piResult;
}

// Returns 0 after a failure, with the connector closed. A return of 1 with a null stream means
// call again; 1 with a stream means done, and the caller owns that stream.
int KG_SocketConnector::CheckConnectResult(IKG_SocketStream** ppSocketStream) {
  static const char kLogFunction[] = "KG_SocketConnector::CheckConnectResult";
  auto fail = [this](const char* text, int line) {
    KGLogPrintf(KGLOG_DEBUG, "ERROR(%s) at line %d in %s\n", text, line, kLogFunction);
    Close();
    return 0;
  };
  if (!ppSocketStream) return fail("ppSocketStream", __LINE__);
  *ppSocketStream = nullptr;
  if (PastDeadline()) return fail("KG_GetTickCount() <= m_uTimeOutTickCount", __LINE__);

  // Runs only until the plain stream exists; later calls go straight to the key stage.
  if (!m_piSocketStream) {
    if (m_nSocket == os::kNoSocket) return fail("m_nSocket != -1", __LINE__);
    int nRetCode = os::PollConnect(m_nSocket);
    if (nRetCode < 0) return fail("nRetCode >= 0", __LINE__);
    if (nRetCode == 0) return 1;
    // A socket also becomes ready when its connect was refused, so the pending error decides.
    if (os::PendingSocketError(m_nSocket) != 0) return fail("nValue == 0", __LINE__);
    if (!OnConnected()) return fail("m_piSocketStream", __LINE__);
  }
  if (!OnRecvSecurityKey(ppSocketStream)) return fail("nRetCode", __LINE__);
  return 1;
}

bool KG_SocketConnector::OnConnected() {
  static const char kLogFunction[] = "KG_SocketConnector::OnConnected";
  auto fail = [this](const char* text, int line) {
    KGLogPrintf(KGLOG_DEBUG, "ERROR(%s) at line %d in %s\n", text, line, kLogFunction);
    if (m_piSocketStream) {
      m_piSocketStream->Release();
      m_piSocketStream = nullptr;
    }
    os::CloseSocketAbortive(m_nSocket);
    m_nSocket = os::kNoSocket;
    return false;
  };
  if (m_nSocket == os::kNoSocket) return fail("m_nSocket != -1", __LINE__);
  if (!m_bHaveAddress) return fail("m_pAilist", __LINE__);
  if (!os::SetNonBlocking(m_nSocket, false)) return fail("nRetCode != -1", __LINE__);
  if (m_nRecvBufferSize > 0 && !os::SetReceiveBufferSize(m_nSocket, m_nRecvBufferSize))
    return fail("nRetCode == 0", __LINE__);
  if (m_nSendBufferSize > 0 && !os::SetSendBufferSize(m_nSocket, m_nSendBufferSize))
    return fail("nRetCode == 0", __LINE__);
  os::SetKeepAliveAndNoDelay(m_nSocket);

  if (m_bBuffered) {
    auto* pBufferedSocketStream = new KG_BufferedSocketStream(m_nSocket, m_Address);
    // The stream owns the socket from its construction on. Clearing the member keeps fail and
    // Close from closing the same handle a second time.
    m_nSocket = os::kNoSocket;
    // Stored before Init, so that fail can release the stream if Init does not succeed.
    m_piSocketStream = pBufferedSocketStream;
    if (!pBufferedSocketStream->Init()) return fail("nRetCode", __LINE__);
  } else {
    m_piSocketStream = new KG_SocketStream(m_nSocket, m_Address);
    m_nSocket = os::kNoSocket;
  }

  // The key stage polls and must not block. The connector does not change this setting again, so a
  // caller that wants to wait sets its own timeout on the stream.
  const KG_TimeVal zero = {0, 0};
  if (m_piSocketStream->SetTimeout(&zero) != 1) return fail("nRetCode", __LINE__);

  // Goes out raw, without packet framing, ahead of anything else on the connection.
  if (m_bRequestHeader) {
    KG_ComPtr<IKG_Buffer> piRequestHeader(CreateBuffer(kRequestHeaderLength));
    if (!piRequestHeader) return fail("piRequestHeader", __LINE__);
    std::memcpy(piRequestHeader->GetData(), kRequestHeader, kRequestHeaderLength);
    if (m_piSocketStream->SendRawData(piRequestHeader.Get()) != 1) return fail("nRetCode", __LINE__);
  }
  m_bHaveAddress = false;
  return true;
}

IKG_SocketStream* KG_SocketConnector::MakeSecurityStream(IKG_SocketStream* piPlain, const uint8_t* key,
                                                         uint32_t length) {
  uint32_t uSendKey = 0, uRecvKey = 0;
  if (!ParseSecurityKeyMessage(m_nCipherKind, key, length, &uSendKey, &uRecvKey)) return nullptr;
  // The new stream takes its own reference to the plain one; the caller of this method still has
  // to release its own.
  return KG_SecuritySocketStream::Create(piPlain, uSendKey, uRecvKey, m_nCipherKind, m_bSendCheck, m_bRecvCheck);
}

bool KG_SocketConnector::OnRecvSecurityKey(IKG_SocketStream** ppSocketStream) {
  static const char kLogFunction[] = "KG_SocketConnector::OnRecvSecurityKey";
  if (!ppSocketStream) return false;
  *ppSocketStream = nullptr;
  if (!m_piSocketStream) return false;
  if (PastDeadline()) return false;

  if (m_nCipherKind == -1) {
    *ppSocketStream = m_piSocketStream;
    // The connector's reference passes to the caller, so there is no AddRef and a later Close
    // leaves the stream alone.
    m_piSocketStream = nullptr;
    return true;
  }
  const KG_TimeVal zero = {0, 0};
  int nRetCode = m_piSocketStream->CheckCanRecv(&zero);
  KG_CHECK(nRetCode >= 0, false);
  // True with a null stream means no key yet, and the polling goes on.
  if (nRetCode == 0) return true;

  KG_ComPtr<IKG_Buffer> piKeyBuffer;
  nRetCode = m_piSocketStream->Recv(piKeyBuffer.Receive());
  // Treated like a key message that is not ready yet, not as a failure.
  if (nRetCode == -2) return true;
  KG_CHECK(nRetCode == 1, false);
  KG_CHECK(piKeyBuffer, false);

  IKG_SocketStream* piSecurity =
      MakeSecurityStream(m_piSocketStream, BufferBytes(piKeyBuffer.Get()), piKeyBuffer->GetSize());
  KG_CHECK_AS(piSecurity, "false", false);
  *ppSocketStream = piSecurity;
  // The security stream holds its own reference by now, so the connector can let go of the plain
  // stream.
  m_piSocketStream->Release();
  m_piSocketStream = nullptr;
  return true;
}

IKG_SocketStream* KG_SocketConnector::ConnectSecurity(const char* cszIPAddress, int nPort, const KG_TimeVal* pTimeout,
                                                      int nCipherKind, bool bSendCheck, bool bRecvCheck, bool bBuffered,
                                                      bool bAsynchronous) {
  static const char kLogFunction[] = "KG_SocketConnector::ConnectSecurity";
  Close();
  if (!cszIPAddress) return nullptr;
  IKG_SocketStream* piPlain = Connect(cszIPAddress, nPort, pTimeout, bBuffered, bAsynchronous);
  if (!bAsynchronous && !piPlain) return nullptr;
  // Has to follow Connect, which resets the kind to -1. In asynchronous mode these values are used
  // by the caller's later CheckConnectResult calls.
  m_nCipherKind = nCipherKind;
  m_bSendCheck = bSendCheck;
  m_bRecvCheck = bRecvCheck;
  if (bAsynchronous) return nullptr;

  // Put back into the connector, so that CheckConnectResult skips the socket stage and waits for
  // the key. The deadline is still the one from Connect, so connecting and key wait share one
  // timeout.
  m_piSocketStream = piPlain;
  IKG_SocketStream* piResult = nullptr;
  for (;;) {
    if (PastDeadline()) {
      KG_REPORT_FAILED("false");
      Close();
      return nullptr;
    }
    if (!CheckConnectResult(&piResult)) {
      KG_REPORT_FAILED("nRetCode");
      // No Close is needed here, as CheckConnectResult has closed the connector already.
      return nullptr;
    }
    if (piResult) break;
    os::SleepMilliseconds(kPollMilliseconds);
  }
  KG_REPORT_SUCCESS("piResult");
  return piResult;
}

// Connects to the proxy in blocking mode, logs in with user name and password and asks for the
// target. The connector's own socket and stream members stay empty throughout, and the caller
// receives the only reference.
IKG_SocketStream* KG_SocketConnector::ConnectThroughProxy(const char* cszProxyHost, int nProxyPort,
                                                          const char* cszUserName, const char* cszPassword,
                                                          const char* cszIPAddress, int nPort) {
  Close();
  if (!cszProxyHost || !cszUserName || !cszPassword || !cszIPAddress) return nullptr;
  const size_t userLength = std::strlen(cszUserName);
  const size_t passwordLength = std::strlen(cszPassword);
  // RFC 1929 carries each length in one byte.
  if (userLength < 1 || userLength > 255 || passwordLength < 1 || passwordLength > 255) return nullptr;

  os::SocketHandle s = os::OpenTcpSocket(os::FamilyInet());
  if (s == os::kNoSocket) return nullptr;
  os::AddressParts local;
  local.family = os::FamilyInet();
  local.port = m_LocalAddress.uPort;
  std::memcpy(local.address, &m_LocalAddress.uAddress, 4);
  uint32_t proxyAddress = 0, targetAddress = 0;
  if (!os::BindSocket(s, os::MakeSockAddr(local)) || !os::ResolveIPv4(cszProxyHost, &proxyAddress) ||
      !os::ResolveIPv4(cszIPAddress, &targetAddress)) {
    os::CloseSocketAbortive(s);
    return nullptr;
  }
  os::AddressParts proxy;
  proxy.family = os::FamilyInet();
  proxy.port = static_cast<uint16_t>(nProxyPort);
  std::memcpy(proxy.address, &proxyAddress, 4);
  int connected;
  while ((connected = os::ConnectSocket(s, os::MakeSockAddr(proxy))) != 0 &&
         os::IsInterruptedError(os::SocketError())) {
  }
  if (connected != 0) {
    os::CloseSocketAbortive(s);
    return nullptr;
  }

  // From here the stream owns the socket; releasing it closes abortively.
  KG_SocketStream* pStream = new KG_SocketStream(s, KG_IPv4Address{});
  // Releases the stream on each early return below; only the Detach at the end lets it live on.
  KG_ComPtr<IKG_SocketStream> hold(pStream);
  const KG_TimeVal exchangeWait = {3, 0};
  pStream->SetTimeout(&exchangeWait);

  // SOCKS version 5 offering one method, 2, which is user name and password. A proxy that picks
  // another method is refused.
  const uint8_t greeting[3] = {0x05, 0x01, 0x02};
  uint8_t reply[10];
  if (pStream->SendAll(greeting, 3) != 1 || pStream->RecvAll(reply, 2) != 1 || reply[0] != 0x05 || reply[1] != 0x02)
    return nullptr;

  // Sized for the longest login: version, two length bytes and two texts of 255. User "ab" with
  // password "xyz" takes 8 bytes: 01 02 a b 03 x y z.
  uint8_t auth[3 + 255 + 255];
  size_t n = 0;
  auth[n++] = 0x01;
  auth[n++] = static_cast<uint8_t>(userLength);
  std::memcpy(auth + n, cszUserName, userLength);
  n += userLength;
  auth[n++] = static_cast<uint8_t>(passwordLength);
  std::memcpy(auth + n, cszPassword, passwordLength);
  n += passwordLength;
  if (pStream->SendAll(auth, static_cast<uint32_t>(n)) != 1 || pStream->RecvAll(reply, 2) != 1 || reply[0] != 0x01 ||
      reply[1] != 0x00)
    return nullptr;

  // Version 5, connect command, reserved byte, IPv4 address type. The port follows the address
  // high byte first, so 8080 is sent as 1F 90.
  uint8_t request[10] = {0x05, 0x01, 0x00, 0x01};
  std::memcpy(request + 4, &targetAddress, 4);
  request[8] = static_cast<uint8_t>(nPort >> 8);
  request[9] = static_cast<uint8_t>(nPort);
  // The first four bytes give the result and the address type. Only an IPv4 reply is accepted,
  // which fixes the rest at six bytes.
  if (pStream->SendAll(request, 10) != 1 || pStream->RecvAll(reply, 4) != 1 || reply[0] != 0x05 || reply[1] != 0x00 ||
      reply[3] != 0x01 || pStream->RecvAll(reply + 4, 6) != 1)
    return nullptr;

  KG_IPv4Address bound;
  std::memcpy(&bound.uAddress, reply + 4, 4);
  bound.uPort = static_cast<uint16_t>((reply[8] << 8) | reply[9]);
  pStream->SetRemoteIPv4(bound);
  // Replaces the three-second exchange timeout before the caller gets the stream.
  pStream->SetTimeout(nullptr);
  return hold.Detach();
}

IKG_SocketStream* KG_SocketConnector::ConnectSecurityThroughProxy(const char* cszProxyHost, int nProxyPort,
                                                                  const char* cszUserName, const char* cszPassword,
                                                                  const char* cszIPAddress, int nPort, int nCipherKind,
                                                                  bool bSendCheck, bool bRecvCheck) {
  KG_ComPtr<IKG_SocketStream> piPlain(
      ConnectThroughProxy(cszProxyHost, nProxyPort, cszUserName, cszPassword, cszIPAddress, nPort));
  if (!piPlain) return nullptr;
  // The server's key message must arrive as the first packet; 20 seconds are allowed for it, then
  // the timeout is replaced again.
  const KG_TimeVal keyWait = {20, 0};
  piPlain->SetTimeout(&keyWait);
  KG_ComPtr<IKG_Buffer> piKeyBuffer;
  const int nRetCode = piPlain->Recv(piKeyBuffer.Receive());
  piPlain->SetTimeout(nullptr);
  if (nRetCode < 1 || !piKeyBuffer) return nullptr;
  // MakeSecurityStream reads these members, so they must be set before it is called.
  m_nCipherKind = nCipherKind;
  m_bSendCheck = bSendCheck;
  m_bRecvCheck = bRecvCheck;
  // The local pointer drops its reference on return; on success the security stream keeps the
  // plain one alive, otherwise the connection ends here.
  return MakeSecurityStream(piPlain.Get(), BufferBytes(piKeyBuffer.Get()), piKeyBuffer->GetSize());
}

// Fills two records: the IPv4 one that the proxy path binds to, and the general bind address.
// Null, empty or unreadable text selects the any address, and the result is 1 in those cases too.
int KG_SocketConnector::SetLocalAddress(const char* cszAddress, int nPort) {
  uint8_t v4[4] = {};
  const bool text = cszAddress && cszAddress[0];
  const bool isV4 = text && os::ParseIPv4(cszAddress, v4);
  std::memcpy(&m_LocalAddress.uAddress, v4, 4);  // any address unless it parsed
  m_LocalAddress.uPort = static_cast<uint16_t>(nPort);

  os::AddressParts bind;
  bind.family = os::FamilyInet();
  uint8_t v6[16];
  if (text && os::ParseIPv6(cszAddress, v6)) {
    bind.family = os::FamilyInet6();
    std::memcpy(bind.address, v6, 16);
    bind.port = static_cast<uint16_t>(nPort);
  } else if (isV4) {
    std::memcpy(bind.address, v4, 4);
  }
  m_BindAddress = os::MakeSockAddr(bind);
  return 1;
}

void KG_SocketConnector::ResetLocalAddress(int nFamily) {
  os::AddressParts any;
  // A family other than IPv6 is treated as IPv4.
  any.family = nFamily == os::FamilyInet6() ? os::FamilyInet6() : os::FamilyInet();
  m_BindAddress = os::MakeSockAddr(any);
}

// ---- MultiSocketConnector ----

MultiSocketConnector::MultiSocketConnector(int nRecvBufferSize, int nSendBufferSize)
    : m_nRecvBufferSize(nRecvBufferSize), m_nSendBufferSize(nSendBufferSize) {}

MultiSocketConnector::~MultiSocketConnector() { Close(); }

void MultiSocketConnector::Close() {
  // The entries stay in the list, so Connect can start them again.
  for (auto& entry : m_Entries) entry.connector->Close();
}

int MultiSocketConnector::AddAddress(const char* cszHost, int nPort) {
  // A null host is stored as empty text. The entry gets its own connector, but nothing is opened
  // before Connect.
  m_Entries.push_back(
      {cszHost ? cszHost : "", nPort, std::make_unique<KG_SocketConnector>(m_nRecvBufferSize, m_nSendBufferSize)});
  return 1;
}

// Starts an asynchronous connect on each entry, with the default timeout; the caller then polls
// CheckConnectResult for the stream.
IKG_SocketStream* MultiSocketConnector::Connect() {
  IKG_SocketStream* piFirst = nullptr;
  for (auto& entry : m_Entries) {
    entry.connector->SetRequestHeader(m_bRequestHeader);
    IKG_SocketStream* piStream = entry.connector->Connect(entry.host.c_str(), entry.port, nullptr, false, true);
    if (piStream && !piFirst)
      piFirst = piStream;
    else if (piStream)
      piStream->Release();
  }
  return piFirst;
}

int MultiSocketConnector::CheckConnectResult(IKG_SocketStream** ppSocketStream) {
  static const char kLogFunction[] = "MultiSocketConnector::CheckConnectResult";
  KG_CHECK(ppSocketStream, 0);
  *ppSocketStream = nullptr;
  bool anyAlive = false;
  for (auto& entry : m_Entries) {
    if (entry.connector->CheckConnectResult(ppSocketStream) == 1) {
      // The first entry to finish wins, in the order of AddAddress when several are ready. The
      // others stay open until Close.
      if (*ppSocketStream) return 1;
      anyAlive = true;
    }
  }
  // Still pending: one live entry is enough, and failed entries count only when none is left.
  if (anyAlive) return 1;
  KG_REPORT_FAILED("!nAllFailed");
  return 0;
}
