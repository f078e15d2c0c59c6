// The peer of the TLS tests: an OpenSSL client on a blocking socket that
// trusts the test CA only, and a server context made from the test CA.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include <openssl/ssl.h>

#include "support/certs.hpp"
#include "tls/tls.hpp"

namespace tlstest {

struct ClientOptions {
  std::optional<CertFiles> identity;  // the client's certificate
  int maxVersion = 0;                 // 0: the library's highest
};

// An OpenSSL client on a blocking socket; it trusts the test CA only.
class Client {
 public:
  Client(int fd, const TestPki& pki, const ClientOptions& options = {})
      : ctx_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_load_verify_locations(ctx_, pki.CaFile().c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (options.maxVersion != 0) {
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_min_proto_version(ctx_, options.maxVersion);
      SSL_CTX_set_max_proto_version(ctx_, options.maxVersion);
    }
    if (options.identity) {
      SSL_CTX_use_certificate_file(ctx_, options.identity->cert.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx_, options.identity->key.c_str(), SSL_FILETYPE_PEM);
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd);
    SSL_set1_host(ssl_, "127.0.0.1");
  }
  ~Client() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  bool Connect() { return SSL_connect(ssl_) == 1; }
  // Sends the ClientHello and nothing more: the server's reply is never
  // read, so the handshake stays unfinished however fast the server is.
  void SendClientHelloOnly() {
    BIO* nothing = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(nothing, -1);  // empty means "try again", not end
    SSL_set0_rbio(ssl_, nothing);
    ASSERT_EQ(SSL_get_error(ssl_, SSL_connect(ssl_)), SSL_ERROR_WANT_READ);
  }
  void Write(const std::string& text) {
    ASSERT_EQ(SSL_write(ssl_, text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
  }
  // Reads until n bytes came or the stream ended.
  std::string Read(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const int r = SSL_read(ssl_, out.data() + got, static_cast<int>(n - got));
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // Whether the server's next message is a close_notify.
  bool SeesCloseNotify() {
    char byte;
    const int r = SSL_read(ssl_, &byte, 1);
    return r <= 0 && SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN;
  }
  void Shutdown() { SSL_shutdown(ssl_); }
  // For steps a test drives itself.
  SSL* Native() { return ssl_; }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_;
};

// A context with a fresh server certificate of the CA; with
// clientCertificates, peers need one of the CA's too.
inline tls::ServerContext serverContext(const TestPki& pki, bool clientCertificates = false) {
  auto server = pki.Issue("server");
  auto context = tls::ServerContext::FromFiles(
      {server.cert, server.key, clientCertificates ? pki.CaFile() : std::string()});
  if (!context || !*context) throw std::runtime_error("server context");
  return **context;
}

}  // namespace tlstest
