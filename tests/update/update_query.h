// Asking an update server on 127.0.0.1 the way the loader's client does.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "update/update_protocol.h"

namespace updatetest {

using UpdateProtocol::Decode;

// Sends `bytes` (one byte a time when asked) and reads until the answer is
// decoded or the server closes. Returns the decode result.
inline Decode Ask(uint16_t port, const std::vector<uint8_t>& bytes, const std::string& product,
                  UpdateProtocol::ProductInfo& info, bool byte_by_byte = false) {
  os::SocketHandle s = testutil::ConnectLoopback(port);
  if (s == os::kNoSocket) return Decode::kMalformed;
  if (byte_by_byte) {
    for (uint8_t b : bytes) {
      os::SocketSend(s, &b, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } else {
    os::SocketSend(s, bytes.data(), static_cast<int>(bytes.size()));
  }
  std::vector<uint8_t> answer;
  Decode result = Decode::kNeedMore;
  for (int i = 0; i < 200 && result == Decode::kNeedMore; ++i) {
    os::WaitTime wait{5, 0};
    if (os::WaitReadable(s, &wait) <= 0) break;
    uint8_t buf[2048];
    int n = os::SocketRecv(s, buf, sizeof(buf));
    if (n <= 0) break;
    answer.insert(answer.end(), buf, buf + n);
    result = UpdateProtocol::DecodeResponse(answer.data(), answer.size(), product, info);
  }
  os::CloseSocket(s);
  return result;
}

inline std::vector<uint8_t> Query(const std::string& product) {
  std::vector<uint8_t> q;
  UpdateProtocol::EncodeQuery(product, q);
  return q;
}

}  // namespace updatetest
