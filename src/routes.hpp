// The API: the chain every request passes, then the allowed-IP endpoints on
// the production set and the MAC lookup, set up on the engine by setupChain
// and setupRoutes. The agent and the engine's fuzz target both build it here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "sets/allowlist.hpp"
#include "text/json.hpp"

// What the handlers share, for the life of the process: the production
// sets, whichever backend keeps them (IPv4, and IPv6 with IPV6=1).
struct server {
  sets::AllowList& prodSets;
  // ETCD_ENDPOINTS: the list is kept in etcd, and the API's writes refused.
  bool keptInEtcd = false;
  // A PATCH body's limit where it is above the engine's (IPSET_MAXELEM);
  // none: the engine's.
  std::optional<std::uint64_t> replaceBodyLimit = std::nullopt;
};

// The longest PATCH body a set of maxelem members calls for: 40 bytes an
// address (room for an IPv6 address's text and its line end), never less
// than the engine's limit; none without maxelem (the engine's limit holds).
std::optional<std::uint64_t> ReplaceBodyLimit(std::optional<std::size_t> maxelem);

struct allowedIpsResult {
  std::vector<std::string> Addresses;
};
void ToJson(text::JsonWriter& w, const allowedIpsResult& r);

struct macResolutionResult {
  bool Found;
  std::string Mac;
};
void ToJson(text::JsonWriter& w, const macResolutionResult& r);

// Completes the chain of a freshly made engine (which brings its own access
// logger and recovery layer) with a second pair and the check of apiKey.
void setupChain(engine::Engine& e, std::string apiKey);

// Registers the six routes; setupChain must have run before, since a route
// keeps the layers attached when it is registered.
void setupRoutes(engine::Engine& e, server& s);
