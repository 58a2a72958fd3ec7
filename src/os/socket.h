// TCP sockets as the network library uses them: Winsock on Windows, BSD
// sockets elsewhere. Handles are plain integers, -1 meaning none; every call
// that fails leaves its code for SocketError().
#pragma once

#include <cstdint>

namespace os {

using SocketHandle = intptr_t;
constexpr SocketHandle kNoSocket = -1;

// Address families as the platform numbers them (AF_INET6 is 23 on Windows).
int FamilyInet();
int FamilyInet6();

// A socket address as a length and up to 28 bytes (sockaddr_in or
// sockaddr_in6), the form the library keeps and hands out.
struct SockAddrRecord {
  uint32_t length = 0;
  uint8_t bytes[28] = {};
};

// The parts of an IPv4 or IPv6 socket address. For IPv4 the address is the
// first 4 bytes of `address`, in network order.
struct AddressParts {
  int family = 0;     // FamilyInet() or FamilyInet6(); 0 = neither
  uint16_t port = 0;  // host order
  uint8_t address[16] = {};
};
bool SplitSockAddr(const SockAddrRecord& record, AddressParts* parts);
SockAddrRecord MakeSockAddr(const AddressParts& parts);

// The loopback address of the family: ::1 for FamilyInet6(), else 127.0.0.1.
inline AddressParts LoopbackAddress(uint16_t port, int family = FamilyInet()) {
  AddressParts parts;
  parts.family = family == FamilyInet6() ? FamilyInet6() : FamilyInet();
  parts.port = port;
  if (parts.family == FamilyInet6()) {
    parts.address[15] = 1;
  } else {
    parts.address[0] = 127;
    parts.address[3] = 1;
  }
  return parts;
}

// Starts the socket layer once per process (WSAStartup); true when usable.
bool NetStartup();

// The code of the last failed socket call of this thread, and how to read it.
int SocketError();
bool IsInterruptedError(int code);  // EINTR / WSAEINTR
bool IsWouldBlockError(int code);   // EWOULDBLOCK, EAGAIN, EINPROGRESS / WSAEWOULDBLOCK, ERROR_IO_PENDING

SocketHandle OpenTcpSocket(int family);
// Sets SO_LINGER to on with zero time, then closes: the peer sees a reset.
void CloseSocketAbortive(SocketHandle s);
// Ordinary close: data already sent still reaches the peer.
void CloseSocket(SocketHandle s);

bool SetNonBlocking(SocketHandle s, bool on);
bool BindSocket(SocketHandle s, const SockAddrRecord& address);
// 0 when connected, -1 otherwise (a non-blocking start reports would-block).
int ConnectSocket(SocketHandle s, const SockAddrRecord& address);
// SO_ERROR of the socket; -1 when it cannot be read.
int PendingSocketError(SocketHandle s);
bool SetReceiveBufferSize(SocketHandle s, int size);
bool SetSendBufferSize(SocketHandle s, int size);
void SetKeepAliveAndNoDelay(SocketHandle s);

// send/recv of at most `length` bytes: the count moved, 0 for a closed
// connection (recv only), -1 on error.
int SocketSend(SocketHandle s, const void* data, int length);
int SocketRecv(SocketHandle s, void* data, int length);

// One wait on the socket (select on Windows, poll elsewhere): 1 ready, 0
// timed out, -1 error (also for a negative handle). A null time-out waits
// without limit.
struct WaitTime {
  long seconds;
  long microseconds;
};
int WaitReadable(SocketHandle s, const WaitTime* timeout);
int WaitWritable(SocketHandle s, const WaitTime* timeout);
// Zero-time poll of a non-blocking connect: 1 when it has finished, either
// way (writable, or Winsock's exception set for a failed connect), 0 while
// it is in progress, -1 on error.
int PollConnect(SocketHandle s);

// Name resolution with getaddrinfo (any family, stream sockets): the first
// address only.
bool ResolveFirstAddress(const char* host, int port, SockAddrRecord* out);
// IPv4 resolution of a host name or dotted text; address in network order.
bool ResolveIPv4(const char* host, uint32_t* address);

// Address text parsing (inet_pton): IPv4 into 4 bytes, IPv6 into 16.
bool ParseIPv4(const char* text, uint8_t out[4]);
bool ParseIPv6(const char* text, uint8_t out[16]);

// A listening TCP socket on the loopback address of the family (127.0.0.1 or
// ::1) with an ephemeral port, and accept; used by local peers (tests, tools).
// Returns kNoSocket on failure.
SocketHandle ListenLoopback(uint16_t* port, int family = FamilyInet());
SocketHandle AcceptConnection(SocketHandle listener);

// SO_SNDTIMEO and SO_RCVTIMEO, both in whole seconds.
bool SetSocketTimeouts(SocketHandle s, int seconds);
// Shuts the receiving side of a connected socket down.
void ShutdownReceive(SocketHandle s);

}  // namespace os
