// What a request's context needs from the connection that carries it: the
// head as received, the peer, the body on demand and the one write of the
// reply. The connection is the one implementation; the context sees no more
// of it than this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>

#include "engine/endpoints.hpp"
#include "util.hpp"

namespace engine::detail {

using ReplyHeaders = std::vector<std::pair<std::string, std::string>>;

// Whether a reply with this status has a body (and a Content-Length): not
// 1xx, 204 or 304.
constexpr bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

class Wire {
 public:
  virtual const boost::beast::http::request_header<>& head() const = 0;
  virtual const Endpoints& endpoints() const = 0;
  // The peer passed the key check (see Context::MarkTrusted).
  virtual void markTrusted() = 0;
  // Some body bytes, 0 at its end (see Context::ReadBodySome).
  [[nodiscard]] virtual Result<std::size_t> readBodySome(std::span<char> out) = 0;
  // The declared body length, when there is one.
  virtual std::optional<std::uint64_t> bodyLengthHint() const = 0;
  // When the declared body is longer than the engine's limit: answers 413
  // (unless the head is out), ends the connection after this request and
  // returns true.
  virtual bool refuseOversizedBody() = 0;
  // This request's route takes a longer body than the engine's limit: the
  // limit above holds this many bytes, and its 413 notes the limit.
  virtual void raiseBodyLimit(std::uint64_t bytes) = 0;
  // The reply head (and the body when the status and method allow one).
  [[nodiscard]] virtual Result<> writeReply(int status, const ReplyHeaders& headers,
                                            std::string_view body) = 0;
  // Whether the error is one this request's connection failed with (a read
  // or write on the socket).
  virtual bool failedWith(const Error& error) const = 0;

 protected:
  ~Wire() = default;
};

}  // namespace engine::detail
