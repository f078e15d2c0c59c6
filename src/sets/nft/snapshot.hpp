// The nft wing's snapshot format: the text `nft -f` loads (the table and set
// declared, created when missing, then the set flushed and filled), so that
// loading it gives exactly the members it lists.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "sets/allowlist.hpp"
#include "sets/nft/nftset.hpp"
#include "snapshot/snapshot.hpp"
#include "util.hpp"

namespace nft {


// The snapshot of a set of that spec holding these members.
std::string SnapshotText(const SetSpec& spec, std::span<const std::string> members);

// The members of a text that SnapshotText wrote for a set of that table and
// name: its declaration, the flush, then at most one "add element" line of
// addresses of the family; anything else is refused, so that such a file
// can't carry other commands.
[[nodiscard]] Result<sets::FamilyMembers> SnapshotMembers(std::string_view text, const SetSpec& spec);

// The members of the snapshot file: none when there is no file.
[[nodiscard]] Result<sets::FamilyMembers> ReadSnapshot(const std::filesystem::path& file, const SetSpec& spec);

// What the snapshot writer takes the set's text from: one list under its lock.
snapshot::Writer::Source SnapshotSource(NftSet& set);

// At start-up, before the set is opened: when the file exists and the set
// does not, makes the set and fills it from the file; the error is the
// warning's text.
[[nodiscard]] Result<> RestoreAtStart(const std::filesystem::path& file, const SetSpec& spec);

}  // namespace nft
