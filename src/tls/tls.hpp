// HTTPS on the API's port: the server's TLS context made from the operator's
// files, and the transport that runs TLS over one accepted connection.
//
//   auto context = tls::ServerContext::FromFiles({cert, key, clientCa});
//   if (!context) refuse(context.error());          // names the file and why
//   if (*context) maker = tls::TransportMakerFor(**context);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/transport.hpp"
#include "util.hpp"

struct ssl_ctx_st;
struct ssl_st;
struct bio_st;

namespace tls {

// The paths of TLS_CERT_FILE, TLS_KEY_FILE and TLS_CLIENT_CA_FILE; empty
// when unset.
struct Files {
  std::string cert;
  std::string key;
  std::string clientCa;
};

// TLS 1.2 and 1.3 with the system's default ciphers, no compression and no
// renegotiation; with a client CA, every peer must present a certificate
// that chains to it. Copies share one OpenSSL context.
class ServerContext {
 public:
  // Nothing when neither the certificate nor the key is named (plain HTTP).
  // An error, whose text names the variable, the file and the reason (never
  // the key's contents), when only one is named, a file can't be read or
  // holds no certificate or key, the key does not match the certificate, the
  // certificate is outside its validity period, or the client CA file can't
  // be used.
  static Result<std::optional<ServerContext>> FromFiles(const Files& files);

  ssl_ctx_st* Native() const { return context_.get(); }

 private:
  explicit ServerContext(std::shared_ptr<ssl_ctx_st> context) : context_(std::move(context)) {}
  std::shared_ptr<ssl_ctx_st> context_;
};

// TLS over an accepted TCP socket. OpenSSL works on memory buffers; this
// class moves the bytes between them and the socket with poll(), so every
// step keeps the caller's deadline. Errors keep their errno: ETIMEDOUT at
// the deadline, ECONNRESET when the peer leaves during the handshake, EPROTO
// for a TLS failure (a plain-HTTP request, a missing or untrusted client
// certificate), or the socket's own.
class TlsTransport final : public engine::Transport {
 public:
  // received: bytes already read from fd (the start of the ClientHello),
  // handed to TLS before anything from the socket.
  TlsTransport(const ServerContext& context, int fd, std::string_view received);
  ~TlsTransport() override;
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  Result<> Open(Clock::time_point deadline) override;
  Result<bool> OpenNow() override;
  Result<std::size_t> ReadSome(std::span<char> out, Clock::time_point deadline) override;
  Result<std::size_t> ReadNow(std::span<char> out) override;
  Result<> WriteAll(std::span<const std::string_view> pieces, std::chrono::milliseconds stall) override;
  void EndSending() override;

 private:
  // Sends what TLS has queued for the peer, by the deadline, and with no
  // wait for room longer than stall.
  Result<> flush(Clock::time_point deadline, Clock::duration stall = Clock::duration::max());
  // Sends what the socket takes at once; true when nothing is left unsent.
  Result<bool> flushNow();
  // Moves the bytes the socket has (waiting for some) into TLS; false when
  // the peer has ended the stream.
  Result<bool> fill(Clock::time_point deadline);
  // The same without waiting: EAGAIN when the socket has nothing.
  Result<bool> fillNow();
  // One go at the handshake with the bytes TLS has: true when done, false
  // when it needs more; EPROTO for a TLS failure.
  Result<bool> handshakeStep();

  ServerContext context_;  // keeps the OpenSSL context alive
  int fd_;
  ssl_st* ssl_ = nullptr;
  bio_st* incoming_ = nullptr;  // owned by ssl_
  bio_st* outgoing_ = nullptr;  // owned by ssl_
  std::string unsent_;          // queued bytes the socket did not take yet
};

// The engine's maker of TLS transports over the context.
engine::TransportMaker TransportMakerFor(const ServerContext& context);

}  // namespace tls
