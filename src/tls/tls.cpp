/*
 * Runs the server side of TLS while OpenSSL itself never touches the socket.
 * ServerContext::FromFiles turns PEM files into one SSL_CTX, from which each TlsTransport makes
 * its SSL. Two memory BIOs stand between that SSL and the socket: fillNow feeds received bytes
 * into incoming_, and flushNow sends what OpenSSL left in outgoing_, keeping in unsent_ what the
 * socket would not take. The methods ending in Now return instead of waiting; Open, ReadSome and
 * WriteAll wait with poll. Open or OpenNow must come first, since they report a failed
 * construction.
 */
#include "tls/tls.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "text/quote.hpp"
#include "tls/handles.hpp"

namespace tls {

namespace {

// One of the operator's files: the variable that named it and its path.
struct NamedFile {
  const char* variable;
  // A reference, not a copy: the string must outlive this object, as the Files passed to FromFiles
  // does.
  const std::string& path;

  // Quoted so that a line break or control character in the path cannot break up the error line.
  std::string Name() const { return fmt::format("{} {}", variable, text::Quote(path)); }
  Error Because(std::string_view reason) const { return Error(fmt::format("{}: {}", Name(), reason)); }
};

// The whole file, read by the agent itself so that a missing or unreadable
// file is reported by its errno rather than by an OpenSSL code.
Result<std::string> readFile(const NamedFile& file) {
  const UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Open()) return Failure(Error::FromErrno(file.Name(), errno));
  return ReadAll(fd.Get(), file.Name());
}

// The BIO reads straight from content without copying it, so content must stay alive and unchanged
// until the BIO is freed.
BioPtr memoryOf(const std::string& content) {
  return BioPtr(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
}

// Every PEM certificate in the file, in order; an error when there is none.
Result<std::vector<X509Ptr>> readCertificates(const NamedFile& file) {
  auto content = readFile(file);
  if (!content) return Failure(content.error());
  auto bio = memoryOf(*content);
  std::vector<X509Ptr> certificates;
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
    certificates.emplace_back(certificate);
  ERR_clear_error();  // the end of the file reads as a failure
  if (certificates.empty()) return Failure(file.Because("holds no PEM certificate"));
  return certificates;
}

// A key protected by a pass phrase would need a prompt; refuse it instead.
int noPassPhrase(char*, int, int, void*) { return -1; }

Result<KeyPtr> readKey(const NamedFile& file) {
  auto content = readFile(file);
  if (!content) return Failure(content.error());
  auto bio = memoryOf(*content);
  // An encrypted key makes OpenSSL call noPassPhrase, whose -1 ends the read with a null key. With
  // no callback given, OpenSSL would ask on the terminal.
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassPhrase, nullptr));
  ERR_clear_error();
  if (!key)
    return Failure(
        file.Because("holds no PEM private key (a key protected by a pass phrase is not supported)"));
  return key;
}

std::string utcText(const ASN1_TIME* time) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) return "an unreadable date";
  // tm counts years from 1900 and months from 0, so tm_year 126 with tm_mon 0 prints as 2026-01.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// X509_cmp_current_time gives a negative number for a past time, a positive one for a future time
// and 0 for a time it cannot read. Both tests include 0, so an unreadable date is refused rather
// than taken as valid.
Result<> checkValidity(const NamedFile& file, X509* certificate) {
  if (X509_cmp_current_time(X509_get0_notBefore(certificate)) >= 0)
    return Failure(file.Because(
        fmt::format("the certificate is not valid before {}", utcText(X509_get0_notBefore(certificate)))));
  if (X509_cmp_current_time(X509_get0_notAfter(certificate)) <= 0)
    return Failure(
        file.Because(fmt::format("the certificate expired on {}", utcText(X509_get0_notAfter(certificate)))));
  return {};
}

// The reason OpenSSL gives for the latest failure on this thread.
std::string failureReason() {
  // The code is 0 when OpenSSL queued nothing, and some codes have no reason text; both end as
  // "protocol error". The queue is emptied afterwards so that this failure cannot be mistaken for
  // a later one.
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
  ERR_clear_error();
  return reason != nullptr ? reason : "protocol error";
}

// Waits until fd is ready for events or the deadline passes (ETIMEDOUT);
// time_point::max() waits for good.
Result<> await(int fd, short events, const char* what, engine::Transport::Clock::time_point deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline != engine::Transport::Clock::time_point::max()) {
      // Rounded up, because 0.3 ms rounded down would give poll a timeout of 0 and spin until the
      // deadline. After a timeout or a signal the loop works out the remaining time afresh.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - engine::Transport::Clock::now());
      if (left.count() <= 0) return Failure(Error::FromErrno(what, ETIMEDOUT));
      // A wait longer than poll's int can hold is cut into several rounds of the loop.
      timeout = static_cast<int>(std::min<long>(left.count(), INT_MAX));
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeout);
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return Failure(Error::FromErrno(what, errno));
  }
}

