#include "sets/ipset/ipset.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace {
// The arguments that create a set: type hash:ip, its family if not IPv4, and
// the capacity if one is set.
std::vector<std::string> createArgs(const std::string& name, const SetOptions& options) {
  std::vector<std::string> args{"create", name, "hash:ip"};
  if (options.inet6) {
    args.emplace_back("family");
    args.emplace_back("inet6");
  }
  if (options.maxelem) {
    args.emplace_back("maxelem");
    args.push_back(std::to_string(*options.maxelem));
  }
  return args;
}

// The same as a line of a restore script.
std::string createLine(const std::string& name, const SetOptions& options) {
  std::string line;
  for (const auto& arg : createArgs(name, options)) line.append(line.empty() ? "" : " ").append(arg);
  return line + "\n";
}

// Appends one "add" line per address to a restore script. Refuses an address
// holding white space, which would start a new command: a member read back
// from a file has been checked by no one else.
template <class Addresses, class Text>
[[nodiscard]] Result<> appendAddLines(std::string& script, const std::string& name, const Addresses& ips,
                                      Text text) {
  script.reserve(script.size() + ips.size() * (name.size() + 21));
  for (const auto& ip : ips) {
    const std::string_view t = text(ip);
    if (t.find_first_of(" \t\r\n\v\f") != std::string_view::npos)
      return Failure("restore: address holds white space: " + std::string(t));
    script.append("add ").append(name).append(" ").append(t).append("\n");
  }
  return {};
}

// One run of the tool within limit, its standard input the text if given.
IpsetRun runWithin(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                   std::optional<std::string_view> input = std::nullopt) {
  RunOptions options;
  options.Limit = limit;
  options.Input = input;
  return runIpsetCommand(args, options);
}
}  // namespace

Result<std::unique_ptr<IpSet>> NewIpSet(const std::string& name, const ToolLimits& limits,
                                        const SetOptions& options) {
  std::unique_ptr<IpSet> set(new IpSet(name, limits, options));
  if (auto r = set->Create(); !r) return Failure(r.error());
  if (options.inet6) {
    // "-exist" adopts a set of the same name and type whatever its family:
    // an IPv4 set would then refuse every IPv6 address.
    IpsetRun header = set->run({"list", name, "-terse"});
    if (auto r = header.Err(); !r) return Failure(r.error());
    if (header.Stdout.find("\nHeader: family inet6 ") == std::string::npos)
      return Failure(fmt::format("set {} exists, but not of family inet6", name));
  }
  return set;
}

Result<std::unique_ptr<IpSet>> NewTemporaryIpSet(const ToolLimits& limits, const SetOptions& options) {
  // A fresh random name: nothing to adopt, so no family to check.
  std::unique_ptr<IpSet> set(new IpSet(RandStringBytes(16), limits, options));
  if (auto r = set->Create(); !r) return Failure(r.error());
  return set;
}

