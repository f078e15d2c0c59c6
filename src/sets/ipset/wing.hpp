// The ipset wing: the production sets as kernel IP sets, changed by runs of
// the `ipset` tool, each with its snapshot in "ipset save" form.
#pragma once

#include <memory>

#include "sets/allowlist.hpp"
#include "sets/sets.hpp"

namespace sets {

// The sets of the config, restored, created or adopted, snapshots written.
[[nodiscard]] Result<std::unique_ptr<AllowList>> OpenIpsetSets(const Config& config);

}  // namespace sets
