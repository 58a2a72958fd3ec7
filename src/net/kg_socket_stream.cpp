/*
 * Moves data over one connected socket, either as raw bytes or as packets whose header gives their
 * size. SendAll and RecvAll are the blocking loops under the plain stream's framed calls: sending
 * formats a packet and pushes it out, receiving reads the header first and then the number of
 * bytes it announces. The buffered stream replaces only the framed receive; it keeps a partial
 * packet between calls, so a caller can poll, and it needs a successful Init first. The socket,
 * the time-out and the last error are shared by both kinds of stream, and the reference count
 * decides when the socket is closed.
 */
#include "net/kg_socket_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "net/kglog.h"
#include "net/packet_format.h"

namespace {

constexpr uint32_t kRawRecvSize = 4096;
// Only a starting capacity: AssemblePacket swaps in a larger buffer when a packet announces more.
constexpr uint32_t kInitialRecvBufferSize = 65535;
// One send or recv call moves at most this much; the loops go on from there.
constexpr uint32_t kMaxChunk = 1u << 30;

}  // namespace

// The count starts at 1, so the creator holds the first reference. m_RemoteSockAddr keeps its
// default here, and GetRemoteAddressString then falls back on the IPv4 record.
KG_SocketStream::KG_SocketStream(os::SocketHandle nSocket, const KG_IPv4Address& remote)
    : m_nSocket(nSocket),
      m_RemoteIPv4(remote),
      m_uMaxProtocolSize(kgnet::kDefaultMaxProtocolSize),
      m_nCompressMode(kgnet::kCompressSnappy) {}

// The IPv4 record stays zero here, so GetRemoteAddress reports address 0 and port 0 until
// SetRemoteIPv4 is called.
KG_SocketStream::KG_SocketStream(os::SocketHandle nSocket, const os::SockAddrRecord& remote)
    : m_nSocket(nSocket),
      m_RemoteSockAddr(remote),
      m_uMaxProtocolSize(kgnet::kDefaultMaxProtocolSize),
      m_nCompressMode(kgnet::kCompressSnappy) {}

KG_SocketStream::~KG_SocketStream() {
  os::CloseSocketAbortive(m_nSocket);
  m_nSocket = os::kNoSocket;
}

KG_HRESULT KG_SocketStream::QueryInterface(const KG_IID&, void**) { return -1; }

uint32_t KG_SocketStream::AddRef() { return static_cast<uint32_t>(++m_nRefCount); }

// The new count is kept in a local because no member may be touched after `delete this`.
uint32_t KG_SocketStream::Release() {
  const int32_t count = --m_nRefCount;
  if (count == 0) delete this;
  return count > 0 ? static_cast<uint32_t>(count) : 0;
}

int KG_SocketStream::SetTimeout(const KG_TimeVal* pTimeout) {
  m_Timeout = pTimeout ? *pTimeout : KG_TimeVal{-1, -1};
  return 1;
}

// The result is either null or `storage` itself, so the caller's variable must outlive the wait.
const os::WaitTime* KG_SocketStream::WaitLimit(os::WaitTime* storage) const {
  // Any negative part counts as unset: select() would refuse it.
  if (m_Timeout.tv_sec < 0 || m_Timeout.tv_usec < 0) return nullptr;
  *storage = {m_Timeout.tv_sec, m_Timeout.tv_usec};
  return storage;
}

// Unlike WaitLimit, this passes the caller's values on unchanged; only a null pointer means no
// limit.
static const os::WaitTime* ToWait(const KG_TimeVal* pTimeout, os::WaitTime* storage) {
  if (!pTimeout) return nullptr;
  *storage = {pTimeout->tv_sec, pTimeout->tv_usec};
  return storage;
}

int KG_SocketStream::CheckCanSend(const KG_TimeVal* pTimeout) {
  os::WaitTime wait;
  int result = os::WaitWritable(m_nSocket, ToWait(pTimeout, &wait));
  if (result < 0) RecordError();
  return result;
}

int KG_SocketStream::CheckCanRecv(const KG_TimeVal* pTimeout) {
  os::WaitTime wait;
  int result = os::WaitReadable(m_nSocket, ToWait(pTimeout, &wait));
  if (result < 0) RecordError();
  return result;
}

