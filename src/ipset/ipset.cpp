#include "ipset/ipset.hpp"

#include <mutex>
#include <variant>

Result<std::unique_ptr<IpSet>> NewIpSet(const std::string& name, const ToolLimits& limits) {
  std::unique_ptr<IpSet> set(new IpSet(name, limits));
  if (auto r = set->Create(); !r) return Failure(r.error());
  return set;
}

Result<std::unique_ptr<IpSet>> NewTemporaryIpSet(const ToolLimits& limits) {
  return NewIpSet(RandStringBytes(16), limits);
}

IpsetRun IpSet::run(const std::vector<std::string>& args) const {
  RunOptions options;
  options.Limit = limits_.Single;
  return runIpsetCommand(args, options);
}

// No lock: only called by NewIpSet, before the handle is shared.
Result<> IpSet::Create() { return run({"create", Name_, "hash:ip", "-exist"}).Err(); }

// The listing is parsed as the tool writes it; a failed run wins over
// whatever its output held.
Result<std::vector<std::string>> IpSet::List() {
  std::lock_guard lock(mutex);
  ListingParser parser;
  RunOptions options;
  options.Limit = limits_.Single;
  options.StdoutSink = [&parser](std::string_view piece) { parser.Feed(piece); };
  IpsetRun listed = runIpsetCommand({"list", Name_, "-output", "xml"}, options);
  if (auto r = listed.Err(); !r) return Failure(r.error());
  auto members = parser.Finish();
  if (members) NoteMembers(members->size());
  return members;
}

// A tool that ended unsuccessfully on its own answers "no"; only a run that
// gave no answer is an error.
Result<bool> IpSet::HasIp(const std::string& ip) {
  std::lock_guard lock(mutex);
  IpsetRun tested = run({"test", Name_, ip});
  if (auto* never = std::get_if<NeverRan>(&tested.Outcome)) return Failure(never->Why);
  return std::holds_alternative<RunSucceeded>(tested.Outcome);
}

Result<> IpSet::AddIp(const std::string& ip) {
  std::lock_guard lock(mutex);
  return run({"add", Name_, ip, "-exist"}).Err();
}

Result<> IpSet::RemoveIp(const std::string& ip) {
  std::lock_guard lock(mutex);
  return run({"del", Name_, ip, "-exist"}).Err();
}

Result<> IpSet::RestoreIps(std::span<const std::string_view> ips) {
  std::string script;
  script.reserve(ips.size() * (Name_.size() + 21));
  for (std::string_view ip : ips) {
    if (ip.find_first_of(" \t\r\n\v\f") != std::string_view::npos)
      return Failure("restore: address holds white space: " + std::string(ip));
    script.append("add ").append(Name_).append(" ").append(ip).append("\n");
  }
  RunOptions options;
  options.Limit = limits_.ForLines(ips.size());
  options.Input = script;
  std::lock_guard lock(mutex);
  return runIpsetCommand({"restore", "-exist"}, options).Err();
}

Result<> IpSet::Swap(IpSet& other) {
  std::lock_guard own(mutex);
  std::lock_guard theirs(other.mutex);
  return run({"swap", other.Name_, Name_}).Err();
}

void IpSet::WriteMetrics(metrics::Writer& w) const {
  const std::int64_t members = members_.Value();
  if (members < 0) return;
  w.Family("agent_ipset_members", "gauge", "Members of the agent's set as of its last list or replace.");
  w.Sample("agent_ipset_members", {{"set", Name_}}, members);
}

// No lock: only used on a temporary set that no other task can reach.
Result<> IpSet::Destroy() { return run({"destroy", Name_}).Err(); }
