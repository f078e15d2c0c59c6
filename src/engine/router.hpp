// The route table (one tree per method, static and ":name" segments) and the
// path texts around it: cleaning, joining, percent-decoding and -encoding.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/context.hpp"
#include "engine/limits.hpp"
#include "metrics/metrics.hpp"

namespace engine::detail {

using Params = std::vector<std::pair<std::string, std::string>>;
using Chain = std::vector<HandlerFunc>;

// The requests answered on one route, or on none for one method: counts by
// status and durations. Updated by connection threads without a lock.
struct RouteStats {
  static constexpr int kFirstStatus = 100;
  RouteStats(std::string m, std::string r) : method(std::move(m)), route(std::move(r)) {}
  void record(int status, std::chrono::nanoseconds took) noexcept;

  const std::string method;
  const std::string route;                     // the registered pattern; "unmatched" for none
  std::array<metrics::Counter, 900> byStatus;  // 100 to 999
  metrics::Histogram duration;
};

// The connections of the servers on this router: accepted, open, and closed
// by each limit. Updated without a lock.
struct ConnectionStats {
  enum Reason { HeadTime, IdleTime, BodyTime, WriteTime, BodySize, ConnectionCap, UntrustedCap, kReasons };
  void close(Reason why) noexcept { closed[why].Inc(); }

  metrics::Counter accepted;
  metrics::Gauge open;
  std::array<metrics::Counter, kReasons> closed;
};

// One path segment of the routes registered so far.
struct Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> statics;
  std::string paramName;
  std::unique_ptr<Node> param;   // ":paramName": one non-empty segment
  std::unique_ptr<Chain> chain;  // set when a route ends here, with stats
  RouteStats* stats = nullptr;
};

struct Router {
  Router();

  // Few methods, so a list beats a map.
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> trees;
  Chain noRouteChain;
  bool forwardedByClientIp = true;
  // A path that misses a route only by its trailing slash is redirected to
  // the route; off, it is answered as no route.
  bool redirectTrailingSlash = true;
  Limits limits;
  // Every route's stats in the order of registration, after those of the
  // requests that match none (one per common method, then "other", so a
  // client's invented methods can't add label values).
  std::vector<std::unique_ptr<RouteStats>> stats;
  mutable ConnectionStats connections;

  RouteStats& unmatched(std::string_view method) const;
  // The request and connection families.
  void writeMetrics(metrics::Writer& w) const;

  // Throws std::invalid_argument for a duplicate route or a parameter name
  // that differs from one registered at the same position.
  void add(const std::string& method, std::string_view path, Chain chain);
  const Node* tree(std::string_view method) const;
};

// The route matching path (its node holds the chain and stats) and its
// parameters; none when no route matches. Static segments win over
// parameters.
struct Match {
  const Node* route;
  Params params;
};
std::optional<Match> match(const Node& root, std::string_view path);

// Runs the request through the router: a route's chain, the trailing-slash
// redirect or the no-route reply.
void dispatch(const Router& router, Context& c);

// Lexical cleaning of a slash-separated path: repeated slashes merged, "."
// removed, ".." resolved; "" becomes ".".
std::string cleanPath(std::string_view p);
// base and relative joined with one slash and cleaned; a trailing slash of
// relative is kept.
std::string joinPaths(std::string_view base, std::string_view relative);
// Percent-decodes a path; none for a "%" not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view in);
// Percent-encodes a path: bytes other than unreserved characters and
// "$&+,/:;=@" become %XX.
std::string escapePath(std::string_view p);

}  // namespace engine::detail
