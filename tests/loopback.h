// 127.0.0.1 for tests that start servers: a port nothing listens on, a plain
// connect, and waiting until a started server accepts.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "os/socket.h"

namespace testutil {

inline os::SockAddrRecord Loopback(uint16_t port) { return os::MakeSockAddr(os::LoopbackAddress(port)); }

// A port that was free a moment ago: connects to it are refused until a
// server takes it.
inline uint16_t FreePort() {
  uint16_t port = 0;
  os::SocketHandle s = os::ListenLoopback(&port);
  os::CloseSocket(s);
  return port;
}

// A blocking socket connected to 127.0.0.1:`port`, or kNoSocket.
inline os::SocketHandle ConnectLoopback(uint16_t port) {
  os::SocketHandle s = os::OpenTcpSocket(os::FamilyInet());
  if (s == os::kNoSocket) return s;
  if (os::ConnectSocket(s, Loopback(port)) != 0) {
    os::CloseSocket(s);
    return os::kNoSocket;
  }
  return s;
}

// True once something accepts on `port` (bounded, about 5 seconds).
inline bool WaitForPort(uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    os::SocketHandle s = ConnectLoopback(port);
    if (s != os::kNoSocket) {
      os::CloseSocket(s);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace testutil
