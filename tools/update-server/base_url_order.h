// The order in which a player gets the base URLs. The loader takes four
// downloads in five from the best-scored URL, which at first is the first
// preferred one (or the first of all when none is preferred), and walks only
// the preferred URLs with the fifth: players who all get the same list all
// download from its first mirror. Spread, each player gets the preferred
// URLs and the others each rotated by its bucket, so the first URLs, and the
// load, are shared evenly among the mirrors of each kind.
#pragma once

#include <cstdint>
#include <vector>

#include "update/update_protocol.h"

namespace BaseUrlOrder {

std::vector<UpdateProtocol::BaseUrlRecord> Spread(const std::vector<UpdateProtocol::BaseUrlRecord>& urls,
                                                  uint32_t bucket);

}  // namespace BaseUrlOrder
