// The production sets as nftables sets of one table (family inet), changed
// in-process; a set removed from outside (a firewall reload) is made again.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "nft/nftset.hpp"
#include "sets/allowlist.hpp"

namespace sets {

// One family's set and, when snapshots are kept, its snapshot file.
struct NftFamily {
  nft::NftSet* set;
  std::optional<std::filesystem::path> snapshot;
};

struct NftOptions {
  // How often the sets are looked for when no operation fails.
  std::chrono::milliseconds watch{5'000};
  // Called (on the thread that noticed) after a lost set is made again:
  // asks the web application to sync, as at start-up. Must not block.
  std::function<void()> restored;
};

// Over the given sets, IPv4 first, which must outlive it. A set found
// missing, when an operation fails or by the watch, is made again, refilled
// from its snapshot when there is one, reported with a "WARN:" line on
// standard output and counted; the operation is then tried once more.
[[nodiscard]] std::unique_ptr<AllowList> NftAllowList(std::vector<NftFamily> families, NftOptions options);

// At start-up, before the set is opened: when the snapshot file exists and
// the set does not, makes the set and fills it from the file. A file that
// can't be read or loaded is renamed to "<file>.bad" with a "WARN:" line on
// standard error; the agent then starts with an empty set.
void RestoreNftAtStart(const std::filesystem::path& file, const nft::SetSpec& spec);

}  // namespace sets
