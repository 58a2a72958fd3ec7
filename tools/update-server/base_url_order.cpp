/*
 * Reorders a product's base URLs by a player's bucket, keeping the preferred ones in front.
 */
#include "base_url_order.h"

#include <algorithm>

namespace BaseUrlOrder {

std::vector<UpdateProtocol::BaseUrlRecord> Spread(const std::vector<UpdateProtocol::BaseUrlRecord>& urls,
                                                  uint32_t bucket) {
  std::vector<UpdateProtocol::BaseUrlRecord> preferred, others;
  for (const auto& url : urls) (url.preferred ? preferred : others).push_back(url);
  auto rotate = [bucket](std::vector<UpdateProtocol::BaseUrlRecord>& list) {
    // With three URLs, bucket 5 rotates by 2, so the third comes first; an empty list would mean
    // modulo zero.
    if (!list.empty()) std::rotate(list.begin(), list.begin() + bucket % list.size(), list.end());
  };
  rotate(preferred);
  rotate(others);
  preferred.insert(preferred.end(), others.begin(), others.end());
  return preferred;
}

}  // namespace BaseUrlOrder
