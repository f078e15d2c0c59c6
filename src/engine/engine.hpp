// The HTTP engine: route groups and routes, the default layers (access logger
// and recovery), and serving HTTP/1.x on a TCP address, over plain TCP or a
// transport the binary sets (TLS).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/context.hpp"
#include "engine/limits.hpp"
#include "engine/transport.hpp"
#include "metrics/metrics.hpp"
#include "util.hpp"

namespace engine {

// The access logger: one record per request on standard output. Colours are
// decided now: stdout a terminal and TERM not "dumb".
HandlerFunc Logger();
// The recovery layer: catches any fault of the rest of the chain, reports it
// on standard error and answers 500 (or notes a broken connection).
HandlerFunc Recovery();

// One malloc heap for every thread, so that memory freed after a flood (or
// a large replace) goes back with malloc_trim, and a large request grows the
// heap in steps rather than a page at a time. It binds only threads that
// have not yet allocated, so a binary calls it before its first thread;
// Listen calls it too, for a process that did not.
void OneHeap();

namespace detail {
struct Router;
}

class RouterGroup {
 public:
  // A group whose routes start with the joined path and carry this group's
  // layers as they are now.
  RouterGroup Group(std::string_view relativePath) const;
  // Registers a route: this group's layers as they are now, then the handler.
  // A method that is not all upper-case letters, a duplicate route or two
  // parameter names at one position is a programming error
  // (std::invalid_argument). With bodyLimit, the route takes a body up to
  // that many bytes where it is above the engine's limit.
  void Handle(std::string method, std::string_view relativePath, HandlerFunc handler,
              std::optional<std::uint64_t> bodyLimit = std::nullopt);
  void GET(std::string_view relativePath, HandlerFunc handler);
  void POST(std::string_view relativePath, HandlerFunc handler);
  void PUT(std::string_view relativePath, HandlerFunc handler);
  void DELETE(std::string_view relativePath, HandlerFunc handler);
  void PATCH(std::string_view relativePath, HandlerFunc handler,
             std::optional<std::uint64_t> bodyLimit = std::nullopt);
  void HEAD(std::string_view relativePath, HandlerFunc handler);
  void OPTIONS(std::string_view relativePath, HandlerFunc handler);

  const std::string& BasePath() const { return basePath_; }

 protected:
  RouterGroup(std::shared_ptr<detail::Router> router, std::string basePath, std::vector<HandlerFunc> layers);

  std::shared_ptr<detail::Router> router_;
  std::string basePath_;
  std::vector<HandlerFunc> layers_;
};

// A listening socket and the connections it accepted: one event loop waits
// for every connection's request heads (and TLS handshakes), a worker serves
// each request once its head is whole, within the time limits and caps of
// the engine's Limits; a connection that passed the key check keeps its
// worker.
class Server {
 public:
  ~Server();  // Stop(), then waits until every connection has ended
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t Port() const;
  // How each accepted connection's byte stream is made (PlainTransport
  // unless set: TLS plugs in here). Call before Serve().
  void SetTransport(TransportMaker maker);
  // Accepts and serves until Stop() (then success) or an accept error that
  // waiting cannot mend. Call once.
  [[nodiscard]] Result<> Serve();
  // Serve() for the rest of the process's life: returns only with an error,
  // a Stop() included.
  Error Run();
  // Ends Serve and closes every connection once its current request is
  // done; any thread may call it.
  void Stop();

  struct State;

 private:
  friend class Engine;
  explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Engine : public RouterGroup {  // prefix "/"
 public:
  // Comes with Logger() and Recovery() at positions 1 and 2, and the
  // default limits.
  Engine() : Engine(DefaultLimits()) {}
  explicit Engine(const Limits& limits);

  // Appends a layer to the chain of routes registered from now on, and to
  // the no-route reply's chain.
  void Use(HandlerFunc layer);
  // Forwarding headers are never consulted for the client address, so this
  // switch only records the setting.
  void SetForwardedByClientIp(bool on);
  bool ForwardedByClientIp() const;
  // On (the default), a path that differs from a route only by a trailing
  // slash is redirected to it (301 for GET, 307 otherwise) without running
  // any layer; off, it is answered like any path without a route.
  void SetRedirectTrailingSlash(bool on);

  // The requests answered so far, by route pattern, method and status, and
  // their durations.
  void WriteMetrics(metrics::Writer& w) const;

  // Listens on "host:port" and serves; blocks; returns only with an error.
  Error Run(const std::string& address);
  // Binds now, so the port is known; serve it with Server::Serve. The server
  // shares the routes and must not be used while routes are registered.
  [[nodiscard]] Result<std::unique_ptr<Server>> Listen(const std::string& address);
};

}  // namespace engine
