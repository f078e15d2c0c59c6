// The ipset wing's snapshot format: the text "ipset save" writes (a create
// line, one add line per member), which `ipset restore` loads as it stands.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sets/ipset/ipset.hpp"
#include "snapshot/snapshot.hpp"
#include "util.hpp"

namespace ipset {

// The members of a snapshot's text: it must be one "create <name> hash:ip"
// line and "add <name> <address>" lines, nothing else. The members point
// into the text: it must outlive them.
[[nodiscard]] Result<std::vector<std::string_view>> SnapshotMembers(std::string_view text,
                                                                   const std::string& name);
Result<std::vector<std::string_view>> SnapshotMembers(std::string&& text, const std::string& name) = delete;

// What the snapshot writer takes the set's text from: one save run under its lock.
snapshot::Writer::Source SnapshotSource(IpSet& set);

// At start-up, before NewIpSet: the set named name made from its snapshot
// file when the set is missing (one restore run, as NewIpSet would create
// it, held to the set's capacity); the error is the warning's text.
[[nodiscard]] Result<> RestoreAtStart(const std::filesystem::path& file, const std::string& name,
                                      const SetOptions& options, const ToolLimits& limits);

}  // namespace ipset
