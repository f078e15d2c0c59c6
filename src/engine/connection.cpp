#include "engine/connection.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "engine/refusals.hpp"
#include "text/ascii.hpp"

namespace engine::detail {

namespace {

constexpr std::uint32_t kHeadLimit = 1 << 20;
// An unread body up to this size is read and dropped after the reply so the
// connection can go on; a longer one (or one of unknown length) closes it.
constexpr std::uint64_t kDiscardLimit = 256 << 10;

std::string_view reasonPhrase(int status) {
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  return reason.starts_with('<') ? std::string_view() : reason;
}

// The Date header's value, formatted at most once a second per thread.
std::string_view httpDate() {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cachedAt = -1;
  thread_local std::array<char, 40> text{};
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm t{};
    ::gmtime_r(&now, &t);
    auto end =
        fmt::format_to_n(text.data(), text.size(), "{}, {:02} {} {} {:02}:{:02}:{:02} GMT", days[t.tm_wday],
                         t.tm_mday, months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    length = end.size;
    cachedAt = now;
  }
  return {text.data(), length};
}

}  // namespace

std::size_t TransportStream::receive(void* data, std::size_t size, boost::system::error_code& ec) {
  auto n = transport_.ReadSome(std::span<char>(static_cast<char*>(data), size), deadline_);
  if (!n) {
    error_ = n.error();
    // Beast tells errors apart by code: a transport error without an errno
    // (a broken TLS record) is an I/O error all the same.
    ec = boost::system::error_code(error_.Errno() != 0 ? error_.Errno() : EIO,
                                   boost::system::system_category());
    return 0;
  }
  ec = *n == 0 ? boost::system::error_code(boost::asio::error::eof) : boost::system::error_code();
  return *n;
}

Connection::Connection(std::unique_ptr<Transport> transport, std::shared_ptr<const Router> router,
                       Endpoints endpoints, Clock::time_point opened)
    : transport_(std::move(transport)),
      stream_(*transport_),
      router_(std::move(router)),
      limits_(router_->limits),
      endpoints_(std::move(endpoints)),
      opened_(opened),
      context_(*this) {
  beginHead();
}

// The server reads it once the request's chain is done: trust is the
// request's outcome, and whoever holds the connection acts on it.
void Connection::markTrusted() { trusted_ = true; }

void Connection::beginHead() {
  parser_.emplace();
  parser_->header_limit(kHeadLimit);
  parser_->body_limit(boost::none);  // set once the head is in: a declared length is judged later
  headError_ = {};
}

void Connection::openFailed(const Error& error) {
  // Nothing was asked yet, so a transport that fails to open (a TLS
  // handshake that fails or takes too long) ends without a word.
  if (error.Errno() == ETIMEDOUT) router_->connections.close(ConnectionStats::HeadTime);
}

bool Connection::headRead(boost::system::error_code ec) {
  if (!ec) {
    stage_ = Stage::HeadWhole;
    return true;
  }
  // A peer that closed, failed or ran out of time gets no answer (and
  // leaves no record); a bad head does.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec.category() == boost::system::system_category() || ec == boost::asio::error::eof)
    return false;
  headError_ = ec;
  stage_ = Stage::HeadWhole;
  return true;
}

Result<std::size_t> Connection::readSome(std::span<char> out, Wait wait) {
  if (wait == Wait::No) return transport_->ReadNow(out);
  // Kept alive, the next head has the idle time from the end of the reply.
  auto n = transport_->ReadSome(out, firstHead() ? opened_ + limits_.head : replied_ + limits_.idle);
  if (!n && n.error().Errno() == ETIMEDOUT)
    router_->connections.close(firstHead() ? ConnectionStats::HeadTime : ConnectionStats::IdleTime);
  return n;
}

Connection::Head Connection::readHead(Wait wait) {
  if (stage_ == Stage::HeadWhole) return Head::Whole;
  if (stage_ == Stage::Opening) {
    if (wait == Wait::Yes) {
      if (auto opened = transport_->Open(opened_ + limits_.head); !opened) {
        openFailed(opened.error());
        return Head::Gone;
      }
    } else {
      auto opened = transport_->OpenNow();
      if (!opened) {
        if (opened.error().Errno() == EINPROGRESS) return Head::Blocked;
        openFailed(opened.error());
        return Head::Gone;
      }
      if (!*opened) return Head::More;
    }
    stage_ = Stage::FirstHead;
  }
  // A request head fits in a chunk or two; a longer one grows the buffer
  // until the parser's head limit stops it.
  constexpr std::size_t kChunk = 4096;
  for (;;) {
    if (buffer_.size() != 0) {
      boost::system::error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec != http::error::need_more && (ec || parser_->is_header_done()))
        return headRead(ec) ? Head::Whole : Head::Gone;
    }
    const auto space = buffer_.prepare(kChunk);
    auto n = readSome(std::span<char>(static_cast<char*>(space.data()), space.size()), wait);
    if (!n) {
      if (n.error().Errno() == EAGAIN) return Head::More;
      return n.error().Errno() == EINPROGRESS ? Head::Blocked : Head::Gone;
    }
    if (*n == 0) return Head::Gone;  // ended before a whole head: nothing to answer
    buffer_.commit(*n);
  }
}

