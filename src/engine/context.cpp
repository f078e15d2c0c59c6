/*
 * Carries a request through its chain of handlers and builds its reply. begin clears what the
 * previous request left, run starts the chain, and finish sends a head if none went out, counts
 * the status and writes the queued log text. Status and headers can change until sendHead sets
 * headSent_; after that the setters leave them alone. A reply that cannot be written is noted in
 * errors_ and aborts the chain, while Fail throws out of it.
 */
#include "engine/context.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include <fmt/format.h>

#include "engine/router.hpp"
#include "engine/stack.hpp"
#include "engine/wire.hpp"
#include "text/ascii.hpp"

namespace engine {

namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The view ends before the literal's terminator, so a NUL is refused along with the other
  // control characters.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "x-api-KEY" -> "X-Api-Key": the first letter and each one after "-" upper
// case, the rest lower case.
std::string canonicalName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Values that must never reach a log.
bool isSecretField(std::string_view canonical) {
  // Compared case by case, so the caller must pass a name already through canonicalName;
  // "x-api-key" as received would not match.
  static constexpr std::array<std::string_view, 4> secrets = {"Authorization", "X-Api-Key",
                                                              "Proxy-Authorization", "Cookie"};
  return std::find(secrets.begin(), secrets.end(), canonical) != secrets.end();
}

// The room kept for a request's log text between requests.
constexpr std::size_t kLogKept = 4096;

}  // namespace

const Error RequestBodyTooLarge("http: request body too large");

// The base class is initialised before the members, so Text() is read before the error is moved
// away.
Fault::Fault(Error error)
    : std::runtime_error(error.Text()), error_(std::move(error)), trace_(detail::captureTrace(1)) {}

Fault::Fault(Error error, SkipTag)
    : std::runtime_error(error.Text()), error_(std::move(error)), trace_(detail::captureTrace(2)) {}

// stats_ stays null until run, so finish counts nothing for a request that never reached a chain.
// log_ is not cleared here: finish empties it.
void Context::begin(std::string_view method, std::string path, std::string_view rawQuery) {
  method_.assign(method);
  path_ = std::move(path);
  rawQuery_.assign(rawQuery);
  params_.clear();
  replyHeaders_.clear();
  chain_ = nullptr;
  stats_ = nullptr;
  // Next increments before it looks, so the first entry run is number 0.
  index_ = -1;
  aborted_ = false;
  status_ = 200;
  headSent_ = false;
  errors_.clear();
}

// Only the address of the chain is kept, so the vector must outlive the request.
void Context::run(const std::vector<HandlerFunc>& chain, detail::RouteStats& stats,
                  std::vector<std::pair<std::string, std::string>> params) {
  chain_ = &chain;
  stats_ = &stats;
  params_ = std::move(params);
  Next();
}

// The fallback is stored directly rather than through SetStatus, so no range check can throw here;
// it is ignored once a head is out. The status counted is then the one sent, since SetStatus no
// longer changes it.
void Context::finish(std::optional<int> fallback, std::chrono::steady_clock::time_point started) {
  if (!headSent_) {
    if (fallback) status_ = *fallback;
    WriteHeaderNow();
  }
  if (stats_ != nullptr) stats_->record(status_, std::chrono::steady_clock::now() - started);
  if (!log_.empty()) {
    WriteOut(log_);
    log_.clear();
    // A record as long as a whole head is not worth keeping room for.
    if (log_.capacity() > kLogKept) log_.shrink_to_fit();
  }
}

void Context::Log(std::string_view text) { log_ += text; }

// Nested calls share index_, so no entry runs twice. With three entries where the first calls
// Next: the inner call runs 1 and 2 and leaves index_ at 3, then the outer loop steps to 4 and
// stops. An entry that never calls Next is simply followed by the next one. After an abort,
// entries already running still finish their own code.
void Context::Next() {
  ++index_;
  while (!aborted_ && chain_ != nullptr && index_ < std::ssize(*chain_)) {
    (*chain_)[static_cast<std::size_t>(index_)](*this);
    ++index_;
  }
}

void Context::Abort() { aborted_ = true; }

// The result is a view into the parsed head, not a copy, so it must not be kept beyond the
// request.
std::string_view Context::Header(std::string_view name) const {
  const auto& head = wire_.head();
  auto it = head.find(name);
  if (it == head.end()) return {};
  return ascii::TrimBlanks(it->value());
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

void Context::MarkTrusted() { wire_.markTrusted(); }

std::string Context::ClientIp() const { return wire_.endpoints().clientIp; }

std::string Context::PeerHost() const { return wire_.endpoints().peerHost; }

Result<std::size_t> Context::ReadBodySome(std::span<char> buffer) { return wire_.readBodySome(buffer); }

Result<std::string> Context::ReadBody() {
  constexpr std::size_t step = 16 << 10;
  std::string body;
  // A declared length sizes the buffer, but never trust it with much memory.
  const auto length = wire_.bodyLengthHint();
  // The reservation stops at 1 MiB whatever length is declared; a longer body grows the string as
  // its bytes arrive.
  if (length) body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 1 << 20)));
  for (;;) {
    const std::size_t old = body.size();
    // No more than is declared to come: a small body costs no 16 KiB of
    // zeros per read.
    std::size_t want = step;
    // For a declared 20000 bytes and full reads, want is 16384, then 3616, then 0; the loop ends
    // when a read returns 0. The comparison keeps the unsigned subtraction from wrapping.
    if (length)
      want = static_cast<std::size_t>(std::min<std::uint64_t>(step, *length > old ? *length - old : 0));
    body.resize(old + want);
    auto n = ReadBodySome(std::span<char>(body.data() + old, want));
    if (!n) return Failure(n.error());
    // Cuts off the zeros a short read left unfilled, so the next read appends right after the real
    // bytes.
    body.resize(old + *n);
    if (*n == 0) return body;
  }
}

