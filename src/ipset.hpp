// Handle on one named kernel IP set, changed only by runs of the `ipset` tool,
// and the runner that starts the tool and collects what it writes.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util.hpp"

// What one run of the tool left behind. On failure Stdout is empty and Err
// holds the run error ("exit status N", "signal: killed", not found, ...).
struct IpsetRun {
  std::string Stdout;
  std::string Stderr;
  Result<> Err;
  // True when the tool was started, its output collected and it ended on its
  // own terms: Err then tells only how it ended (status or signal), which
  // HasIp answers as false instead of failing.
  bool Ended = false;
};

// Runs the `ipset` found on PATH with the given arguments (argument 0 is
// added), without a shell, both outputs collected whole. Standard input is
// /dev/null, or a pipe carrying `input` when one is given.
IpsetRun runIpsetCommand(const std::vector<std::string>& args,
                         std::optional<std::string_view> input = std::nullopt);

class IpSet {
 public:
  IpSet(const IpSet&) = delete;
  IpSet& operator=(const IpSet&) = delete;

  const std::string& Name() const { return Name_; }

  Result<> Create();
  Result<std::vector<std::string>> List();
  Result<bool> HasIp(const std::string& ip);
  Result<> AddIp(const std::string& ip);
  Result<> RemoveIp(const std::string& ip);
  // Adds every address in one "restore -exist" run, one "add" line each.
  // Refuses an address holding white space, which would start a new command.
  Result<> RestoreIps(std::span<const std::string_view> ips);
  // Exchanges the contents with other: "swap", other's name, own name. Takes
  // this lock, then other's; never call with *this as other.
  Result<> Swap(IpSet& other);
  Result<> Destroy();

 private:
  explicit IpSet(std::string name) : Name_(std::move(name)) {}
  friend Result<std::unique_ptr<IpSet>> NewIpSet(const std::string& name);

  std::mutex mutex;  // serialises the tool runs made through this handle
  const std::string Name_;
};

// Creates the kernel set (type hash:ip, "-exist": an existing one is adopted
// with its members) and returns its handle.
Result<std::unique_ptr<IpSet>> NewIpSet(const std::string& name);

// A set with a random 16-letter name.
Result<std::unique_ptr<IpSet>> NewTemporaryIpSet();

// Parses the tool's XML listing into the member addresses: the text content
// of every //members/member/elem, in order. Empty input is an empty list.
Result<std::vector<std::string>> parseIpsetListing(std::string_view xml);
