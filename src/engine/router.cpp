/*
 * Holds the routes as one tree per method, branching by path segment, together with the counters
 * of each route. add walks or creates one node per segment and puts the chain and its stats on the
 * last; match walks the same way for a request and returns that node with the parameters taken on
 * the way. A closing slash counts as an empty last segment, so "/a" and "/a/" are different
 * routes. The rest are text helpers that clean, join, escape and decode paths.
 */
#include "engine/router.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "text/ascii.hpp"

namespace engine::detail {

namespace {

// The segment starting at pos and where the next one starts (npos: none).
std::pair<std::string_view, std::size_t> segmentAt(std::string_view path, std::size_t pos) {
  std::size_t end = path.find('/', pos);
  if (end == std::string_view::npos) return {path.substr(pos), std::string_view::npos};
  return {path.substr(pos, end - pos), end + 1};
}

// Searches depth first with backtracking: the static child goes first, and the parameter child is
// tried when that branch fails further down. With "/a/b" and "/:id/c" registered, "/a/c" enters
// "a", finds no "c" there, and then matches with id as "a".
const Node* matchFrom(const Node& node, std::string_view path, std::size_t pos, Params& params) {
  // A node without a chain is only a step on the way to a longer route, so a path that ends there
  // does not match.
  if (pos == std::string_view::npos) return node.chain ? &node : nullptr;
  auto [segment, next] = segmentAt(path, pos);
  for (const auto& [text, child] : node.statics) {
    if (text != segment) continue;
    if (const Node* found = matchFrom(*child, path, next, params)) return found;
    break;
  }
  // A parameter takes at least one character: "/users/" does not match "/users/:id".
  if (node.param && !segment.empty()) {
    params.emplace_back(node.paramName, segment);
    if (const Node* found = matchFrom(*node.param, path, next, params)) return found;
    // Undone so that a failed branch leaves no parameter behind for the caller's next attempt.
    params.pop_back();
  }
  return nullptr;
}

bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// Methods counted under their own name when no route matches; any other is
// "other".
constexpr std::array<std::string_view, 9> kCommonMethods = {"GET",   "HEAD",    "POST",    "PUT",  "DELETE",
                                                            "PATCH", "OPTIONS", "CONNECT", "TRACE"};
}  // namespace

void RouteStats::record(int status, std::chrono::nanoseconds took) noexcept {
  // A status outside the counted range is left out of the counts, yet its duration is still
  // observed.
  if (status >= kFirstStatus && status < kFirstStatus + static_cast<int>(byStatus.size()))
    byStatus[static_cast<std::size_t>(status - kFirstStatus)].Inc();
  duration.Observe(took);
}

Router::Router() {
  // These entries come first, in the order of kCommonMethods with "other" after them, because
  // unmatched uses the position there as an index into stats; add only appends behind them.
  for (auto method : kCommonMethods)
    stats.push_back(std::make_unique<RouteStats>(std::string(method), "unmatched"));
  stats.push_back(std::make_unique<RouteStats>("other", "unmatched"));
}

RouteStats& Router::unmatched(std::string_view method) const {
  for (std::size_t i = 0; i < kCommonMethods.size(); ++i) {
    if (kCommonMethods[i] == method) return *stats[i];
  }
  return *stats[kCommonMethods.size()];
}

void Router::writeMetrics(metrics::Writer& w) const {
  w.Family("agent_http_connections_accepted_total", "counter", "TCP connections accepted.");
  w.Sample("agent_http_connections_accepted_total", {}, connections.accepted.Value());
  w.Family("agent_http_connections_open", "gauge", "TCP connections open now.");
  w.Sample("agent_http_connections_open", {}, connections.open.Value());
  w.Family("agent_http_connections_closed_total", "counter",
           "Connections the server closed because of one of its limits, by limit.");
  // Position i names connections.closed[i], so a change of order here would move counts to another
  // label.
  static constexpr std::array<const char*, ConnectionStats::kReasons> kReasonNames = {
      "head_time", "idle_time", "body_time", "write_time", "body_size", "connection_cap", "untrusted_cap"};
  for (std::size_t i = 0; i < kReasonNames.size(); ++i)
    w.Sample("agent_http_connections_closed_total", {{"limit", kReasonNames[i]}},
             connections.closed[i].Value());
  w.Family("agent_http_requests_total", "counter",
           "HTTP requests answered, by route pattern, method and status.");
  for (const auto& s : stats) {
    for (std::size_t i = 0; i < s->byStatus.size(); ++i) {
      // Zero counts are left out, so a status appears for a route only after its first reply.
      if (auto n = s->byStatus[i].Value(); n != 0) {
        const std::string status = std::to_string(RouteStats::kFirstStatus + static_cast<int>(i));
        w.Sample("agent_http_requests_total",
                 {{"route", s->route}, {"method", s->method}, {"status", status}}, n);
      }
    }
  }
  w.Family("agent_http_request_duration_seconds", "histogram",
           "Time from a request's head read to its reply written, by route pattern and method.");
  for (const auto& s : stats) {
    if (s->duration.Count() != 0)
      w.Histogram("agent_http_request_duration_seconds", {{"route", s->route}, {"method", s->method}},
                  s->duration);
  }
}

void Router::add(const std::string& method, std::string_view path, Chain chain) {
  if (path.empty() || path[0] != '/')
    throw std::invalid_argument(fmt::format("path must begin with '/': {}", path));
  Node* node = nullptr;
  for (auto& [m, root] : trees) {
    if (m == method) node = root.get();
  }
  if (node == nullptr) node = trees.emplace_back(method, std::make_unique<Node>()).second.get();

  for (std::size_t pos = 1; pos != std::string_view::npos;) {
    auto [segment, next] = segmentAt(path, pos);
    pos = next;
    if (!segment.empty() && segment[0] == ':') {
      std::string_view name = segment.substr(1);
      if (name.empty())
        throw std::invalid_argument(fmt::format("wildcard without a name in path '{}'", path));
      // A node has one parameter child with one name, so "/a/:id" and "/a/:name/b" cannot both be
      // registered.
      if (!node->param) {
        node->paramName = name;
        node->param = std::make_unique<Node>();
      } else if (node->paramName != name) {
        throw std::invalid_argument(
            fmt::format("':{}' in path '{}' conflicts with the wildcard ':{}' registered before", name, path,
                        node->paramName));
      }
      node = node->param.get();
      continue;
    }
    Node* child = nullptr;
    for (auto& [text, c] : node->statics) {
      if (text == segment) child = c.get();
    }
    if (child == nullptr) child = node->statics.emplace_back(segment, std::make_unique<Node>()).second.get();
    node = child;
  }
  if (node->chain)
    throw std::invalid_argument(fmt::format("handlers are already registered for {} {}", method, path));
  // Chain and stats are set together, so a node that match returns has both. The stats object is
  // held by unique_ptr, which keeps this pointer valid when the vector grows.
  node->chain = std::make_unique<Chain>(std::move(chain));
  node->stats = stats.emplace_back(std::make_unique<RouteStats>(method, std::string(path))).get();
}

const Node* Router::tree(std::string_view method) const {
  for (const auto& [m, root] : trees) {
    if (m == method) return root.get();
  }
  return nullptr;
}

std::optional<Match> match(const Node& root, std::string_view path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  Match found{nullptr, {}};
  found.route = matchFrom(root, path, 1, found.params);
  if (found.route == nullptr) return std::nullopt;
  return found;
}

// Resolves ".", ".." and repeated slashes by text alone and drops a final slash: "/a/./b/../c/"
// gives "/a/c", and an empty path gives ".".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const std::size_t n = p.size();
  std::string out = rooted ? "/" : "";
  std::size_t dotdot = out.size();  // ".." may remove text only beyond here
  std::size_t r = rooted ? 1 : 0;
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      // The look at p[r + 1] above stays in range, as the single-dot test has already taken a dot
      // at the very end.
      r += 2;
      // At the root a ".." is dropped, so "/../a" gives "/a". In a relative path a leading one is
      // kept, and dotdot moves past it so that a later ".." cannot remove it: "../../a" stays as
      // it is.
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPaths(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base);
  std::string joined;
  if (base.empty()) {
    joined = cleanPath(relative);
  } else {
    joined = cleanPath(fmt::format("{}/{}", base, relative));
  }
  // cleanPath took the final slash, and with it the difference between two routes, so it is put
  // back: "/v1" and "users/" give "/v1/users/".
  if (relative.back() == '/' && joined.back() != '/') joined += '/';
  return joined;
}

std::optional<std::string> percentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both digits must be there: "%41" gives "A", while "%4" fails the whole text. A plus sign is
    // copied as it is.
    if (i + 2 >= in.size()) return std::nullopt;
    const int hi = ascii::HexValue(in[i + 1]);
    const int lo = ascii::HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Escapes each byte that keptInPath rejects, "%" included, so the input has to be decoded text or
// it is escaped twice: "a b%" gives "a%20b%25".
std::string escapePath(std::string_view p) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (char ch : p) {
    auto c = static_cast<unsigned char>(ch);
    if (keptInPath(c)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace engine::detail
