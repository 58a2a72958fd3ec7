/*
 * Implements the socket calls on BSD sockets, turning results into plain values: -1 or false for
 * failure, with the reason left in errno for SocketError. A non-blocking connection runs through
 * SetNonBlocking, ConnectSocket, PollConnect and finally PendingSocketError, which tells success
 * from failure. The wait functions share one poll-based helper. Name lookup and the loopback
 * listener exchange addresses as SockAddrRecord, whose bytes are handed to the system as a
 * sockaddr.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "os/socket.h"

namespace os {

bool NetStartup() { return true; }

// errno is overwritten by later failing calls, so read it right after the one in question.
int SocketError() { return errno; }
bool IsInterruptedError(int code) { return code == EINTR; }
// EINPROGRESS is what a non-blocking connect reports once under way, so one test serves connect,
// send and receive.
bool IsWouldBlockError(int code) { return code == EWOULDBLOCK || code == EAGAIN || code == EINPROGRESS; }

SocketHandle OpenTcpSocket(int family) {
  // SOCK_CLOEXEC keeps programs started by this process from inheriting the socket and holding the
  // connection open.
  int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  return s < 0 ? kNoSocket : s;
}

void CloseSocketAbortive(SocketHandle s) {
  if (s < 0) return;
  linger lg{1, 0};
  ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  ::close(static_cast<int>(s));
}

void CloseSocket(SocketHandle s) {
  // Closing kNoSocket does nothing, so cleanup paths need no test of their own.
  if (s >= 0) ::close(static_cast<int>(s));
}

bool SetNonBlocking(SocketHandle s, bool on) {
  // The present flags are read first so that changing O_NONBLOCK leaves the others as they were.
  int flags = ::fcntl(static_cast<int>(s), F_GETFL, 0);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(static_cast<int>(s), F_SETFL, flags) == 0;
}

bool BindSocket(SocketHandle s, const SockAddrRecord& address) {
  return ::bind(static_cast<int>(s), reinterpret_cast<const sockaddr*>(address.bytes), address.length) == 0;
}

int ConnectSocket(SocketHandle s, const SockAddrRecord& address) {
  return ::connect(static_cast<int>(s), reinterpret_cast<const sockaddr*>(address.bytes), address.length) == 0 ? 0 : -1;
}

int PendingSocketError(SocketHandle s) {
  int value = 0;
  socklen_t len = sizeof(value);
  // Reading SO_ERROR also clears it, so keep the value: a second call returns 0 even after a
  // failed connect.
  if (::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &value, &len) != 0) return -1;
  return value;
}

bool SetReceiveBufferSize(SocketHandle s, int size) {
  // Linux doubles the requested size and caps it at a system limit, so success does not mean
  // exactly this size.
  return ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) == 0;
}

bool SetSendBufferSize(SocketHandle s, int size) {
  return ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) == 0;
}

// The results are ignored: a socket that refuses either option still works, only without it.
void SetKeepAliveAndNoDelay(SocketHandle s) {
  int one = 1;
  ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  ::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

int SocketSend(SocketHandle s, const void* data, int length) {
  // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE and by default end
  // the process; now it returns -1 with EPIPE. The count may be less than length, and the caller
  // sends the rest.
  ssize_t n = ::send(static_cast<int>(s), data, static_cast<size_t>(length), MSG_NOSIGNAL);
  return n < 0 ? -1 : static_cast<int>(n);
}

int SocketRecv(SocketHandle s, void* data, int length) {
  ssize_t n = ::recv(static_cast<int>(s), data, static_cast<size_t>(length), 0);
  return n < 0 ? -1 : static_cast<int>(n);
}

// poll() rather than select(): no FD_SETSIZE limit on the handle. An error or
// hang-up counts as ready, as select() reports it; the next call tells which.
static int Wait(SocketHandle s, bool write, const WaitTime* timeout) {
  // poll() skips negative descriptors and would report a time-out, so they are rejected here.
  if (s < 0) {
    errno = EBADF;
    return -1;
  }
  pollfd p{};
  p.fd = static_cast<int>(s);
  p.events = write ? POLLOUT : POLLIN;
  // A negative time-out makes poll() wait without limit, as a null pointer asks for.
  int ms = -1;
  if (timeout) {
    // Microseconds are rounded up, so 1 us waits 1 ms instead of returning at once; 2 s and 1500
    // us give 2002 ms.
    const long long total = static_cast<long long>(timeout->seconds) * 1000 + (timeout->microseconds + 999) / 1000;
    // Capped because a larger total could turn negative as int and so become an endless wait.
    ms = total > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(total);
  }
  int n = ::poll(&p, 1, ms);
  // A signal also ends the wait with -1; IsInterruptedError on SocketError tells it apart, and
  // repeating is left to the caller.
  if (n < 0) return -1;
  if (n > 0 && (p.revents & POLLNVAL)) {
    errno = EBADF;
    return -1;
  }
  return n > 0 ? 1 : 0;
}

int WaitReadable(SocketHandle s, const WaitTime* timeout) { return Wait(s, false, timeout); }
int WaitWritable(SocketHandle s, const WaitTime* timeout) { return Wait(s, true, timeout); }

// A result of 1 includes a failed connect, so PendingSocketError has to be asked afterwards.
int PollConnect(SocketHandle s) {
  const WaitTime zero{0, 0};
  return Wait(s, true, &zero);
}

bool ResolveFirstAddress(const char* host, int port, SockAddrRecord* out) {
  char service[16];
  std::snprintf(service, sizeof(service), "%d", port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Limits the list to one entry per address; without a socket type, each address could appear
  // once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host, service, &hints, &list) != 0 || !list) return false;
  // The record holds 28 bytes, enough for IPv4 and IPv6; a longer address is refused rather than
  // cut, and out stays unchanged.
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
  // Restricting the lookup to IPv4 is what makes the sockaddr_in cast below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &list) != 0 || !list) return false;
  std::memcpy(address, &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr, 4);
  ::freeaddrinfo(list);
  return true;
}

// inet_pton returns 1 only for well-formed text; no name lookup takes place, so host names give
// false.
bool ParseIPv4(const char* text, uint8_t out[4]) { return ::inet_pton(AF_INET, text, out) == 1; }
bool ParseIPv6(const char* text, uint8_t out[16]) { return ::inet_pton(AF_INET6, text, out) == 1; }

SocketHandle ListenLoopback(uint16_t* port, int family) {
  // Port 0 lets the system pick a free port when the socket is bound.
  AddressParts parts = LoopbackAddress(0, family);
  SockAddrRecord record = MakeSockAddr(parts);
  SocketHandle s = OpenTcpSocket(parts.family);
  if (s == kNoSocket) return kNoSocket;
  socklen_t length = static_cast<socklen_t>(record.length);
  // The order matters: getsockname overwrites the record with the address really bound, and
  // SplitSockAddr then extracts the chosen port in host order. If a step fails the socket is
  // closed and port is not written.
  if (!BindSocket(s, record) || ::listen(static_cast<int>(s), 16) != 0 ||
      ::getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(record.bytes), &length) != 0 ||
      !SplitSockAddr(record, &parts)) {
    CloseSocket(s);
    return kNoSocket;
  }
  *port = parts.port;
  return s;
}

SocketHandle AcceptConnection(SocketHandle listener) {
  // Blocks until a peer connects unless the listener is non-blocking; the peer's address is not
  // kept.
  int s = ::accept(static_cast<int>(listener), nullptr, nullptr);
  return s < 0 ? kNoSocket : s;
}

bool SetSocketTimeouts(SocketHandle s, int seconds) {
  // Zero seconds means no time-out at all, not an immediate one. Once a limit passes, send or
  // receive fails with a would-block code.
  timeval tv{seconds, 0};
  int fd = static_cast<int>(s);
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0;
}

void ShutdownReceive(SocketHandle s) { ::shutdown(static_cast<int>(s), SHUT_RD); }

}  // namespace os
