// Addresses as the routes hand them to the sets (IpAddress), made from their
// texts for tests of what lies below the routes: the text is what the ipset
// tool gets, so no parse is needed (nor wanted, to reach refusals below).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/validate.hpp"

inline std::vector<IpAddress> AsAddresses(std::span<const std::string_view> texts) {
  std::vector<IpAddress> out;
  for (auto t : texts) out.push_back(IpAddress{IpFamily::V4, std::string(t), {}});
  return out;
}
