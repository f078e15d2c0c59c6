/*
 * Turns a set's members into nft command text and back, and hands both directions to the snapshot
 * module. The reader is no nft parser: it accepts just the layout the writer produces, tabs and
 * line ends included, so the two must change together. The source lists a live set for writing and
 * checks a text by parsing it. A restore parses the text first, then opens the set and fills it
 * through Replace, so nothing here runs the file as commands.
 */
#include "sets/nft/snapshot.hpp"

#include <fmt/format.h>

namespace nft {

std::string SnapshotText(const SetSpec& spec, std::span<const std::string> members) {
  const std::string ref = spec.Ref();
  std::string text = "table inet " + spec.table + " {\n\tset " + spec.name + " {\n\t\t" +
                     SetBody(spec, "\n\t\t") + "\n\t}\n}\n";
  text.append("flush set ").append(ref).append("\n");
  // An empty set's text ends at the flush, which SnapshotMembers reads back as no members.
  if (members.empty()) return text;
  std::size_t bytes = 0;
  for (const auto& m : members) bytes += m.size() + 2;
  // The fixed words ("add element ", " { " and " }\n") take 18 bytes, so 32 leaves room and the
  // appends below don't reallocate.
  text.reserve(text.size() + bytes + ref.size() + 32);
  text.append("add element ").append(ref).append(" { ");
  for (std::size_t i = 0; i < members.size(); ++i) text.append(i == 0 ? "" : ", ").append(members[i]);
  text.append(" }\n");
  return text;
}

Result<sets::FamilyMembers> SnapshotMembers(std::string_view text, const SetSpec& spec) {
  const std::string ref = spec.Ref();
  const std::string head = "table inet " + spec.table + " {\n\tset " + spec.name + " {\n";
  const std::string flush = "\n}\nflush set " + ref + "\n";
  if (!text.starts_with(head)) return Failure("it does not start with the declaration of set " + ref);
  // The match starts at the newline before the closing brace, so the declaration's last line,
  // "\t}", reaches the loop without a line end.
  const auto body = text.find(flush);
  if (body == std::string_view::npos) return Failure("it holds no \"flush set " + ref + "\" line");
  // The declaration's own lines: the set's type and size only.
  for (std::string_view decl = text.substr(head.size(), body - head.size()); !decl.empty();) {
    const auto end = decl.find('\n');
    const std::string_view line = decl.substr(0, end);
    decl.remove_prefix(end == std::string_view::npos ? decl.size() : end + 1);
    if (line != "\t}" && !line.starts_with("\t\ttype ") && !line.starts_with("\t\tsize "))
      return Failure("its declaration holds \"" + std::string(line) + "\"");
  }
  text.remove_prefix(body + flush.size());
  sets::FamilyMembers members{sets::PackedAddresses(AddressFamily(spec.family)), 0};
  if (text.empty()) return members;
  const std::string add = "add element " + ref + " { ";
  if (!text.starts_with(add) || !text.ends_with(" }\n"))
    return Failure("after the flush comes no \"" + add + "...}\" line");
  text = text.substr(add.size(), text.size() - add.size() - 3);
  for (;;) {
    const auto end = text.find(", ");
    auto member = ParseMember(spec.family, text.substr(0, end));
    if (!member) return Failure(member.error());
    members.addresses.Push(*member);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 2);
  }
  // A set's listing names each member once.
  members.distinct = members.addresses.Size();
  return members;
}

Result<sets::FamilyMembers> ReadSnapshot(const std::filesystem::path& file, const SetSpec& spec) {
  std::error_code missing;
  // A failed look, unlike a clear absence, goes on to ReadFile, so an unreachable file isn't taken
  // for an empty set.
  if (!std::filesystem::exists(file, missing) && !missing)
    return sets::FamilyMembers{sets::PackedAddresses(AddressFamily(spec.family)), 0};
  auto text = snapshot::ReadFile(file);
  if (!text) return Failure(text.error());
  return SnapshotMembers(*text, spec);
}

// Both callbacks keep a reference, so the set must outlive the source.
snapshot::Writer::Source SnapshotSource(NftSet& set) {
  return {"nft list set",
          [&set]() -> Result<std::string> {
            auto members = set.List();
            if (!members) return Failure(members.error());
            return SnapshotText(set.Spec(), *members);
          },
          [&set](std::string_view text) -> Result<> {
            if (auto members = SnapshotMembers(text, set.Spec()); !members) return Failure(members.error());
            return {};
          }};
}

Result<> RestoreAtStart(const std::filesystem::path& file, const SetSpec& spec) {
  return snapshot::RestoreAtStart(
      file, spec.Ref(), [&spec] { return SetExists(spec); },
      [&spec](std::string_view text) -> Result<> {
        auto members = SnapshotMembers(text, spec);
        if (!members) return Failure(members.error());
        // Checked before Open, so that a file too large for the set doesn't leave a new, empty one
        // behind.
        if (spec.maxelem && members->distinct > *spec.maxelem)
          return Failure(fmt::format("it holds {} members, more than the set's capacity of {}",
                                     members->distinct, *spec.maxelem));
        auto set = NftSet::Open(spec);
        if (!set) return Failure(set.error());
        return (*set)->Replace(*members);
      });
}

}  // namespace nft
