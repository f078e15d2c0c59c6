// The one door to the kernel's sets: the production sets built for the
// configured backend and families, restored from their snapshots at start-up
// and kept on disk after every change. Nothing outside sets/ sees a backend.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sets/allowlist.hpp"
#include "util.hpp"

namespace sets {

enum class Backend {
  Ipset,  // kernel IP sets, changed by runs of the `ipset` tool
  Nft,    // nftables sets of one table (family inet), changed in-process
};

struct Config {
  Backend backend = Backend::Ipset;
  std::string name{};                  // the IPv4 set
  std::optional<std::string> name6{};  // the IPv6 set; none: IPv4 only
  std::optional<std::size_t> maxelem{};
  bool bulk = false;      // ipset: a replace fills each set with one restore run
  bool labelled = false;  // the set gauges carry backend="..."
  std::string nftTable{};                  // nft: the table that holds the sets
  std::filesystem::path stateDirectory{};  // empty: no snapshots
  // Called, on its own thread, when a set lost to an outside removal has
  // been made again: what happened since its last snapshot is gone. Must not
  // block.
  std::function<void()> setsLost{};
};

// The production sets, ready: each snapshot restored first when its set was
// missing (a failed restore is a "WARN:" line on standard error, the file set
// aside), then each set created or adopted, then its snapshot writer started.
// An error is a fatal stop's reason.
[[nodiscard]] Result<std::unique_ptr<AllowList>> Open(const Config& config);

// Whether the text can name an nftables table or set: a letter or "_"
// first, then letters, digits, "_", "-" and ".".
bool IsNftName(std::string_view name);

}  // namespace sets