Connection::After Connection::serve() {
  if (readHead(Wait::Yes) != Head::Whole) return After::Close;
  stage_ = Stage::Serving;
  if (auto refused = refusalOfHead()) {
    refuse(*refused);
    lingeringClose();
    return After::Close;
  }
  startRequest();
  const auto started = std::chrono::steady_clock::now();
  try {
    dispatch(*router_, context_);
  } catch (const std::exception& e) {
    // Only a chain without a recovery layer lets a fault get here.
    WriteErr(fmt::format("http: panic serving {}: {}\n", endpoints_.remote, e.what()));
    closeAfter_ = true;
  } catch (...) {
    WriteErr(fmt::format("http: panic serving {}: unknown exception\n", endpoints_.remote));
    closeAfter_ = true;
  }
  context_.finish(closeAfter_ ? std::optional<int>(500) : std::nullopt, started);
  if (closeAfter_ || (!parser_->is_done() && !discardBody())) {
    lingeringClose();
    return After::Close;
  }
  beginHead();
  stage_ = Stage::NextHead;
  replied_ = Clock::now();
  return After::KeepAlive;
}

std::optional<http::status> Connection::refusalOfHead() {
  if (headError_) {
    return headError_ == http::error::header_limit ? http::status::request_header_fields_too_large
                                                   : http::status::bad_request;
  }
  const auto& req = parser_->get();
  const auto target = splitTarget(req.method_string(), req.target());
  auto path = target ? percentDecode(target->path) : std::nullopt;
  if (auto refused = refusal(req)) return refused;
  if (!path) return http::status::bad_request;
  context_.begin(req.method_string(), std::move(*path), target->query);
  return std::nullopt;
}

void Connection::startRequest() {
  const auto& req = parser_->get();
  failures_.clear();
  continue_ = Continue::NotAsked;
  bodyFailed_ = false;
  bodyLimit_ = limits_.body;
  parser_->body_limit(bodyLimit_);  // a chunked body is counted as it comes
  // HTTP/1.0 has no chunked framing, so nothing after such a body can be trusted.
  closeAfter_ = req.version() < 11 && req.count(http::field::transfer_encoding) != 0;
  if (req.version() >= 11 && !parser_->is_done()) {
    auto expect = req.find(http::field::expect);
    if (expect != req.end()) continue_ = Continue::Owed;  // the refusals let only 100-continue through
  }
}

void Connection::refuse(http::status status) {
  const int code = static_cast<int>(status);
  std::string body = fmt::format("{} {}", code, reasonPhrase(code));
  head_ = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nDate: {}\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      body, httpDate(), body.size());
  (void)writeAll(head_, body);
}

std::optional<std::uint64_t> Connection::bodyLengthHint() const {
  auto length = parser_->content_length();
  return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
}

bool Connection::refuseOversizedBody() {
  auto length = parser_->content_length();
  if (!length || *length <= bodyLimit_) return false;
  (void)bodyTooLarge();
  return true;
}

void Connection::raiseBodyLimit(std::uint64_t bytes) {
  if (bytes <= bodyLimit_) return;
  bodyLimit_ = bytes;
  parser_->body_limit(bodyLimit_);
}

bool Connection::failedWith(const Error& error) const {
  return std::any_of(failures_.begin(), failures_.end(), [&](const Error& e) { return e.Is(error); });
}

