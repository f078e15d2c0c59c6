// Test helpers for the engine: a raw-socket HTTP client, a server on a free
// loopback port, and standard output or error captured into a file or a
// pseudo-terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "support/capture.hpp"

namespace enginetest {

using namespace std::chrono_literals;

struct Response {
  int status = 0;
  std::string head;  // status line and fields, as received
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  // The first field of that name in any case; "" when absent.
  std::string Field(std::string_view name) const;
  bool Has(std::string_view name) const;
};

// One TCP connection that sends bytes as given and reads replies.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, const std::string& host = "127.0.0.1");
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  void Send(std::string_view bytes);
  // Reads one reply; a reply to HEAD (or 1xx, 204, 304) has no body.
  // Nothing when the connection ends or the time runs out first.
  std::optional<Response> Read(bool toHead = false, std::chrono::milliseconds timeout = 5s);
  // Whether the server closes the connection within the time, after any
  // bytes still in flight (which are dropped).
  bool ClosedByServer(std::chrono::milliseconds timeout = 3s);
  // Every byte not read yet, once the server has closed; nothing when it
  // has not closed within the time.
  std::optional<std::string> ReadToClose(std::chrono::milliseconds timeout = 5s);
  // Ends the sending side; replies can still be read.
  void ShutdownWrite();
  // Sends a reset instead of an orderly close.
  void Reset();
  // From now on every read takes at most 64 KiB after a pause: a reader that
  // is slow but never stops.
  void ReadSlowly(std::chrono::milliseconds pause) { pause_ = pause; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);  // false on end or time-out

  int fd_ = -1;
  std::string buffer_;
  std::chrono::milliseconds pause_{0};
};

// Serves an engine on a free loopback port until destroyed; each connection
// over the given transport (plain TCP when none).
class TestServer {
 public:
  explicit TestServer(engine::Engine& engine, const std::string& address = "127.0.0.1:0",
                      engine::TransportMaker transport = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t Port() const { return server_->Port(); }

 private:
  std::unique_ptr<engine::Server> server_;
  std::thread thread_;
};

// Sends one request on a fresh connection and reads the reply.
std::optional<Response> Exchange(std::uint16_t port, std::string_view request, bool toHead = false);

// Output capture lives with the other shared test support.
using ::CapturedFd;
using ::Count;

// Standard output on a pseudo-terminal (raw mode) for the object's life.
class PtyStdout {
 public:
  PtyStdout();
  ~PtyStdout();
  PtyStdout(const PtyStdout&) = delete;
  PtyStdout& operator=(const PtyStdout&) = delete;

  // Everything written so far, after waiting for needle to appear.
  std::string ReadUntil(std::string_view needle, std::chrono::milliseconds timeout = 5s);

 private:
  int master_ = -1;
  int slave_ = -1;
  int saved_ = -1;
  std::string text_;
};

}  // namespace enginetest
