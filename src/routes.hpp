// The API: the chain every request passes, then the allowed-IP endpoints on
// the production set and the MAC lookup, set up on the engine by setupChain
// and setupRoutes. The agent and the engine's fuzz target both build it here.
#pragma once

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
};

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