// A length of 0 is an error, not an empty success, so sending an empty buffer raw gives -1.
int KG_SocketStream::SendAll(const uint8_t* data, uint32_t length) {
  if (m_nSocket < 0 || !data || length == 0) return -1;
  os::WaitTime storage;
  const os::WaitTime* limit = WaitLimit(&storage);
  while (length > 0) {
    // Every wait gets the full limit again. With a 5 second time-out, three pieces that each need
    // 4 seconds take 12 seconds and still succeed.
    int ready = os::WaitWritable(m_nSocket, limit);
    if (ready == 0) return 0;
    if (ready < 0) {
      // An interrupted wait has moved nothing, so `data` and `length` still fit and the pass can
      // simply be repeated.
      if (os::IsInterruptedError(os::SocketError())) continue;
      RecordError();
      return -1;
    }
    // The cap keeps the cast to int positive: of 3,000,000,000 bytes the first call is offered
    // 1,073,741,824. A short send is normal, and the loop goes on from what was really taken.
    int sent = os::SocketSend(m_nSocket, data, static_cast<int>(std::min(length, kMaxChunk)));
    if (sent == 0) return -1;
    if (sent < 0) {
      if (os::IsInterruptedError(os::SocketError())) continue;
      RecordError();
      return -1;
    }
    data += sent;
    length -= static_cast<uint32_t>(sent);
  }
  return 1;
}

// The receiving twin of SendAll. When the peer closes, the result is -1 but m_nLastError keeps its
// earlier value, since no socket error occurred.
int KG_SocketStream::RecvAll(uint8_t* data, uint32_t length) {
  if (m_nSocket < 0 || !data || length == 0) return -1;
  os::WaitTime storage;
  const os::WaitTime* limit = WaitLimit(&storage);
  while (length > 0) {
    int ready = os::WaitReadable(m_nSocket, limit);
    if (ready == 0) return 0;
    if (ready < 0) {
      if (os::IsInterruptedError(os::SocketError())) continue;
      RecordError();
      return -1;
    }
    int received = os::SocketRecv(m_nSocket, data, static_cast<int>(std::min(length, kMaxChunk)));
    if (received == 0) return -1;  // closed by the peer
    if (received < 0) {
      if (os::IsInterruptedError(os::SocketError())) continue;
      RecordError();
      return -1;
    }
    data += received;
    length -= static_cast<uint32_t>(received);
  }
  return 1;
}

int KG_SocketStream::FramedSend(IKG_Buffer* piBuffer, uint32_t uReservedSize, const char* kLogFunction) {
  if (!piBuffer || m_nSocket < 0) return -1;
  // The smart pointer takes over a reference without adding one, so this AddRef balances the
  // release it makes on return. It keeps the buffer alive for the whole send.
  piBuffer->AddRef();
  KG_ComPtr<IKG_Buffer> hold(piBuffer);
  // Must live until SendAll returns, because `packet` may point into this buffer.
  KG_ComPtr<IKG_Buffer> compressed;
  uint8_t* packet = nullptr;
  uint32_t uBufferSize = 0;
  if (!kgnet::FormatSendBuffer(piBuffer, uReservedSize, m_nCompressMode, compressed.Receive(), &packet, &uBufferSize))
    return -1;
  // The limit applies to the bytes that go on the wire, after formatting, not to the size of the
  // caller's buffer.
  KG_CHECK(uBufferSize <= GetMaxProtocolSize(), -1);
  return SendAll(packet, uBufferSize);
}

int KG_SocketStream::Send(IKG_Buffer* piBuffer) { return FramedSend(piBuffer, 0, "KG_SocketStream::Send"); }

int KG_SocketStream::SendReservedBuffer(IKG_Buffer* piBuffer, uint32_t uReservedSize) {
  return FramedSend(piBuffer, uReservedSize, "KG_SocketStream::SendReservedBuffer");
}

int KG_SocketStream::SendRawData(IKG_Buffer* piBuffer) {
  if (!piBuffer || m_nSocket < 0) return -1;
  piBuffer->AddRef();
  KG_ComPtr<IKG_Buffer> hold(piBuffer);
  // No header, compression or size limit is applied here; the peer sees just these bytes.
  return SendAll(BufferBytes(piBuffer), piBuffer->GetSize());
}