void Context::SetStatus(int code) {
  // Checked before headSent_, so a bad code raises a fault even when the status would have been
  // ignored.
  if (code < 100 || code > 999) Fail(Error(fmt::format("invalid status code {}", code)));
  if (headSent_) return;
  status_ = code;
}

void Context::SetHeader(std::string_view name, std::string_view value) {
  if (headSent_ || name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) return;
  for (std::string_view owned : {"Content-Length", "Transfer-Encoding", "Connection", "Date"}) {
    if (ascii::IEquals(name, owned)) return;
  }
  std::string clean(value);
  // A line break would let the value start a header line of its own: "a\r\nB: c" becomes "a  B:
  // c".
  std::replace_if(
      clean.begin(), clean.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  for (auto& [existing, text] : replyHeaders_) {
    if (ascii::IEquals(existing, name)) {
      text = std::move(clean);
      return;
    }
  }
  replyHeaders_.emplace_back(std::string(name), std::move(clean));
}

Result<> Context::sendHead(std::string_view body) {
  // Set before the write, so a write that fails also counts as sent and finish does not try a
  // second head.
  headSent_ = true;
  return wire_.writeReply(status_, replyHeaders_, body);
}

void Context::WriteHeaderNow() {
  if (headSent_) return;
  if (auto sent = sendHead({}); !sent) {
    NoteError(sent.error());
    Abort();
  }
}

void Context::AbortWithStatus(int code) {
  SetStatus(code);
  WriteHeaderNow();
  Abort();
}

void Context::Data(int code, std::string_view contentType, std::string_view body) {
  SetStatus(code);
  if (headSent_) {
    NoteError(Error("http: reply body written after the reply head was sent"));
    Abort();
    return;
  }
  // Added only once the head is known to be unsent, and the type a handler set itself wins.
  if (!contentType.empty()) defaultContentType(contentType);
  if (auto sent = sendHead(body); !sent) {
    NoteError(sent.error());
    Abort();
  }
}

void Context::JsonEncoded(int code, std::string json) {
  static constexpr std::string_view jsonType = "application/json; charset=utf-8";
  // Unlike Data, this branch notes no error and does not abort when the head is already out.
  if (!detail::bodyAllowed(code)) {
    SetStatus(code);
    if (!headSent_) defaultContentType(jsonType);
    WriteHeaderNow();
    return;
  }
  Data(code, jsonType, json);
}

void Context::defaultContentType(std::string_view type) {
  const bool has = std::any_of(replyHeaders_.begin(), replyHeaders_.end(),
                               [](const auto& h) { return ascii::IEquals(h.first, "Content-Type"); });
  if (!has) replyHeaders_.emplace_back("Content-Type", type);
}

void Context::NoteError(Error error) { errors_.push_back(std::move(error)); }

void Context::Fail(Error error) { throw Fault(std::move(error), Fault::SkipTag{}); }

bool Context::IsConnectionError(const Error& error) const { return wire_.failedWith(error); }

std::string Context::DumpRequest() const {
  const auto& request = wire_.head();
  std::string out;
  auto sink = std::back_inserter(out);
  // Beast holds the version as one number: 11 prints as 1.1.
  fmt::format_to(sink, "{} {} HTTP/{}.{}\r\n", request.method_string(), request.target(),
                 request.version() / 10, request.version() % 10);
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& field : request) {
    std::string value(ascii::TrimBlanks(field.value()));
    std::replace_if(
        value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    if (field.name() == boost::beast::http::field::host) {
      if (!value.empty()) fmt::format_to(sink, "Host: {}\r\n", value);  // one at most: others are refused
      // Host is written as soon as it is met, while the others wait to be sorted, so it follows
      // the request line wherever it arrived.
      continue;
    }
    fields.emplace_back(canonicalName(field.name_string()), std::move(value));
  }
  // Stable, so repeated fields of one name keep the order they arrived in.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : fields) {
    fmt::format_to(sink, "{}: {}\r\n", name,
                   isSecretField(name) ? std::string_view("*") : std::string_view(value));
  }
  out += "\r\n";
  return out;
}

}  // namespace engine
