// The API: the allowed-IP endpoints on the production set and the MAC
// lookup, registered on the engine by setupRoutes.
#pragma once

#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "ipset.hpp"
#include "text/json.hpp"

// What the handlers share: the production set, for the life of the process.
struct server {
  IpSet& prodSet;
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

// Registers the six routes; the engine's chain must be complete before.
void setupRoutes(engine::Engine& e, server& s);
