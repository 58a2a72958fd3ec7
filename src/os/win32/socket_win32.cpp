/*
 * Implements the portable socket calls on Winsock. NetStartup has to succeed before the other
 * calls can work. Handles are converted between SocketHandle and SOCKET at each call, and a
 * negative handle stands for no socket. Most calls report failure as false or -1 and leave the
 * reason to SocketError(). Connecting without blocking combines ConnectSocket, PollConnect and
 * PendingSocketError, in that order.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "os/socket.h"

namespace os {

static SOCKET Raw(SocketHandle s) { return static_cast<SOCKET>(s); }
// INVALID_SOCKET is an unsigned value, so it is mapped to kNoSocket explicitly.
static SocketHandle Handle(SOCKET s) { return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(s); }

bool NetStartup() {
  static std::once_flag once;
  static bool started = false;
  // WSAStartup runs once even when several threads arrive together, and later calls return that
  // first result, including a failure.
  std::call_once(once, [] {
    WSADATA data;
    started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return started;
}

int SocketError() { return WSAGetLastError(); }
bool IsInterruptedError(int code) { return code == WSAEINTR; }
// A non-blocking connect that is under way reports WSAEWOULDBLOCK, so callers treat these codes as
// a reason to wait, not as a failure.
bool IsWouldBlockError(int code) {
  return code == WSAEWOULDBLOCK || code == ERROR_IO_PENDING || code == WSAEINPROGRESS;
}

SocketHandle OpenTcpSocket(int family) { return Handle(::socket(family, SOCK_STREAM, IPPROTO_TCP)); }

void CloseSocketAbortive(SocketHandle s) {
  if (s < 0) return;
  // Lingering switched on with a time of zero makes closesocket drop unsent data and reset the
  // connection instead of closing it gracefully.
  linger lg{1, 0};
  ::setsockopt(Raw(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof(lg));
  ::closesocket(Raw(s));
}

void CloseSocket(SocketHandle s) {
  if (s >= 0) ::closesocket(Raw(s));
}

bool SetNonBlocking(SocketHandle s, bool on) {
  u_long mode = on ? 1 : 0;
  return ::ioctlsocket(Raw(s), FIONBIO, &mode) == 0;
}

bool BindSocket(SocketHandle s, const SockAddrRecord& address) {
  return ::bind(Raw(s), reinterpret_cast<const sockaddr*>(address.bytes), static_cast<int>(address.length)) == 0;
}

int ConnectSocket(SocketHandle s, const SockAddrRecord& address) {
  return ::connect(Raw(s), reinterpret_cast<const sockaddr*>(address.bytes), static_cast<int>(address.length)) == 0
             ? 0
             : -1;
}

// Returns 0 when no error is pending, the error code if there is one, or -1 if the query itself
// fails. Reading SO_ERROR also clears it.
int PendingSocketError(SocketHandle s) {
  int value = 0;
  int len = sizeof(value);
  if (::getsockopt(Raw(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&value), &len) != 0) return -1;
  return value;
}

bool SetReceiveBufferSize(SocketHandle s, int size) {
  return ::setsockopt(Raw(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof(size)) == 0;
}

bool SetSendBufferSize(SocketHandle s, int size) {
  return ::setsockopt(Raw(s), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof(size)) == 0;
}

// The results are ignored, so a refused option leaves the connection usable with its default
// behaviour.
void SetKeepAliveAndNoDelay(SocketHandle s) {
  int one = 1;
  ::setsockopt(Raw(s), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one), sizeof(one));
  ::setsockopt(Raw(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
}

// May send fewer bytes than asked, so the caller has to continue with the rest.
int SocketSend(SocketHandle s, const void* data, int length) {
  int n = ::send(Raw(s), static_cast<const char*>(data), length, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

// Returns 0 when the peer has closed its side, and -1 on an error, which includes having no data
// yet on a non-blocking socket.
int SocketRecv(SocketHandle s, void* data, int length) {
  int n = ::recv(Raw(s), static_cast<char*>(data), length, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

// Returns 1 when the socket is ready, 0 on timeout and -1 on error. A null timeout waits without
// limit, while a timeout of zero only checks.
static int Wait(SocketHandle s, bool write, const WaitTime* timeout) {
  if (s < 0) {
    // The error is set by hand so that SocketError() has a reason even though no Winsock call was
    // made.
    WSASetLastError(WSAENOTSOCK);
    return -1;
  }
  fd_set set;
  FD_ZERO(&set);
  FD_SET(Raw(s), &set);
  timeval tv{};
  if (timeout) {
    tv.tv_sec = timeout->seconds;
    tv.tv_usec = timeout->microseconds;
  }
  // Winsock ignores the first argument of select, so 0 will do.
  int n = ::select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, timeout ? &tv : nullptr);
  if (n == SOCKET_ERROR) return -1;
  return n > 0 ? 1 : 0;
}

int WaitReadable(SocketHandle s, const WaitTime* timeout) { return Wait(s, false, timeout); }
int WaitWritable(SocketHandle s, const WaitTime* timeout) { return Wait(s, true, timeout); }

// Checks a connect in progress without waiting: 0 means undecided, 1 means it has ended either
// way, and PendingSocketError then tells success from failure.
int PollConnect(SocketHandle s) {
  if (s < 0) {
    WSASetLastError(WSAENOTSOCK);
    return -1;
  }
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(Raw(s), &writable);
  // Winsock reports a failed connect in the exception set, not the writable one; without this set,
  // a refused connect would look like one still in progress.
  FD_SET(Raw(s), &failed);
  timeval zero{};
  int n = ::select(0, nullptr, &writable, &failed, &zero);
  if (n == SOCKET_ERROR) return -1;
  return n > 0 ? 1 : 0;
}

bool ResolveFirstAddress(const char* host, int port, SockAddrRecord* out) {
  // Sixteen bytes hold any 32-bit int: at most 11 characters and the terminator.
  char service[16];
  std::snprintf(service, sizeof(service), "%d", port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host, service, &hints, &list) != 0 || !list) return false;
  // An address too large for the record is refused rather than cut, and the list is freed in
  // either case.
  bool ok = list->ai_addrlen <= sizeof(out->bytes);
  if (ok) {
    out->length = static_cast<uint32_t>(list->ai_addrlen);
    std::memcpy(out->bytes, list->ai_addr, list->ai_addrlen);
  }
  ::freeaddrinfo(list);
  return ok;
}

bool ResolveIPv4(const char* host, uint32_t* address) {
  addrinfo hints{};
  // Asking for AF_INET alone is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &list) != 0 || !list) return false;
  // The four bytes stay in network order, ready to be copied into AddressParts.
  std::memcpy(address, &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr, 4);
  ::freeaddrinfo(list);
  return true;
}

// inet_pton returns 0 for malformed text and -1 for an error, so the result is compared with 1.
bool ParseIPv4(const char* text, uint8_t out[4]) { return ::inet_pton(AF_INET, text, out) == 1; }
bool ParseIPv6(const char* text, uint8_t out[16]) { return ::inet_pton(AF_INET6, text, out) == 1; }

SocketHandle ListenLoopback(uint16_t* port, int family) {
  // Port 0 lets the system choose a free port. getsockname then writes the bound address over the
  // record, and SplitSockAddr takes the port from it.
  AddressParts parts = LoopbackAddress(0, family);
  SockAddrRecord record = MakeSockAddr(parts);
  SocketHandle s = OpenTcpSocket(parts.family);
  if (s == kNoSocket) return kNoSocket;
  int length = static_cast<int>(record.length);
  if (!BindSocket(s, record) || ::listen(Raw(s), 16) != 0 ||
      ::getsockname(Raw(s), reinterpret_cast<sockaddr*>(record.bytes), &length) != 0 ||
      !SplitSockAddr(record, &parts)) {
    CloseSocket(s);
    return kNoSocket;
  }
  *port = parts.port;
  return s;
}

SocketHandle AcceptConnection(SocketHandle listener) { return Handle(::accept(Raw(listener), nullptr, nullptr)); }

bool SetSocketTimeouts(SocketHandle s, int seconds) {
  // For example, 5 seconds become 5000.
  DWORD ms = static_cast<DWORD>(seconds) * 1000;  // Winsock takes milliseconds
  return ::setsockopt(Raw(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof(ms)) == 0 &&
         ::setsockopt(Raw(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof(ms)) == 0;
}

void ShutdownReceive(SocketHandle s) { ::shutdown(Raw(s), SD_RECEIVE); }

}  // namespace os
