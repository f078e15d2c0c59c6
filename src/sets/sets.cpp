/*
 * Chooses the backend from the config: Nft returns from inside the switch, while Ipset leaves it
 * for the return at the end.
 */
#include "sets/sets.hpp"

#include "sets/ipset/wing.hpp"
#include "sets/nft/nftset.hpp"
#include "sets/nft/wing.hpp"

namespace sets {

Result<std::unique_ptr<AllowList>> Open(const Config& config) {
  switch (config.backend) {
    case Backend::Nft:
      return OpenNftSets(config);
    case Backend::Ipset:
      break;
  }
  return OpenIpsetSets(config);
}

bool IsNftName(std::string_view name) { return nft::IsIdentifier(name); }

}  // namespace sets
