// Loopback fixtures for the sync request tests: a scripted HTTP server (also
// the proxy), a capture of standard error and a base with clean settings.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture.hpp"

#include "util.hpp"

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::chrono::steady_clock::time_point received;  // when its head was complete

  // The first value of the header, the name matched case-insensitively.
  std::optional<std::string> Header(std::string_view name) const;
  std::vector<std::string> HeaderNames() const;
};

// What the server writes back; with holdOpen it then keeps the connection
// until the client goes away (or 20 s pass), as for a body that never ends.
struct Reply {
  std::string bytes;
  bool holdOpen = false;
};

// "HTTP/1.1 <status> X" with Content-Length 0, Connection: close and the
// extra header lines given ("Name: value\r\n" each).
Reply StatusReply(int status, std::string_view extraHeaders = "");

// A plain HTTP/1.1 server on 127.0.0.1 with a port of its own, one connection
// at a time, one request per connection. Everything it receives is recorded.
class TestHttpServer {
 public:
  using Responder = std::function<Reply(const ReceivedRequest&)>;
  explicit TestHttpServer(Responder responder);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string Origin() const;  // "http://127.0.0.1:<port>"
  std::vector<ReceivedRequest> Requests() const;
  int Connections() const { return connections_; }
  // Held replies whose client closed the connection before the server did.
  int ClientClosedWhileHeld() const { return clientClosedWhileHeld_; }

 private:
  void run();
  void serve(const UniqueFd& connection);
  std::optional<ReceivedRequest> readRequest(const UniqueFd& connection);
  bool waitReadable(int fd, int timeoutMs) const;  // false when stopping or timed out

  std::uint16_t port_ = 0;  // before listener_, which fills it
  UniqueFd listener_;
  UniqueFd stop_;
  Responder responder_;
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
  std::atomic<int> connections_{0};
  std::atomic<int> clientClosedWhileHeld_{0};
  std::thread thread_;
};

// The text with every placeholder (a key of `values`, such as "{origin}")
// replaced by its value.
std::string ReplaceAll(std::string text, const std::map<std::string, std::string>& values);

// A loopback port with nothing listening on it.
std::uint16_t ClosedPort();

// Clears the proxy and CA variables for each test and puts them back
// afterwards.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  static void SetEnv(const char* name, const std::string& value);

  struct Outcome {
    Result<> result;
    std::string stderrText;
  };
  // requestWebAppSync with the settings given and standard error captured.
  static Outcome Sync(const std::string& webHost, const std::string& key = "test-key");

 private:
  std::map<std::string, std::optional<std::string>> savedEnv_;
};

// The system's certificate directory, home of libcurl's default bundle
// (ca-certificates.crt). The test main mounts an empty tmpfs over it in a
// private mount namespace; tests fill it as a row needs.
inline constexpr const char* kSystemCaDir = "/etc/ssl/certs";

// Empty when the tmpfs is in place; otherwise why not.
const std::string& privateSystemCasUnavailableReason();

// Use at the start of a test that fills kSystemCaDir. Skips the test outside
// CI when the namespace could not be made; in CI the main has failed the run.
#define REQUIRE_PRIVATE_SYSTEM_CAS()                                                                      \
  do {                                                                                                    \
    if (!privateSystemCasUnavailableReason().empty())                                                     \
      GTEST_SKIP() << "no private system certificate directory: " << privateSystemCasUnavailableReason(); \
  } while (0)

inline constexpr std::string_view kStatusWarning =
    "WARN: server did not respond successfully to the sync request\n";
inline constexpr std::string_view kNoWebHostWarning = "WARN: WEB_HOST='' not sending sync request\n";
