// The nft wing: the production sets as nftables sets of one table (family
// inet), changed in-process, each with its snapshot in `nft -f` form; a set
// removed from outside (a firewall reload) is made again and refilled.
#pragma once

#include <chrono>
#include <memory>

#include "sets/allowlist.hpp"
#include "sets/sets.hpp"

namespace sets {

// The sets of the config, restored, created or adopted, snapshots written.
// A set found missing, when an operation fails or by a look every watch, is
// made again, refilled from its snapshot when there is one, reported with a
// "WARN:" line on standard output, counted, and config.setsLost called; the
// operation is then tried once more.
[[nodiscard]] Result<std::unique_ptr<AllowList>> OpenNftSets(
    const Config& config, std::chrono::milliseconds watch = std::chrono::seconds(5));

}  // namespace sets