Result<> Connection::writeReply(int status, const ReplyHeaders& headers, std::string_view body) {
  if (tellReply_) std::exchange(tellReply_, nullptr)(trusted_);
  const auto& req = parser_->get();
  bool keep = !closeAfter_ && parser_->keep_alive();
  if (keep && !parser_->is_done()) {
    if (continue_ == Continue::Owed) {
      keep = false;  // the client still waits to send the body: nothing to drain
    } else {
      // A body over the limit is never read, not even to be dropped.
      auto rest = parser_->content_length_remaining();
      auto length = parser_->content_length();
      keep = rest.has_value() && *rest <= kDiscardLimit && length.has_value() && *length <= bodyLimit_;
    }
  }
  closeAfter_ = !keep;
  const bool withBody = bodyAllowed(status);

  // Appended piece by piece: no format string to parse on every reply.
  head_.clear();
  head_ += "HTTP/1.1 ";
  ascii::AppendDecimal(head_, status);
  head_ += ' ';
  head_ += reasonPhrase(status);
  head_ += "\r\n";
  for (const auto& [name, value] : headers) {
    head_ += name;
    head_ += ": ";
    head_ += value;
    head_ += "\r\n";
  }
  head_ += "Date: ";
  head_ += httpDate();
  head_ += "\r\n";
  if (withBody) {
    head_ += "Content-Length: ";
    ascii::AppendDecimal(head_, body.size());
    head_ += "\r\n";
  }
  if (!keep) {
    head_ += "Connection: close\r\n";
  } else if (req.version() < 11) {
    head_ += "Connection: keep-alive\r\n";
  }
  head_ += "\r\n";
  const bool sendBody = withBody && req.method() != http::verb::head;
  return writeAll(head_, sendBody ? body : std::string_view());
}

Result<std::size_t> Connection::readBodySome(std::span<char> out) {
  if (bodyFailed_) return Failure(Error("http: request body unreadable after an earlier read failed"));
  if (out.empty() || parser_->is_done()) return 0;
  if (refuseOversizedBody()) return Failure(RequestBodyTooLarge);
  if (continue_ == Continue::Owed && !context_.Written()) {
    continue_ = Continue::Sent;
    if (auto sent = writeAll("HTTP/1.1 100 Continue\r\n\r\n", {}); !sent) {
      bodyFailed_ = true;
      return Failure(sent.error());
    }
  }
  auto& body = parser_->get().body();
  for (;;) {
    body.data = out.data();
    body.size = out.size();
    boost::system::error_code ec;
    stream_.setDeadline(Clock::now() + limits_.bodyRead);
    http::read_some(stream_, buffer_, *parser_, ec);
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t n = out.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec == http::error::body_limit) return Failure(bodyTooLarge());
    if (ec) {
      bodyFailed_ = true;
      closeAfter_ = true;
      timedOut_ = ec == boost::asio::error::timed_out;
      if (timedOut_) router_->connections.close(ConnectionStats::BodyTime);
      if (ec.category() == boost::system::system_category())
        return Failure(connectionError("read", stream_.lastError()));
      if (ec == http::error::partial_message || ec == boost::asio::error::eof)
        return Failure(Error("unexpected EOF"));
      return Failure(Error(fmt::format("malformed request body: {}", ec.message())));
    }
    if (n > 0 || parser_->is_done()) return n;
  }
}

Error Connection::bodyTooLarge() {
  router_->connections.close(ConnectionStats::BodySize);
  bodyFailed_ = true;
  closeAfter_ = true;
  // A limit raised for the route is named, so that the client's operator
  // sees what it is; the engine's own stays unnamed, as it always was.
  if (bodyLimit_ != limits_.body)
    context_.NoteError(Error(fmt::format("http: request body too large: the limit is {} bytes", bodyLimit_)));
  context_.AbortWithStatus(413);  // nothing when the head is out already
  return RequestBodyTooLarge;
}

bool Connection::discardBody() {
  if (bodyFailed_) return false;
  std::array<char, 8192> scratch;
  std::uint64_t total = 0;
  while (!parser_->is_done()) {
    auto n = readBodySome(scratch);
    if (!n) return false;
    total += *n;
    if (total > kDiscardLimit) return false;
  }
  return true;
}

void Connection::lingeringClose() {
  // Closing with unread input would reset the connection and could destroy
  // the reply before the client reads it: stop sending, drain for a moment.
  transport_->EndSending();
  const auto deadline = Clock::now() + std::chrono::milliseconds(500);
  std::array<char, 8192> scratch;
  std::size_t total = 0;
  while (total < (1u << 20)) {
    auto n = transport_->ReadSome(scratch, deadline);
    if (!n || *n == 0) break;
    total += *n;
  }
}

Result<> Connection::writeAll(std::string_view head, std::string_view body) {
  if (timedOut_) return Failure(Error("http: connection closed for time"));
  const std::string_view pieces[] = {head, body};
  auto sent = transport_->WriteAll(pieces, limits_.write);
  if (sent) return {};
  closeAfter_ = true;
  if (sent.error().Errno() == ETIMEDOUT) {
    timedOut_ = true;
    router_->connections.close(ConnectionStats::WriteTime);
  }
  return Failure(connectionError("write", sent.error()));
}

Error Connection::connectionError(std::string_view operation, const Error& cause) {
  Error error(fmt::format("{} tcp {}->{}: {}", operation, endpoints_.local, endpoints_.remote, cause.Text()),
              cause.Errno());
  failures_.push_back(error);
  return error;
}

}  // namespace engine::detail
