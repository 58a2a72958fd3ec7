// Lets the owner of a downloader hold its receiving back (a bandwidth cap):
// asked before each piece of a response body is taken from the connection.
// Bytes not taken wait in the connection, and TCP slows the sender down, so
// the line is not flooded in bursts.
#pragma once

#include <cstdint>

namespace FileSystem {

class IReceiveGate {
 public:
  // Whether more bytes of the download package of file `id` may be taken now.
  virtual bool MayReceive(uint64_t id) = 0;
  // The receive buffer new connections get (0: the system's): with a cap a
  // small one keeps the sender from pushing seconds' worth ahead of it.
  virtual int ReceiveBufferSize() { return 0; }

 protected:
  ~IReceiveGate() = default;
};

}  // namespace FileSystem