Result<bool> IpSetExists(const std::string& name, const ToolLimits& limits) {
  IpsetRun names = runWithin({"list", "-name"}, limits.Single);
  if (auto r = names.Err(); !r) return Failure(r.error());
  for (std::string_view rest = names.Stdout; !rest.empty();) {
    const auto end = rest.find('\n');
    if (rest.substr(0, end) == name) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

Result<> RestoreIpSet(const std::string& name, const SetOptions& options,
                      std::span<const std::string_view> members, const ToolLimits& limits) {
  // Filled under a random name and renamed at the end: the rename fails if
  // the name was taken meanwhile, and a failure only ever destroys the
  // agent's own temporary set.
  const std::string filling = RandStringBytes(16);
  std::string script = createLine(filling, options);
  if (auto added = appendAddLines(script, filling, members, std::identity{}); !added) return added;
  auto restored = runWithin({"restore"}, limits.ForLines(members.size()), script).Err();
  if (restored) restored = runWithin({"rename", filling, name}, limits.Single).Err();
  if (!restored) loudIgnore(runWithin({"destroy", filling}, limits.Single).Err());
  return restored;
}

Result<> IpSet::changed(Result<> outcome) const {
  if (outcome && changed_) changed_();
  return outcome;
}

IpsetRun IpSet::run(const std::vector<std::string>& args) const { return runWithin(args, limits_.Single); }

// No lock: only called by NewIpSet, before the handle is shared.
Result<> IpSet::Create() {
  auto args = createArgs(Name_, options_);
  args.emplace_back("-exist");
  return run(args).Err();
}

// The listing is parsed as the tool writes it; a failed run wins over
// whatever its output held.
Result<std::vector<std::string>> IpSet::List() {
  std::lock_guard lock(mutex);
  return listLocked();
}

Result<std::vector<std::string>> IpSet::listLocked() {
  ListingParser parser;
  RunOptions options;
  options.Limit = limits_.Single;
  options.StdoutSink = [&parser](std::string_view piece) { parser.Feed(piece); };
  IpsetRun listed = runIpsetCommand({"list", Name_, "-output", "xml"}, options);
  if (auto r = listed.Err(); !r) return Failure(r.error());
  return parser.Finish();
}

// A tool that ended unsuccessfully on its own answers "no"; only a run that
// gave no answer is an error.
Result<sets::PackedAddresses> IpSet::listPackedLocked() {
  sets::PackedAddresses members(options_.inet6 ? IpFamily::V6 : IpFamily::V4);
  std::optional<std::string> refused;
  ListingParser parser([&](std::string_view member) {
    if (!refused && !members.PushText(member))
      refused = fmt::format("ipset list {}: member {} is no {} address", Name_, member, Family());
  });
  RunOptions options;
  options.Limit = limits_.Single;
  options.StdoutSink = [&parser](std::string_view piece) { parser.Feed(piece); };
  IpsetRun listed = runIpsetCommand({"list", Name_, "-output", "xml"}, options);
  if (auto r = listed.Err(); !r) return Failure(r.error());
  if (auto r = parser.Finish(); !r) return Failure(r.error());
  if (refused) return Failure(*refused);
  return members;
}

Result<bool> IpSet::HasIp(const std::string& ip) {
  std::lock_guard lock(mutex);
  IpsetRun tested = run({"test", Name_, ip});
  if (auto* never = std::get_if<NeverRan>(&tested.Outcome)) return Failure(never->Why);
  return std::holds_alternative<RunSucceeded>(tested.Outcome);
}

Result<> IpSet::AddIp(const std::string& ip) {
  std::lock_guard lock(mutex);
  return changed(run({"add", Name_, ip, "-exist"}).Err());
}

Result<> IpSet::RemoveIp(const std::string& ip) {
  std::lock_guard lock(mutex);
  return changed(run({"del", Name_, ip, "-exist"}).Err());
}

Result<> IpSet::RestoreIps(std::span<const IpAddress> ips) {
  std::string script;
  if (auto added = appendAddLines(script, Name_, ips, [](const IpAddress& a) -> std::string_view { return a.text; });
      !added)
    return added;
  std::lock_guard lock(mutex);
  return runWithin({"restore", "-exist"}, limits_.ForLines(ips.size()), script).Err();
}

Result<> IpSet::RestoreIps(const sets::PackedAddresses& ips) {
  std::size_t next = 0;
  RunOptions options;
  options.Limit = limits_.ForLines(ips.Size());
  // About 64 KiB of lines at a time, as the pipe takes them.
  options.InputPieces = [&](std::string& piece) {
    for (; next < ips.Size() && piece.size() < (1 << 16); ++next) {
      piece.append("add ").append(Name_).append(" ");
      ips.AppendText(piece, next);
      piece += '\n';
    }
  };
  std::lock_guard lock(mutex);
  return runIpsetCommand({"restore", "-exist"}, options).Err();
}

Result<> IpSet::Swap(IpSet& other) {
  std::lock_guard own(mutex);
  std::lock_guard theirs(other.mutex);
  return changed(swapLocked(other));
}

Result<> IpSet::swapLocked(IpSet& other) { return run({"swap", other.Name_, Name_}).Err(); }

Result<std::vector<sets::PackedAddresses>> IpSet::ListAll(std::span<IpSet* const> sets) {
  std::vector<std::unique_lock<FairMutex>> locks;
  locks.reserve(sets.size());
  for (IpSet* set : sets) locks.emplace_back(set->mutex);
  std::vector<sets::PackedAddresses> all;
  for (IpSet* set : sets) {
    auto members = set->listPackedLocked();
    if (!members) return Failure(members.error());
    all.push_back(std::move(*members));
  }
  return all;
}

Result<> IpSet::ChangeAll(std::span<const IpSetDelta> sets) {
  std::string script;
  std::size_t lines = 0;
  for (const IpSetDelta& d : sets) {
    const auto text = [](const IpAddress& a) -> std::string_view { return a.text; };
    // "del" lines are add lines with their verb changed: one check of the text.
    std::string removals;
    if (auto r = appendAddLines(removals, d.set->Name_, d.remove, text); !r) return r;
    for (std::size_t at = 0; at < removals.size(); at = removals.find('\n', at) + 1)
      removals.replace(at, 3, "del");  // every line ends in "\n": the last find lands on the end
    script += removals;
    if (auto r = appendAddLines(script, d.set->Name_, d.add, text); !r) return r;
    lines += d.add.size() + d.remove.size();
  }
  if (lines == 0) return {};
  std::vector<std::unique_lock<FairMutex>> locks;
  locks.reserve(sets.size());
  for (const IpSetDelta& d : sets) locks.emplace_back(d.set->mutex);
  const auto limits = sets.front().set->limits_;
  auto done = runWithin({"restore", "-exist"}, limits.ForLines(lines), script).Err();
  // Told even after a failure: the run may have made part of the change.
  for (const IpSetDelta& d : sets)
    if (d.set->changed_) d.set->changed_();
  return done;
}

Result<> IpSet::SwapAll(std::span<const std::pair<IpSet*, IpSet*>> pairs) {
  std::vector<std::unique_lock<FairMutex>> locks;
  locks.reserve(pairs.size() * 2);
  for (const auto& pair : pairs) locks.emplace_back(pair.first->mutex);
  for (const auto& pair : pairs) locks.emplace_back(pair.second->mutex);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    auto swapped = pairs[i].first->swapLocked(*pairs[i].second);
    if (swapped) continue;
    std::string why = swapped.error().Text();
    // The same swap again exchanges the contents back.
    for (std::size_t j = i; j-- > 0;) {
      if (auto back = pairs[j].first->swapLocked(*pairs[j].second); !back)
        why += fmt::format("; swapping {} back failed too, it holds the new contents: {}",
                           pairs[j].first->Name_, back.error().Text());
    }
    return Failure(why);
  }
  for (const auto& pair : pairs) (void)pair.first->changed({});
  return {};
}

Result<std::string> IpSet::Save() {
  std::lock_guard lock(mutex);
  // One line per member: as long as a bulk fill of a full set may take.
  IpsetRun saved = runWithin({"save", Name_}, limits_.ForLines(Capacity()));
  if (auto r = saved.Err(); !r) return Failure(r.error());
  return std::move(saved.Stdout);
}

// No lock: only used on a temporary set that no other task can reach.
Result<> IpSet::Destroy() { return run({"destroy", Name_}).Err(); }