// Keeps the errno next to the new text, so a caller can still tell a timeout from a reset.
Error handshakeError(const Error& error) {
  return Error(fmt::format("TLS handshake: {}", error.Text()), error.Errno());
}

}  // namespace

Result<std::optional<ServerContext>> ServerContext::FromFiles(const Files& files) {
  const NamedFile cert{"TLS_CERT_FILE", files.cert};
  const NamedFile key{"TLS_KEY_FILE", files.key};
  const NamedFile clientCa{"TLS_CLIENT_CA_FILE", files.clientCa};
  if (files.cert.empty() && files.key.empty()) {
    if (!files.clientCa.empty())
      return Failure(
          "TLS_CLIENT_CA_FILE is set but TLS_CERT_FILE and TLS_KEY_FILE are not; "
          "client certificates need TLS");
    // No file named at all means TLS is off, which is an empty result and not an error.
    return std::nullopt;
  }
  if (files.key.empty())
    return Failure("TLS_CERT_FILE is set but TLS_KEY_FILE is not; set both for TLS, or neither");
  if (files.cert.empty())
    return Failure("TLS_KEY_FILE is set but TLS_CERT_FILE is not; set both for TLS, or neither");

  auto chain = readCertificates(cert);
  if (!chain) return Failure(chain.error());
  auto privateKey = readKey(key);
  if (!privateKey) return Failure(privateKey.error());
  // Only the first certificate is checked for its dates. It is the server's own and must stand
  // first in the file; those after it are loaded below as its chain.
  if (auto valid = checkValidity(cert, chain->front().get()); !valid) return Failure(valid.error());

  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context) return Failure("TLS: " + failureReason());
  SSL_CTX* ctx = context.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Idle keep-alive connections give their record buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  static constexpr unsigned char kSessionContext[] = "allowlist-agent";
  // OpenSSL needs this context to resume sessions when client certificates are verified. The
  // length leaves out the terminating zero byte.
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);

  if (SSL_CTX_use_certificate(ctx, chain->front().get()) != 1) return Failure(cert.Because(failureReason()));
  for (auto it = std::next(chain->begin()); it != chain->end(); ++it) {
    // The add1 form takes its own reference, so chain can still free its certificates when this
    // function returns.
    if (SSL_CTX_add1_chain_cert(ctx, it->get()) != 1) return Failure(cert.Because(failureReason()));
  }
  // Must follow the loading of the certificate, since the key is checked against the one already
  // in ctx.
  if (SSL_CTX_use_PrivateKey(ctx, privateKey->get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Failure(key.Because(fmt::format("the key does not match the certificate in {}", cert.Name())));
  }

  if (!files.clientCa.empty()) {
    auto authorities = readCertificates(clientCa);
    if (!authorities) return Failure(authorities.error());
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& authority : *authorities) {
      // The store is what client certificates are verified against; the client CA list only
      // supplies the names sent to clients when a certificate is requested.
      if (X509_STORE_add_cert(store, authority.get()) != 1 ||
          SSL_CTX_add_client_CA(ctx, authority.get()) != 1)
        return Failure(clientCa.Because(failureReason()));
    }
    // SSL_VERIFY_PEER alone would let a client that sends no certificate through; the second flag
    // makes the handshake fail instead.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return ServerContext(std::move(context));
}

