// One accepted connection: reads requests from its transport with Beast's
// parser, refuses the ones the protocol forbids, runs the rest through the
// router and writes the replies. It has one holder at a time: the server's
// event loop reads the heads of a connection not yet trusted (readHead,
// never waiting); a worker serves one request whose head is whole (serve)
// and hands the connection back; a trusted connection's own thread goes on
// reading (waiting), serving and writing until it ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/system_error.hpp>

#include "engine/context.hpp"
#include "engine/endpoints.hpp"
#include "engine/router.hpp"
#include "engine/transport.hpp"
#include "engine/wire.hpp"

namespace engine::detail {

namespace http = boost::beast::http;

using Clock = std::chrono::steady_clock;

// Beast's synchronous read stream over the connection's transport. A read
// that brings nothing by the deadline fails with timed_out; the transport's
// own error is kept for the connection's error texts.
class TransportStream {
 public:
  explicit TransportStream(Transport& transport) : transport_(transport) {}

  void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  // The error of the last read that failed.
  const Error& lastError() const { return error_; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() != 0) return receive(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::size_t receive(void* data, std::size_t size, boost::system::error_code& ec);
  Transport& transport_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Error error_{""};
};

class Connection final : private Wire {
 public:
  // opened: when the connection was accepted (the transport's opening and
  // the first head count against the head limit from then).
  Connection(std::unique_ptr<Transport> transport, std::shared_ptr<const Router> router, Endpoints endpoints,
             Clock::time_point opened = Clock::now());
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  enum class Head {
    Whole,    // a head to serve, or one to refuse (bad, too long)
    More,     // wait until the socket is readable
    Gone,     // the peer left, failed or ran out of time: nothing to answer
    Blocked,  // the peer does not take our part of the opening: a thread must wait on it
  };
  enum class Wait { No, Yes };
  // Opens the transport and reads the next head: as far as the bytes that
  // have arrived go (Wait::No: never More or Blocked with Wait::Yes), or
  // until it is whole or the head or idle limit passes (Wait::Yes).
  Head readHead(Wait wait);
  // Whether the head awaited is the connection's first (else a kept-alive
  // one's, under the idle limit).
  bool firstHead() const { return stage_ == Stage::Opening || stage_ == Stage::FirstHead; }
  // Whether the peer is in the middle of asking: its first request (it is
  // made once the peer has sent something), or bytes of the next head.
  bool midHead() const { return firstHead() || buffer_.size() != 0 || parser_->got_some(); }
  // Whether a request of this connection has passed the key check.
  bool trusted() const { return trusted_; }
  // The calling thread serves it from now to its end (see Transport).
  void sessionBegins() { transport_->SessionBegins(); }
  // Runs once, just before the next reply is written, with whether its
  // request passed the key check: the connection's holder passes the word on.
  void beforeReply(std::function<void(bool trusted)> tell) { tellReply_ = std::move(tell); }

  enum class After {
    Close,      // the connection is over; the caller closes the socket
    KeepAlive,  // the next request may come: its head is read next
  };
  // Serves one request: reads its head first (waiting) unless readHead has
  // it whole, runs it through the router and writes the reply.
  After serve();

 private:
  // The request's side of the connection, for its context.
  const http::request_header<>& head() const override { return parser_->get(); }
  const Endpoints& endpoints() const override { return endpoints_; }
  void markTrusted() override;
  [[nodiscard]] Result<std::size_t> readBodySome(std::span<char> out) override;
  std::optional<std::uint64_t> bodyLengthHint() const override;
  bool refuseOversizedBody() override;
  void raiseBodyLimit(std::uint64_t bytes) override;
  [[nodiscard]] Result<> writeReply(int status, const ReplyHeaders& headers, std::string_view body) override;
  bool failedWith(const Error& error) const override;

  // A fresh parser for the next head.
  void beginHead();
  // The next bytes of the head: at once, or waiting until the deadline.
  [[nodiscard]] Result<std::size_t> readSome(std::span<char> out, Wait wait);
  // The outcome of reading a head: false when it ends the connection
  // without a word; true when there is a head to serve or to refuse.
  [[nodiscard]] bool headRead(boost::system::error_code ec);
  // The transport failed to open (a handshake that failed or ran out of time).
  void openFailed(const Error& error);
  // The status a whole head is refused with, if any; else the request's
  // context begins with its method, path and query.
  std::optional<http::status> refusalOfHead();
  // Sets up the connection's side of a request whose head is in.
  void startRequest();
  void refuse(http::status status);
  [[nodiscard]] bool discardBody();
  // Answers 413 (when the head is not out yet) and ends the connection.
  Error bodyTooLarge();
  void lingeringClose();
  [[nodiscard]] Result<> writeAll(std::string_view head, std::string_view body);
  // The transport's error with both ends named, noted as this request's
  // connection failure; keeps the errno.
  Error connectionError(std::string_view operation, const Error& cause);

  std::unique_ptr<Transport> transport_;
  TransportStream stream_;
  std::shared_ptr<const Router> router_;
  const Limits& limits_;
  Endpoints endpoints_;
  Clock::time_point opened_;
  std::function<void(bool)> tellReply_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  Context context_;
  std::string head_;                     // the reply head being written, reused
  std::vector<Error> failures_;          // this request's connection errors
  Clock::time_point replied_;            // the end of the previous reply, for the idle limit
  boost::system::error_code headError_;  // the head read is to be refused for this
  // Where the reading of its requests stands.
  enum class Stage : std::uint8_t {
    Opening,    // the transport's opening (a TLS handshake) under way; the first head next
    FirstHead,  // the connection's first head being read, under the head limit
    NextHead,   // kept alive: the next head being read, under the idle limit
    HeadWhole,  // parser_ holds a whole head, or headError_ is set
    Serving,    // the head taken: its request being answered
  };
  Stage stage_ = Stage::Opening;
  // The request's "Expect: 100-continue".
  enum class Continue : std::uint8_t {
    NotAsked,
    Owed,  // the client waits for the go-ahead before it sends the body
    Sent,
  };
  Continue continue_ = Continue::NotAsked;
  bool trusted_ = false;
  bool closeAfter_ = false;
  bool bodyFailed_ = false;
  std::uint64_t bodyLimit_ = 0;  // this request's: the engine's, or its route's when raised
  // Closed for time: nothing more is sent.
  bool timedOut_ = false;
};

}  // namespace engine::detail
