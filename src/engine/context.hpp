// One request on its way through a chain of layers: the request as received,
// the reply operations, the errors noted with it and the faults raised in it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/json.hpp"
#include "util.hpp"

namespace engine {

class Context;
using HandlerFunc = std::function<void(Context&)>;

namespace detail {
class Connection;
class Wire;
struct FaultTrace;
struct Router;
struct RouteStats;
void dispatch(const Router& router, Context& c);
// The handler, run only for a request whose declared body is within the
// engine's limit (or the route's own, when it has one above it); any other is
// answered 413 and its connection closes, so no handler of any route sees it,
// whether it reads the body or not. Every route's handler is registered
// through this.
HandlerFunc withinBodyLimit(HandlerFunc handler, std::optional<std::uint64_t> bodyLimit = std::nullopt);
}  // namespace detail

// A fault raised inside a request; the recovery layer answers it. The call
// stack is taken where the fault is made, so the report starts at the
// function that raised it.
class Fault : public std::runtime_error {
 public:
  [[gnu::noinline]] explicit Fault(Error error);

  const Error& error() const { return error_; }
  // The stack from the raising function outward (never null).
  const detail::FaultTrace& Trace() const { return *trace_; }

 private:
  friend class Context;
  struct SkipTag {};
  [[gnu::noinline]] Fault(Error error, SkipTag);  // for Context::Fail: leaves Fail out

  Error error_;
  std::shared_ptr<const detail::FaultTrace> trace_;
};

// The error of a body read that passed the engine's body limit. The engine
// has answered 413 by then, so the recovery layer only notes it.
extern const Error RequestBodyTooLarge;

class Context {
 public:
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The chain.
  // Runs the following entries; returns when they have returned or the
  // request is aborted, so the caller can work after them.
  void Next();
  // No further entry starts; writes nothing and records no status.
  void Abort();
  bool IsAborted() const { return aborted_; }

  // The request.
  const std::string& Method() const { return method_; }
  const std::string& Path() const { return path_; }          // percent-decoded
  const std::string& RawQuery() const { return rawQuery_; }  // without the "?"
  // The first field of that name, in any case, without surrounding SP/HTAB;
  // "" when absent.
  std::string_view Header(std::string_view name) const;
  // The first path parameter with that key; "" when none.
  std::string_view Param(std::string_view name) const;
  // The peer has proved who it is (for the API-key check): noted as this
  // request's outcome, so that once the request is done its connection
  // leaves the capped pool of untrusted connections for good.
  void MarkTrusted();
  // The peer's address in canonical form; "" when the peer host does not
  // parse as an address (an IPv6 peer with a zone).
  std::string ClientIp() const;
  // The host part of the peer's address (an IPv6 zone included).
  std::string PeerHost() const;

  // The body, read on demand and never before a handler asks. The first read
  // sends "100 Continue" when the client waits for it. A body over the
  // engine's limit is answered 413 and fails with RequestBodyTooLarge; a
  // read that brings nothing in time fails and closes the connection.
  [[nodiscard]] Result<std::size_t> ReadBodySome(std::span<char> buffer);  // 0 at the end
  [[nodiscard]] Result<std::string> ReadBody();                            // the whole body

  // Replies.
  int Status() const { return status_; }
  // Records the status; ignored once the head is out. A code outside
  // 100-999 raises a fault.
  void SetStatus(int code);
  // Sets a reply header (replacing one of the same name, in any case);
  // ignored once the head is out. The engine owns the framing: Content-Length,
  // Transfer-Encoding, Connection and Date are not taken from here.
  void SetHeader(std::string_view name, std::string_view value);
  bool Written() const { return headSent_; }
  // Sends the head now with the recorded status and an empty body.
  void WriteHeaderNow();
  // Records the status, sends the head now with an empty body, aborts.
  void AbortWithStatus(int code);
  // Records the status and sends the whole body with the given content type
  // (kept when one is set already). A write failure is noted with the
  // request and aborts it; nothing is raised.
  void Data(int code, std::string_view contentType, std::string_view body);
  template <class T>
  void Json(int code, const T& value) {
    JsonEncoded(code, text::EncodeJson(value));
  }
  // The JSON reply with the body already encoded: no body for 1xx, 204, 304.
  void JsonEncoded(int code, std::string json);

  // Queues text for standard output, written when the request ends: both
  // access loggers' records go out in one write, whole and in order.
  void Log(std::string_view text);

  // Errors noted with the request; the access loggers print them.
  void NoteError(Error error);
  const std::vector<Error>& Errors() const { return errors_; }
  // Raises a fault (throws Fault), which unwinds to the recovery layer.
  [[noreturn, gnu::noinline]] void Fail(Error error);

  // Whether the error came from this request's connection failing (a read
  // or write on the socket), as opposed to one with the same errno from
  // elsewhere (a tool's pipe).
  bool IsConnectionError(const Error& error) const;
  // The request head as received, for fault reports: request line, Host,
  // other fields sorted by canonical name, secrets masked, CRLF lines.
  std::string DumpRequest() const;

 private:
  // The connection begins and finishes each request, dispatch routes it;
  // the fields below are written only by the context's own functions.
  friend class detail::Connection;
  friend void detail::dispatch(const detail::Router& router, Context& c);
  friend HandlerFunc detail::withinBodyLimit(HandlerFunc handler, std::optional<std::uint64_t> bodyLimit);
  explicit Context(detail::Wire& wire) : wire_(wire) {}

  // A new request on this context (buffers keep their capacity).
  void begin(std::string_view method, std::string path, std::string_view rawQuery);
  // Runs the chain with the route's parameters; the reply is counted on
  // stats.
  void run(const std::vector<HandlerFunc>& chain, detail::RouteStats& stats,
           std::vector<std::pair<std::string, std::string>> params);
  // Ends the request: writes the head when nothing was written yet (with
  // the fallback status when one is given: a fault escaped or the connection
  // failed) and counts the reply where the route says.
  void finish(std::optional<int> fallback, std::chrono::steady_clock::time_point started);
  [[nodiscard]] Result<> sendHead(std::string_view body);
  // Adds the Content-Type unless the reply has one already.
  void defaultContentType(std::string_view type);

  detail::Wire& wire_;
  std::string method_;
  std::string path_;
  std::string rawQuery_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<std::pair<std::string, std::string>> replyHeaders_;
  const std::vector<HandlerFunc>* chain_ = nullptr;
  detail::RouteStats* stats_ = nullptr;  // where the reply is counted
  std::ptrdiff_t index_ = -1;
  bool aborted_ = false;
  int status_ = 200;
  bool headSent_ = false;
  std::vector<Error> errors_;
  std::string log_;
};

}  // namespace engine
