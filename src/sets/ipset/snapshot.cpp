/*
 * Parses the text of a saved set and plugs that check into both saving and restoring.
 * SnapshotMembers is the shared gate: the save side keeps only its verdict, while the restore side
 * also counts the addresses it returns and hands them to RestoreIpSet.
 */
#include "sets/ipset/snapshot.hpp"

#include <fmt/format.h>

namespace ipset {

Result<std::vector<std::string_view>> SnapshotMembers(std::string_view text, const std::string& name) {
  std::vector<std::string_view> members;
  const std::string create = "create " + name + " hash:ip";
  const std::string add = "add " + name + " ";
  std::size_t number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a newline consumes the rest, and a final newline adds no empty line; a
    // blank line elsewhere is refused.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (number == 1) {
      // The space keeps longer type names out: "hash:ip family inet" passes, "hash:ip,port" does
      // not.
      if (line != create && !line.starts_with(create + " "))
        return Failure(fmt::format("line 1 is not \"{} ...\"", create));
      continue;
    }
    if (!line.starts_with(add) || line.size() == add.size() ||
        line.find_first_of(" \t\r\v\f", add.size()) != std::string_view::npos)
      return Failure(fmt::format("line {} is not \"{}<address>\"", number, add));
    members.push_back(line.substr(add.size()));
  }
  if (number == 0) return Failure("the file is empty");
  return members;
}

snapshot::Writer::Source SnapshotSource(IpSet& set) {
  // Both lambdas hold set by reference, so it must outlive the returned Source.
  return {"ipset save", [&set] { return set.Save(); },
          [&set](std::string_view text) -> Result<> {
            if (auto members = SnapshotMembers(text, set.Name()); !members) return Failure(members.error());
            return {};
          }};
}

Result<> RestoreAtStart(const std::filesystem::path& file, const std::string& name, const SetOptions& options,
                        const ToolLimits& limits) {
  return snapshot::RestoreAtStart(
      file, name, [&] { return IpSetExists(name, limits); },
      [&](std::string_view text) -> Result<> {
        const auto members = SnapshotMembers(text, name);
        if (!members) return Failure(members.error());
        // The kernel's own bound is not exact: it is held here, as for a replace.
        const std::size_t capacity = options.Capacity();
        // Repeated add lines count separately; exactly capacity members still pass.
        if (members->size() > capacity)
          return Failure(fmt::format("it holds {} members, more than the set's capacity of {}",
                                     members->size(), capacity));
        return RestoreIpSet(name, options, *members, limits);
      });
}

}  // namespace ipset