TlsTransport::TlsTransport(const ServerContext& context, int fd, std::string_view received)
    : context_(context), fd_(fd), ssl_(SSL_new(context.Native())) {
  if (ssl_ == nullptr) return;  // Open reports it
  incoming_ = BIO_new(BIO_s_mem());
  outgoing_ = BIO_new(BIO_s_mem());
  // ssl_ does not own the BIOs yet, so each is freed by hand; BIO_free accepts null for the one
  // that was not made. The null ssl_ left behind marks the failure.
  if (incoming_ == nullptr || outgoing_ == nullptr) {
    BIO_free(incoming_);
    BIO_free(outgoing_);
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  // From here ssl_ owns both BIOs, and SSL_free in the destructor frees them; incoming_ and
  // outgoing_ are plain borrowed pointers.
  SSL_set_bio(ssl_, incoming_, outgoing_);
  SSL_set_accept_state(ssl_);
  // Bytes already taken off the socket go in before anything fillNow receives, so OpenSSL sees the
  // stream in order.
  if (!received.empty()) BIO_write(incoming_, received.data(), static_cast<int>(received.size()));
}

TlsTransport::~TlsTransport() { SSL_free(ssl_); }

// Returns true once nothing is left to send, false when the socket is full. If 5000 bytes are
// queued and the socket takes 3000, the other 2000 move to unsent_ and the next call sends them
// before anything newer.
Result<bool> TlsTransport::flushNow() {
  auto sendSome = [this](std::string_view bytes) -> Result<std::size_t> {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE
      // instead of returning an error.
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        sent += static_cast<std::size_t>(n);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        break;
      } else if (errno != EINTR) {
        return Failure(Error::FromErrno("write", errno));
      }
    }
    return sent;
  };
  if (!unsent_.empty()) {
    auto sent = sendSome(unsent_);
    if (!sent) return Failure(sent.error());
    unsent_.erase(0, *sent);
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(outgoing_, &data);
  if (size <= 0) return unsent_.empty();
  // This view points into the BIO's own buffer, so it must be sent or copied before the reset
  // below.
  const std::string_view queued(data, static_cast<std::size_t>(size));
  std::size_t sent = 0;
  // Older bytes still waiting must go first; sending the new ones now would put TLS records out of
  // order.
  if (unsent_.empty()) {
    auto n = sendSome(queued);
    if (!n) return Failure(n.error());
    sent = *n;
  }
  // What the socket would not take waits here, in order, for the next flush.
  unsent_.append(queued.substr(sent));
  (void)BIO_reset(outgoing_);
  return unsent_.empty();
}

Result<> TlsTransport::flush(Clock::time_point deadline, Clock::duration stall) {
  for (;;) {
    auto done = flushNow();
    if (!done) return Failure(done.error());
    if (*done) return {};
    // The stall limit starts again each time the socket accepts data, while the deadline stays
    // fixed. The largest stall means no limit and is tested for, because adding it to the current
    // time would overflow.
    const auto until = stall == Clock::duration::max() ? deadline : std::min(deadline, Clock::now() + stall);
    if (auto ready = await(fd_, POLLOUT, "write", until); !ready) return ready;
  }
}

// Does one successful receive at most: true when bytes arrived, false when the peer ended the
// stream. An empty socket is a failure, which callers recognise by EAGAIN.
Result<bool> TlsTransport::fillNow() {
  // Small, because it is on the stack of whoever reads: a ClientHello or a
  // request head fits.
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      BIO_write(incoming_, buffer, static_cast<int>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno != EINTR) return Failure(engine::ReadError(errno));
  }
}

Result<bool> TlsTransport::fill(Clock::time_point deadline) {
  for (;;) {
    auto more = fillNow();
    if (more || more.error().Errno() != EAGAIN) return more;
    if (auto ready = await(fd_, POLLIN, "read", deadline); !ready) return Failure(ready.error());
  }
}

Result<bool> TlsTransport::handshakeStep() {
  // SSL_get_error also looks at this thread's error queue, so an old entry left there could turn a
  // plain wish for more input into a failure.
  ERR_clear_error();
  const int done = SSL_do_handshake(ssl_);
  if (done == 1) return true;
  const int status = SSL_get_error(ssl_, done);
  // Only reading can hold the handshake up, since the memory BIO behind the writing side grows as
  // needed.
  if (status == SSL_ERROR_WANT_READ) return false;
  return Failure(Error(fmt::format("TLS handshake: {}", failureReason()), EPROTO));
}

Result<> TlsTransport::Open(Clock::time_point deadline) {
  if (ssl_ == nullptr) return Failure(Error::FromErrno("TLS handshake", ENOMEM));
  for (;;) {
    auto step = handshakeStep();
    // Our part of the handshake, or the alert that ends it.
    if (auto flushed = flush(deadline); !flushed) return Failure(handshakeError(flushed.error()));
    // Looked at only after the flush, so that the alert explaining a failed step reaches the peer
    // first.
    if (!step) return Failure(step.error());
    if (*step) return {};
    auto more = fill(deadline);
    if (!more) return Failure(handshakeError(more.error()));
    if (!*more) return Failure(Error("TLS handshake: the peer closed the connection", ECONNRESET));
  }
}

// Returns true when the handshake is done and false when it needs more from the peer, to be called
// again once the socket is readable. If the socket is full it fails with EINPROGRESS, and the
// bytes not yet sent stay in unsent_.
Result<bool> TlsTransport::OpenNow() {
  if (ssl_ == nullptr) return Failure(Error::FromErrno("TLS handshake", ENOMEM));
  for (;;) {
    auto step = handshakeStep();
    auto flushed = flushNow();
    if (!flushed) return Failure(handshakeError(flushed.error()));
    if (!step) return Failure(step.error());
    if (!*flushed) return Failure(Error("TLS handshake: the peer does not take our part", EINPROGRESS));
    if (*step) return true;
    auto more = fillNow();
    if (!more) {
      if (more.error().Errno() == EAGAIN) return false;
      return Failure(handshakeError(more.error()));
    }
    if (!*more) return Failure(Error("TLS handshake: the peer closed the connection", ECONNRESET));
  }
}

