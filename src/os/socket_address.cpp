// Socket addresses packed and unpacked: the same code for both platforms, only
// the headers that declare the structures differ.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include "os/socket.h"

namespace os {

int FamilyInet() { return AF_INET; }
int FamilyInet6() { return AF_INET6; }

// Unpacks a raw address into family, host-order port and address bytes. The parts are cleared
// first, so a false return, for a record that is too short or of another family, leaves them at
// their defaults.
bool SplitSockAddr(const SockAddrRecord& record, AddressParts* parts) {
  *parts = AddressParts{};
  decltype(sockaddr::sa_family) family;
  if (record.length < sizeof(family)) return false;
  // Copying avoids reading the byte buffer through a pointer of another type, which the aliasing
  // rules do not allow.
  std::memcpy(&family, record.bytes, sizeof(family));
  if (family == AF_INET && record.length >= sizeof(sockaddr_in)) {
    sockaddr_in sin;
    std::memcpy(&sin, record.bytes, sizeof(sin));
    parts->family = AF_INET;
    // Ports are stored in network order: port 80 is the bytes 00 50, which a little-endian machine
    // would otherwise read as 20480.
    parts->port = ntohs(sin.sin_port);
    std::memcpy(parts->address, &sin.sin_addr, 4);
    return true;
  }
  if (family == AF_INET6 && record.length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, record.bytes, sizeof(sin6));
    parts->family = AF_INET6;
    parts->port = ntohs(sin6.sin6_port);
    std::memcpy(parts->address, &sin6.sin6_addr, 16);
    return true;
  }
  return false;
}

SockAddrRecord MakeSockAddr(const AddressParts& parts) {
  SockAddrRecord record;
  // Every family other than IPv6 is packed as IPv4, including an unset one.
  if (parts.family == AF_INET6) {
    // Zeroed so that the flow and scope fields, which AddressParts does not supply, hold no stray
    // stack bytes.
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(parts.port);
    std::memcpy(&sin6.sin6_addr, parts.address, 16);
    static_assert(sizeof(sin6) <= sizeof(record.bytes));
    std::memcpy(record.bytes, &sin6, sizeof(sin6));
    record.length = sizeof(sin6);
  } else {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(parts.port);
    std::memcpy(&sin.sin_addr, parts.address, 4);
    std::memcpy(record.bytes, &sin, sizeof(sin));
    record.length = sizeof(sin);
  }
  return record;
}

}  // namespace os