int KG_SocketStream::FramedRecv(IKG_Buffer** ppiBuffer, uint32_t uReservedSize, const char* kLogFunction) {
  if (!ppiBuffer) return -1;
  *ppiBuffer = nullptr;
  uint8_t uchHeader[kgnet::kScratchHeaderLength];
  int nRetCode = RecvAll(uchHeader, 2);
  if (nRetCode != 1) {
    KG_REPORT_FAILED_CODE("nRetCode > 0", -1);
    return -1;
  }
  // The first two bytes are enough to tell how long the whole header is; a longer one is completed
  // before it is parsed.
  uint32_t uPackHeaderLength = kgnet::HeaderLengthFor(kgnet::ReadU16(uchHeader));
  uint64_t uPackSize = 0;
  if (uPackHeaderLength > 2) {
    KG_CHECK_AS(uPackHeaderLength > 2, "uPackHeaderLength > sizeof(WORD)", -1);
    KG_CHECK_AS(uPackHeaderLength <= sizeof(uchHeader), "uPackHeaderLength <= sizeof(uchHeader)", -1);
    nRetCode = RecvAll(uchHeader + 2, uPackHeaderLength - 2);
    KG_CHECK(nRetCode == 1, -1);
    nRetCode = kgnet::ParseHeader(uchHeader, uPackHeaderLength, &uPackHeaderLength, &uPackSize);
    KG_CHECK(nRetCode, -1);
    // The size includes the header, so this demands at least one carried byte. It also keeps the
    // subtraction below from wrapping and RecvAll from being asked for 0 bytes.
    KG_CHECK(uPackSize > uPackHeaderLength, -1);
    KG_CHECK(uPackSize <= GetMaxProtocolSize(), -1);
  } else {
    kgnet::ParseHeader(uchHeader, 2, &uPackHeaderLength, &uPackSize);
    KG_CHECK(uPackSize > uPackHeaderLength, -1);
  }
  const uint32_t uCarried = static_cast<uint32_t>(uPackSize - uPackHeaderLength);
  const bool compressed = kgnet::IsCompressedHeader(kgnet::ReadU16(uchHeader));

  KG_ComPtr<IKG_Buffer> piBuffer;
  uint8_t* target;
  // A compressed body is read whole into a temporary buffer, and DecodeProtocol deals with the
  // reserved part. An uncompressed one is read straight into its final place.
  if (compressed || uReservedSize == 0) {
    piBuffer.Reset(CreateBuffer(uCarried));
    KG_CHECK(piBuffer, -1);
    target = BufferBytes(piBuffer.Get());
  } else {
    KG_CHECK_AS(uCarried > uReservedSize, "piBuffer", -1);
    piBuffer.Reset(CreateBuffer(uCarried - uReservedSize));
    KG_CHECK(piBuffer, -1);
    // Must come before the target is moved back, or the read would write in front of the buffer's
    // memory.
    KG_CHECK(piBuffer->GetReserveSize() >= uReservedSize, -1);
    // The first carried bytes land in the reserve in front of the data. With 20 carried and 4
    // reserved, the buffer has size 16 and the read starts 4 bytes before it.
    target = BufferBytes(piBuffer.Get()) - uReservedSize;
  }
  nRetCode = RecvAll(target, uCarried);
  if (nRetCode != 1) {
    KG_REPORT_FAILED_CODE("nRetCode > 0", nRetCode);
    return nRetCode == 0 ? 0 : -1;
  }
  if (compressed) {
    KG_ComPtr<IKG_Buffer> decoded;
    if (!kgnet::DecodeProtocol(uchHeader, BufferBytes(piBuffer.Get()), uCarried, uReservedSize, decoded.Receive()))
      return -1;
    piBuffer = std::move(decoded);
  }
  *ppiBuffer = piBuffer.Detach();
  return 1;
}

int KG_SocketStream::Recv(IKG_Buffer** ppiBuffer) { return FramedRecv(ppiBuffer, 0, "KG_SocketStream::Recv"); }