// Gives decrypted bytes, or 0 at the end of the stream or for an empty out. Two failures only mean
// that the call should be repeated: EAGAIN once the socket is readable, EINPROGRESS once it is
// writable.
Result<std::size_t> TlsTransport::ReadNow(std::span<char> out) {
  if (out.empty()) return 0;
  for (;;) {
    ERR_clear_error();
    std::size_t got = 0;
    // Tried before the socket, because OpenSSL may already hold decrypted or buffered bytes for
    // which poll would never report the socket readable.
    const int done = SSL_read_ex(ssl_, out.data(), out.size(), &got);
    if (done == 1) return got;
    const int status = SSL_get_error(ssl_, done);
    if (status == SSL_ERROR_ZERO_RETURN) return 0;  // close_notify
    if (status != SSL_ERROR_WANT_READ) return Failure(Error(fmt::format("TLS: {}", failureReason()), EPROTO));
    // Answers to the peer's own messages (a refused renegotiation, a key
    // update) go out before more is read.
    auto flushed = flushNow();
    if (!flushed) return Failure(flushed.error());
    if (!*flushed) return Failure(Error("TLS: the peer does not take our answer", EINPROGRESS));
    auto more = fillNow();
    if (!more) return Failure(more.error());
    if (!*more) return 0;  // the TCP stream ended without close_notify
  }
}

// Turns ReadNow's two repeatable failures into waits against one shared deadline; other errors go
// straight to the caller.
Result<std::size_t> TlsTransport::ReadSome(std::span<char> out, Clock::time_point deadline) {
  for (;;) {
    auto n = ReadNow(out);
    if (n) return n;
    if (n.error().Errno() == EINPROGRESS) {
      if (auto flushed = flush(deadline); !flushed) return Failure(flushed.error());
    } else if (n.error().Errno() == EAGAIN) {
      if (auto ready = await(fd_, POLLIN, "read", deadline); !ready) return Failure(ready.error());
    } else {
      return n;
    }
  }
}

Result<> TlsTransport::WriteAll(std::span<const std::string_view> pieces, std::chrono::milliseconds stall) {
  // A slow reader that keeps taking bytes may take as long as it likes.
  const auto forever = Clock::time_point::max();
  // A small reply's head and body go out as one record: one encryption and
  // one record header instead of one per piece.
  constexpr std::size_t kRecord = 16 * 1024;
  std::size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  if (pieces.size() > 1 && total <= kRecord) {
    std::string joined;
    joined.reserve(total);
    for (std::string_view piece : pieces) joined.append(piece);
    const std::string_view one[] = {joined};
    // Calls itself once only, since a single piece skips this branch. joined outlives the call, so
    // the view of it stays valid.
    return WriteAll(one, stall);
  }
  // Large replies go out as they are encrypted, so the queue stays small.
  constexpr std::size_t kChunk = 64 * 1024;
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      ERR_clear_error();
      std::size_t written = 0;
      if (SSL_write_ex(ssl_, piece.data(), std::min(piece.size(), kChunk), &written) != 1)
        return Failure(Error(fmt::format("TLS: {}", failureReason()), EPROTO));
      piece.remove_prefix(written);
      // A single 200 KiB piece is encrypted as 64, 64, 64 and 8 KiB. Each of the first three fills
      // the queue past the limit and is flushed here; the last goes out with the final flush.
      if (BIO_ctrl_pending(outgoing_) >= kChunk) {
        if (auto flushed = flush(forever, stall); !flushed) return flushed;
      }
    }
  }
  return flush(forever, stall);
}

void TlsTransport::EndSending() {
  // OpenSSL treats a shutdown during the handshake as an error, so close_notify is sent only once
  // the handshake is finished. Its result is ignored and nothing waits, as the sending side is
  // closed in either case.
  if (ssl_ != nullptr && SSL_is_init_finished(ssl_)) {
    ERR_clear_error();
    (void)SSL_shutdown(ssl_);
    ERR_clear_error();
    (void)flushNow();
  }
  ::shutdown(fd_, SHUT_WR);
}

engine::TransportMaker TransportMakerFor(const ServerContext& context) {
  // The context is captured by copy, so the maker does not depend on the caller's object staying
  // alive.
  return [context](int fd, std::string_view received) -> std::unique_ptr<engine::Transport> {
    return std::make_unique<TlsTransport>(context, fd, received);
  };
}

}  // namespace tls
