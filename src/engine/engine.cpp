/*
 * Registers routes and answers requests from them. A RouterGroup and the groups made from it share
 * one Router, while each holds its own copy of the layers; registering a route freezes those
 * layers plus the handler into a chain stored in the Router. For a request, dispatch looks up the
 * method's tree and runs the matched chain, else redirects a path that is off by its trailing
 * slash, else runs the no-route chain and answers 404. Layers therefore have to be added before
 * the routes they should cover.
 */
#include "engine/engine.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "engine/router.hpp"
#include "engine/wire.hpp"

namespace engine {

namespace detail {

namespace {

// Looks up the path with its final slash toggled: "/a/" as "/a", "/a" as "/a/", an empty path as
// "/". Only the yes or no is kept, so nothing of the match outlives the temporary string.
bool matchesWithOtherSlash(const Node& root, const std::string& path) {
  if (path.size() > 1 && path.back() == '/')
    return match(root, std::string_view(path).substr(0, path.size() - 1)).has_value();
  return match(root, path + "/").has_value();
}

// The raw query reaches the redirect's href without passing through escapePath, so a quote in it
// would otherwise end the attribute.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string hexEscapeNonAscii(std::string_view s) {
  std::string out;
  for (char c : s) {
    // A plain char may be negative and would then pass the test below as ASCII. The UTF-8 pair C3
    // A9 becomes "%C3%A9".
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

// The prefix a proxy says it strips: cleaned, then only letters, digits,
// "/" and "-", without repeated slashes. None when the header is absent or
// cleans to ".".
std::optional<std::string> forwardedPrefix(std::string_view header) {
  std::string prefix = cleanPath(header);
  if (prefix == ".") return std::nullopt;
  std::string safe;
  for (char c : prefix) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-';
    // Dropping a character can bring two slashes together, so a slash is compared with what was
    // kept, not with the input: "/a/_/b" gives "/a/b".
    if (!keep || (c == '/' && !safe.empty() && safe.back() == '/')) continue;
    safe += c;
  }
  return safe;
}

// The reply to a path that misses a route only by its trailing slash.
// No chain runs for it.
void redirectTrailingSlash(Context& c) {
  std::string path = c.Path();
  if (auto prefix = forwardedPrefix(c.Header("X-Forwarded-Prefix"))) path = *prefix + "/" + path;
  if (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  } else {
    path += '/';
  }

  std::string location = escapePath(path);
  // cleanPath drops a final slash, which may be the very one this redirect adds, so it is
  // remembered here and put back afterwards.
  const bool trailing = location.ends_with('/');
  location = cleanPath(location);
  if (trailing && !location.ends_with('/')) location += '/';
  if (!c.RawQuery().empty()) location += "?" + c.RawQuery();
  location = hexEscapeNonAscii(location);

  c.SetHeader("Location", location);
  if (c.Method() == "GET") {
    c.SetHeader("Content-Type", "text/html; charset=utf-8");
    c.Data(301, {}, fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", htmlEscape(location)));
  } else {
    // 307 has the client repeat the same method and body, where a 301 may turn a POST into a GET.
    c.SetStatus(307);
    c.WriteHeaderNow();
  }
}

}  // namespace

void dispatch(const Router& router, Context& c) {
  // Matching looks only in the tree of the request's own method: HEAD does not fall back to GET,
  // and no 405 is given for a path known under another method.
  if (const Node* root = router.tree(c.Method())) {
    if (auto found = match(*root, c.Path())) {
      c.run(*found->route->chain, *found->route->stats, std::move(found->params));
      c.WriteHeaderNow();
      return;
    }
    if (router.redirectTrailingSlash && c.Method() != "CONNECT" && c.Path() != "/" &&
        matchesWithOtherSlash(*root, c.Path())) {
      static const Chain none;  // the redirect runs no layer
      c.run(none, router.unmatched(c.Method()), {});
      redirectTrailingSlash(c);
      return;
    }
  }
  // Set before the chain runs, so its layers start from 404. A layer may write its own reply, or
  // only change the status, which is then sent without the text below.
  c.SetStatus(404);
  c.run(router.noRouteChain, router.unmatched(c.Method()), {});
  if (c.Written()) return;
  if (c.Status() == 404) {
    c.SetHeader("Content-Type", "text/plain");
    c.Data(404, {}, "404 page not found");
  } else {
    c.WriteHeaderNow();
  }
}

HandlerFunc withinBodyLimit(HandlerFunc handler, std::optional<std::uint64_t> bodyLimit) {
  return [handler = std::move(handler), bodyLimit](Context& c) {
    // The raise must come before the test, which would otherwise go by the engine's limit. This
    // wrapper is the last link of the chain, so the group's layers run before the body's size is
    // judged here.
    if (bodyLimit) c.wire_.raiseBodyLimit(*bodyLimit);
    if (!c.wire_.refuseOversizedBody()) handler(c);
  };
}

}  // namespace detail

RouterGroup::RouterGroup(std::shared_ptr<detail::Router> router, std::string basePath,
                         std::vector<HandlerFunc> layers)
    : router_(std::move(router)), basePath_(std::move(basePath)), layers_(std::move(layers)) {}

RouterGroup RouterGroup::Group(std::string_view relativePath) const {
  return RouterGroup(router_, detail::joinPaths(basePath_, relativePath), layers_);
}

void RouterGroup::Handle(std::string method, std::string_view relativePath, HandlerFunc handler,
                         std::optional<std::uint64_t> bodyLimit) {
  if (method.empty() ||
      !std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
    throw std::invalid_argument(fmt::format("http method {} is not valid", method));
  // Tested before the wrapping, because withinBodyLimit returns a callable that is never empty and
  // a missing handler would show only when a request calls it.
  if (!handler) throw std::invalid_argument("a route needs a handler");
  detail::Chain chain = layers_;
  chain.push_back(detail::withinBodyLimit(std::move(handler), bodyLimit));
  router_->add(method, detail::joinPaths(basePath_, relativePath), std::move(chain));
}

void RouterGroup::GET(std::string_view relativePath, HandlerFunc handler) {
  Handle("GET", relativePath, std::move(handler));
}
void RouterGroup::POST(std::string_view relativePath, HandlerFunc handler) {
  Handle("POST", relativePath, std::move(handler));
}
void RouterGroup::PUT(std::string_view relativePath, HandlerFunc handler) {
  Handle("PUT", relativePath, std::move(handler));
}
void RouterGroup::DELETE(std::string_view relativePath, HandlerFunc handler) {
  Handle("DELETE", relativePath, std::move(handler));
}
void RouterGroup::PATCH(std::string_view relativePath, HandlerFunc handler,
                        std::optional<std::uint64_t> bodyLimit) {
  Handle("PATCH", relativePath, std::move(handler), bodyLimit);
}
void RouterGroup::HEAD(std::string_view relativePath, HandlerFunc handler) {
  Handle("HEAD", relativePath, std::move(handler));
}
void RouterGroup::OPTIONS(std::string_view relativePath, HandlerFunc handler) {
  Handle("OPTIONS", relativePath, std::move(handler));
}

Engine::Engine(const Limits& limits) : RouterGroup(std::make_shared<detail::Router>(), "/", {}) {
  router_->limits = limits;
  // Logger goes outside Recovery, so a fault has become a normal return by the time the logger's
  // code after Next runs; the other way round, the exception would skip the access record.
  Use(Logger());
  Use(Recovery());
}

void Engine::Use(HandlerFunc layer) {
  layers_.push_back(std::move(layer));
  router_->noRouteChain = layers_;
}

void Engine::SetForwardedByClientIp(bool on) { router_->forwardedByClientIp = on; }

bool Engine::ForwardedByClientIp() const { return router_->forwardedByClientIp; }

void Engine::SetRedirectTrailingSlash(bool on) { router_->redirectTrailingSlash = on; }

void Engine::WriteMetrics(metrics::Writer& w) const { router_->writeMetrics(w); }

Error Engine::Run(const std::string& address) {
  auto server = Listen(address);
  if (!server) return server.error();
  return (*server)->Run();
}

Error Server::Run() {
  auto served = Serve();
  if (!served) return served.error();
  // Serve succeeds only after a Stop, and as Run has nothing but an error to return, that case
  // becomes one too.
  return Error("http: Server closed");
}

}  // namespace engine