int KG_SocketStream::RecvReservedBuffer(IKG_Buffer** ppiBuffer, uint32_t uReservedSize) {
  return FramedRecv(ppiBuffer, uReservedSize, "KG_SocketStream::RecvReservedBuffer");
}

// Gathers until 4096 bytes are held, a wait runs out or the connection ends. A time-out of {0, 0}
// therefore takes just what has already arrived.
int KG_SocketStream::RecvRawData(IKG_Buffer** ppiBuffer) {
  if (!ppiBuffer) return -1;
  *ppiBuffer = nullptr;
  if (m_nSocket < 0) return -1;
  KG_ComPtr<IKG_Buffer> piBuffer(CreateBuffer(kRawRecvSize));
  if (!piBuffer) return -1;
  uint8_t* data = BufferBytes(piBuffer.Get());
  os::WaitTime storage;
  const os::WaitTime* limit = WaitLimit(&storage);
  uint32_t received = 0;
  int outcome = 1;
  while (received < kRawRecvSize) {
    int ready = os::WaitReadable(m_nSocket, limit);
    if (ready <= 0) {
      if (ready < 0) RecordError();
      outcome = -2;
      break;
    }
    int n = os::SocketRecv(m_nSocket, data + received, static_cast<int>(kRawRecvSize - received));
    if (n < 0) {
      const int error = os::SocketError();
      if (os::IsInterruptedError(error)) continue;
      if (os::IsWouldBlockError(error)) {
        outcome = -2;
        break;
      }
      m_nLastError = error;
      outcome = -1;
      break;
    }
    if (n == 0) {
      RecordError();
      outcome = -1;
      break;
    }
    received += static_cast<uint32_t>(n);
  }
  // The outcome counts only when nothing was read. If 300 bytes arrive and the peer then closes,
  // this call returns those 300 with result 1.
  if (received == 0) return outcome;
  piBuffer->SetSmallerSize(received);
  *ppiBuffer = piBuffer.Detach();
  return 1;
}

// A zero-length send adds nothing to the TCP stream, so packet framing is undisturbed. True means
// only that the call reported no error.
bool KG_SocketStream::IsAlive() {
  if (m_nSocket < 0) return false;
  char none = 0;
  return os::SocketSend(m_nSocket, &none, 0) >= 0;
}

int KG_SocketStream::GetRemoteAddress(uint32_t* puAddress, uint16_t* puPort) {
  if (m_nSocket < 0) return 0;
  if (puAddress) *puAddress = m_RemoteIPv4.uAddress;
  if (puPort) *puPort = m_RemoteIPv4.uPort;
  return 1;
}

// Hands out a pointer into the stream, not a copy: it is valid only while the stream lives. It is
// set even when the result is 0.
int KG_SocketStream::GetRemoteSockAddr(const os::SockAddrRecord** ppRecord) {
  if (!ppRecord) return 0;
  *ppRecord = &m_RemoteSockAddr;
  return m_RemoteSockAddr.length == 0 ? 0 : 1;
}

int KG_SocketStream::GetRemoteAddressString(uint16_t* puPort, char* pszText, uint32_t uTextSize) {
  os::AddressParts parts;
  if (!os::SplitSockAddr(m_RemoteSockAddr, &parts)) {
    // A proxy stream knows only its IPv4 record.
    if (m_RemoteSockAddr.length != 0 || m_RemoteIPv4.uAddress == 0) return 0;
    parts.family = os::FamilyInet();
    parts.port = m_RemoteIPv4.uPort;
    // Copied as it lies in memory: the address is already in network order, the order in which
    // FormatAddressText prints the bytes.
    std::memcpy(parts.address, &m_RemoteIPv4.uAddress, 4);
  }
  if (!FormatAddressText(parts, pszText, uTextSize)) return 0;
  // Written only after the text has fitted, so a failed call leaves the caller's port alone.
  if (puPort) *puPort = parts.port;
  return 1;
}

int KG_SocketStream::SetUserData(uint32_t uUserData) {
  m_uUserData = uUserData;
  return 1;
}

int KG_SocketStream::SetCompressMode(int nMode) {
  m_nCompressMode = nMode;
  return 1;
}

int KG_SocketStream::SetMaxProtocolSize(uint32_t uSize) {
  m_uMaxProtocolSize = uSize;
  return 1;
}

