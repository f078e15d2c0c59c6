// Black-box harness: the real agent binary started in this test's private
// network namespace, a plain HTTP client, and shell helpers for the kernel.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/process.hpp"

using namespace std::chrono_literals;

// Environment variables by name.
using Env = std::map<std::string, std::string>;

// Runs a shell command; returns its standard output. Fails the test when
// the command does not end with status 0, unless allowed to fail.
std::string Sh(const std::string& command, bool mayFail = false);

// The names of the kernel sets in this namespace.
std::vector<std::string> SetNames();
// The sets named like a replace's temporary set: 16 ASCII letters.
std::vector<std::string> TemporarySets();
// The members of a kernel set, sorted.
std::vector<std::string> SetMembers(const std::string& name);
// The members of an nftables set of a table of family inet, sorted.
std::vector<std::string> NftSetMembers(const std::string& table, const std::string& name);

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One request on a new connection ("Connection: close") to host (an IPv4
// or IPv6 address); throws on a connection or protocol failure.
HttpReply Http(int port, const std::string& method, const std::string& target, const std::string& body = "",
               const std::map<std::string, std::string>& headers = {}, const std::string& host = "127.0.0.1");

// Whether a TCP connection to the port completes: something listens there,
// served or not yet.
bool Accepts(int port, const std::string& host = "127.0.0.1");

// Sends raw bytes on a new connection and parses the one reply.
HttpReply RawHttp(int port, const std::string& request, const std::string& host = "127.0.0.1");

// The agent with an environment built from a base (PATH and API_KEY "k",
// a fresh set name) plus overrides; an override with value "\x01unset"
// removes the variable. Unless the test has seen it end, the agent is
// stopped with SIGTERM at the end and must end by that signal: any other end
// (a sanitizer's abort, say) fails the test.
class Agent {
 public:
  static constexpr const char* kUnset = "\x01unset";
  explicit Agent(std::map<std::string, std::string> overrides = {}, std::vector<std::string> args = {});
  ~Agent();

  // Waits for the announcement and for the port to accept connections.
  void WaitReady();
  int Port() const { return port_; }
  const std::string& SetName() const { return setName_; }
  ChildProcess& Process() { return *process_; }

  // Requests with the right key, to the address the agent listens on.
  HttpReply Get(const std::string& target) { return Http(port_, "GET", target, "", keyHeader(), host_); }
  HttpReply Send(const std::string& method, const std::string& target, const std::string& body = "") {
    return Http(port_, method, target, body, keyHeader(), host_);
  }

 private:
  std::map<std::string, std::string> keyHeader() const { return {{"X-Api-Key", apiKey_}}; }

  std::string setName_;
  std::string apiKey_;
  std::string host_ = "127.0.0.1";
  int port_ = 8096;
  std::unique_ptr<ChildProcess> process_;
};

// The agent's standard error without the sync warning that an agent
// started without WEB_HOST writes half a second after start.
std::string OwnStderr(Agent& agent);

// A new directory holding the fake ipset tool and its settings
// (FAKE_IPSET_..., see tests/fixtures/fake-ipset), to put first on PATH. The
// agent passes the tool none of its own variables, so the settings can't go
// in the agent's environment.
std::string FakeIpsetDir(const Env& settings = {});

// "<prefix>1" to "<prefix><count>": distinct addresses for replace lists.
std::vector<std::string> AddressRange(const std::string& prefix, int count);
// The lines joined by "\n", without a final one: a PATCH body.
std::string JoinLines(const std::vector<std::string>& lines);
// The addresses in a list reply's JSON.
std::set<std::string> AddressesOf(const std::string& body);

// A fresh name for a kernel set.
std::string UniqueSetName(const std::string& prefix);
