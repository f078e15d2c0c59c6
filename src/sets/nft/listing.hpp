// The members of a set read out of nft's plain listing of it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util.hpp"

namespace nft {

// The members between "elements = {" and its "}", in the listing's order,
// each without what nft prints after it (counters, a comment, an expiry).
// A listing without an elements line is an empty set; one without a set in
// it is an error.
[[nodiscard]] Result<std::vector<std::string>> ParseSetElements(std::string_view listing);

}  // namespace nft