bool FormatAddressText(const os::AddressParts& parts, char* pszText, uint32_t uTextSize) {
  if (!pszText || uTextSize == 0) return false;
  // The longest form, eight groups of four digits with seven colons, takes 39 characters.
  char text[64];
  const uint8_t* a = parts.address;
  if (parts.family == os::FamilyInet()) {
    std::snprintf(text, sizeof(text), "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  } else if (parts.family == os::FamilyInet6()) {
    uint16_t words[8];
    for (int i = 0; i < 8; ++i) words[i] = static_cast<uint16_t>((a[2 * i] << 8) | a[2 * i + 1]);
    // Longest run of two or more zero groups (the first of equal runs).
    int bestBase = -1, bestLength = 0;
    for (int i = 0; i < 8;) {
      if (words[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && words[j] == 0) ++j;
      // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
      // 2001:db8::1:0:0:1. A lone zero group is printed as "0".
      if (j - i > bestLength && j - i >= 2) {
        bestBase = i;
        bestLength = j - i;
      }
      i = j;
    }
    // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible) keep a dotted tail.
    const bool dottedTail = bestBase == 0 && (bestLength == 6 || (bestLength == 5 && words[5] == 0xFFFF));
    size_t n = 0;
    // With a dotted tail the last two groups are left to the four decimal numbers.
    const int groups = dottedTail ? 6 : 8;
    for (int i = 0; i < groups; ++i) {
      if (i == bestBase) {
        n += static_cast<size_t>(std::snprintf(text + n, sizeof(text) - n, "::"));
        // The loop's own increment completes the skip: a run of 2 at group 2 sets `i` to 3, and
        // the next pass starts at 4.
        i += bestLength - 1;
        continue;
      }
      // The group right after the run needs no colon, as "::" already separates it. With no run
      // the sum is -1, which matches no group.
      if (i > 0 && i != bestBase + bestLength) text[n++] = ':';
      n += static_cast<size_t>(std::snprintf(text + n, sizeof(text) - n, "%x", words[i]));
    }
    if (dottedTail) {
      if (bestBase + bestLength < 6) text[n++] = ':';
      std::snprintf(text + n, sizeof(text) - n, "%d.%d.%d.%d", a[12], a[13], a[14], a[15]);
    } else {
      text[n] = '\0';
    }
  } else {
    return false;
  }
  const size_t length = std::strlen(text);
  if (length + 1 > uTextSize) return false;
  std::memcpy(pszText, text, length + 1);
  return true;
}

// ---- KG_BufferedSocketStream ----

KG_BufferedSocketStream::~KG_BufferedSocketStream() {
  if (m_piRecvBuffer) m_piRecvBuffer->Release();
}

// Receiving gives -1 until this has succeeded. A repeated call changes nothing, so a partly
// assembled packet survives it.
bool KG_BufferedSocketStream::Init() {
  if (m_piRecvBuffer) return true;
  m_piRecvBuffer = CreateBuffer(kInitialRecvBufferSize);
  if (!m_piRecvBuffer) return false;
  m_pRecvData = BufferBytes(m_piRecvBuffer);
  m_uRecvCapacity = m_piRecvBuffer->GetCapacity();
  m_uRecvHeld = 0;
  return true;
}

// Polls with a zero wait, whatever the stream's time-out; RecvReservedBuffer waits up to that
// time-out instead.
int KG_BufferedSocketStream::Recv(IKG_Buffer** ppiBuffer) {
  return AssemblePacket(ppiBuffer, 0, true, "KG_BufferedSocketStream::Recv");
}

int KG_BufferedSocketStream::RecvReservedBuffer(IKG_Buffer** ppiBuffer, uint32_t uReservedSize) {
  return AssemblePacket(ppiBuffer, uReservedSize, false, "KG_BufferedSocketStream::RecvReservedBuffer");
}

// Each pass works out from the bytes held how many are needed next, then reads towards that
// target. For a 10-byte packet with a 2-byte header the target is 2, then 10, and 8 bytes are
// delivered. Progress lives in the members, so a result of -2 loses nothing and the next call goes
// on.
int KG_BufferedSocketStream::AssemblePacket(IKG_Buffer** ppiRetBuffer, uint32_t uReservedSize, bool bPoll,
                                            const char* kLogFunction) {
  if (!ppiRetBuffer) return -1;
  *ppiRetBuffer = nullptr;
  if (!m_piRecvBuffer || m_nSocket < 0) return -1;
  for (;;) {
    uint32_t target = 2;
    if (m_uRecvHeld >= 2) {
      uint32_t uPackHeaderLength = 0;
      uint64_t uPackSize = 0;
      if (!kgnet::ParseHeader(m_pRecvData, m_uRecvHeld, &uPackHeaderLength, &uPackSize)) {
        // The header is still incomplete; the target becomes its full length.
        target = uPackHeaderLength;
      } else {
        KG_CHECK(uPackSize > uPackHeaderLength, -1);
        KG_CHECK(uPackSize <= GetMaxProtocolSize(), -1);
        // Leaves at least one byte beyond the reserved part, so the subtraction that sizes the
        // result cannot reach 0.
        if (uReservedSize > 0) KG_CHECK(uPackSize > uPackHeaderLength + uReservedSize, -1);
        const uint32_t uTotal = static_cast<uint32_t>(uPackSize);
        if (m_uRecvCapacity < uTotal) {
          IKG_Buffer* pNewBuffer = CreateBuffer(uTotal);
          KG_CHECK(pNewBuffer, -1);
          // The held bytes must be copied before the release, because m_pRecvData points into the
          // old buffer.
          std::memcpy(BufferBytes(pNewBuffer), m_pRecvData, m_uRecvHeld);
          m_piRecvBuffer->Release();
          m_piRecvBuffer = pNewBuffer;
          m_pRecvData = BufferBytes(pNewBuffer);
          m_uRecvCapacity = uTotal;
        }
        target = uTotal;
        // Equality is enough because a read never goes past the target; bytes of the next packet
        // stay in the socket.
        if (m_uRecvHeld == uTotal) {
          const uint8_t* carried = m_pRecvData + uPackHeaderLength;
          const uint32_t uCarried = uTotal - uPackHeaderLength;
          if (kgnet::IsCompressedHeader(kgnet::ReadU16(m_pRecvData))) {
            if (!kgnet::DecodeProtocol(m_pRecvData, carried, uCarried, uReservedSize, ppiRetBuffer)) return -1;
          } else {
            *ppiRetBuffer = CreateBuffer(uCarried - uReservedSize);
            KG_CHECK_AS(*ppiRetBuffer, "*ppiRetBuffer", -1);
            if ((*ppiRetBuffer)->GetReserveSize() < uReservedSize) {
              KG_REPORT_FAILED("(*ppiRetBuffer)->GetReserveSize() >= uReservedSize");
              (*ppiRetBuffer)->Release();
              *ppiRetBuffer = nullptr;
              return -1;
            }
            // The start of the carried data fills the reserve in front of the new buffer, the same
            // layout as FramedRecv gives.
            std::memcpy(BufferBytes(*ppiRetBuffer) - uReservedSize, carried, uCarried);
          }
          // The caller's packet has its own memory, so the receive buffer can be reused from its
          // start.
          m_uRecvHeld = 0;
          return 1;
        }
      }
    }

    os::WaitTime storage{0, 0};
    const os::WaitTime* limit = bPoll ? &storage : WaitLimit(&storage);
    int ready = os::WaitReadable(m_nSocket, limit);
    if (ready == 0) return -2;
    if (ready < 0) RecordError();  // the read below tells what is wrong

    int n = os::SocketRecv(m_nSocket, m_pRecvData + m_uRecvHeld,
                           static_cast<int>(std::min(target - m_uRecvHeld, kMaxChunk)));
    if (n < 1) {
      const int error = os::SocketError();
      if (n < 0 && os::IsInterruptedError(error)) continue;
      if (n < 0 && os::IsWouldBlockError(error)) return -2;
      // After a result of -1 from this read, a last error of 0 tells the caller that the peer
      // closed the connection.
      m_nLastError = n == 0 ? 0 : error;
      return -1;
    }
    m_uRecvHeld += static_cast<uint32_t>(n);
  }
}
