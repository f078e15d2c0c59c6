// etcd v3 over its JSON gateway, through libcurl: one prefix read whole at
// one revision, and the prefix's watch from a revision on. Each call goes to
// the endpoint last reached first (at first, one drawn at random), then to
// the others in turn.
//
//   etcd::Client client(config);
//   auto read = client.ReadPrefix();           // keys and their revision R
//   client.Watch(R + 1, onCreated, onEvents, stopped);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util.hpp"

namespace etcd {

// How to reach the cluster: ETCD_ENDPOINTS, ETCD_PREFIX and the TLS and user
// settings. Empty texts are unset.
struct Config {
  std::vector<std::string> endpoints{};  // http:// or https:// URLs, no path
  std::string prefix{};
  std::string caFile{};    // the authorities an https endpoint is checked against; empty: the system's
  std::string certFile{};  // the client certificate and its key, for etcd's --client-cert-auth
  std::string keyFile{};
  std::string user{};      // etcd's own users: a token asked for with the password
  std::string password{};  // never written anywhere
  std::chrono::milliseconds connectTimeout{3'000};
};

// Every key under the prefix as of one revision.
struct Snapshot {
  std::int64_t revision = 0;
  std::vector<std::string> keys;
};

// One change of one key; events of one transaction share their revision.
struct Event {
  bool put = true;  // false: deleted
  std::string key;
  std::int64_t revision = 0;
};

// The revision asked for is older than the cluster keeps: read the prefix
// whole again. Recognised with Is().
extern const Error Compacted;

class Client {
 public:
  explicit Client(Config config);
  Client(Client&& other) noexcept : config_(std::move(other.config_)), current_(other.current_.load()) {}

  const Config& Settings() const { return config_; }
  // The endpoint the last call reached or tried last.
  std::string Endpoint() const;

  // The prefix's keys, read in pages at the revision of the first page.
  [[nodiscard]] Result<Snapshot> ReadPrefix(const std::function<bool()>& stopped);

  // Watches the prefix from revision start on, on the first endpoint that
  // takes it: onCreated once the watch stands, then onEvents with each
  // answer's events in revision order (an error from it ends the watch with
  // that error). Returns none when stopped() turns true, Compacted when start
  // is gone, and otherwise why the watch ended or could not start.
  [[nodiscard]] Result<> Watch(std::int64_t start, const std::function<void()>& onCreated,
                               const std::function<Result<>(std::span<const Event>)>& onEvents,
                               const std::function<bool()>& stopped);

 private:
  struct Answer {
    long status = 0;
    std::string body;
  };
  // One POST of a JSON body to the endpoint's path; onData, when given,
  // takes the body as it arrives (and may stop the transfer by returning
  // false) instead of collecting it.
  Result<Answer> post(const std::string& endpoint, const std::string& path, const std::string& body,
                      const std::string& token, const std::function<bool()>& stopped,
                      const std::function<bool(std::string_view)>& onData = {}, bool stream = false);
  // The token for the user's requests, asked for anew per connection; empty
  // without a user.
  Result<std::string> token(const std::string& endpoint, const std::function<bool()>& stopped);
  Result<Snapshot> readFrom(const std::string& endpoint, const std::function<bool()>& stopped);

  Config config_;
  std::atomic<std::size_t> current_{0};
};

// Standard base64, as the gateway carries keys and values.
std::string Base64Encode(std::string_view bytes);
[[nodiscard]] Result<std::string> Base64Decode(std::string_view text);

// The key just past every key that starts with prefix (etcd's range_end
// for a prefix); "\0" when there is none.
std::string PrefixEnd(std::string_view prefix);

}  // namespace etcd
