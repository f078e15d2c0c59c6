// The production sets as kernel IP sets, changed by runs of the `ipset` tool.
#pragma once

#include <memory>

#include "ipset/ipset.hpp"
#include "sets/allowlist.hpp"

namespace sets {

// Over the given sets (v6 null with IPv6 off), which must outlive it. With
// bulk (IPSET_BULK=1), a replace fills each temporary set with one restore
// run instead of one add run per address. With labelled, the set gauges
// carry backend="ipset".
[[nodiscard]] std::unique_ptr<AllowList> IpsetAllowList(IpSet& v4, IpSet* v6, bool bulk, bool labelled);

}  // namespace sets
