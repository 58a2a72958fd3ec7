// Update-server messages from the network: the query a server reads and the
// answer a client reads. An answer that decodes must survive a round trip.
#include <cstdlib>

#include "update/update_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text;
  size_t consumed = 0;
  if (UpdateProtocol::DecodeQuery(data, size, text, consumed) == UpdateProtocol::Decode::kDone && consumed > size) {
    std::abort();
  }

  UpdateProtocol::ProductInfo info;
  if (UpdateProtocol::DecodeResponse(data, size, "frhlw", info) != UpdateProtocol::Decode::kDone) return 0;
  std::vector<uint8_t> again;
  if (!UpdateProtocol::EncodeResponse("frhlw", info, again)) return 0;
  UpdateProtocol::ProductInfo back;
  if (UpdateProtocol::DecodeResponse(again.data(), again.size(), "frhlw", back) != UpdateProtocol::Decode::kDone ||
      back.version != info.version || back.package_size != info.package_size ||
      back.base_urls.size() != info.base_urls.size()) {
    std::abort();
  }
  return 0;
}
