#include "support/harness.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

std::string Sh(const std::string& command, bool mayFail) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = ::pclose(pipe);
  if (!mayFail) {
    EXPECT_EQ(status, 0) << command << "\n" << out;
  }
  return out;
}

std::vector<std::string> SetNames() {
  std::vector<std::string> names;
  std::istringstream in(Sh("ipset list -n"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) names.push_back(line);
  return names;
}

std::vector<std::string> TemporarySets() {
  std::vector<std::string> out;
  for (const auto& name : SetNames()) {
    if (name.size() == 16 && std::all_of(name.begin(), name.end(),
                                         [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
      out.push_back(name);
  }
  return out;
}

std::vector<std::string> SetMembers(const std::string& name) {
  std::vector<std::string> members;
  std::istringstream in(Sh("ipset list " + name));
  bool inMembers = false;
  for (std::string line; std::getline(in, line);) {
    if (inMembers && !line.empty()) members.push_back(line);
    if (line == "Members:") inMembers = true;
  }
  std::sort(members.begin(), members.end());
  return members;
}

std::vector<std::string> NftSetMembers(const std::string& table, const std::string& name) {
  // One member per line: nft's JSON listing, its "elem" array taken apart.
  std::vector<std::string> members;
  std::istringstream in(
      Sh("nft -j list set inet " + table + " " + name +
         " | python3 -c 'import json,sys; [print(e) for o in json.load(sys.stdin)[\"nftables\"]"
         " if \"set\" in o for e in o[\"set\"].get(\"elem\", [])]'"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) members.push_back(line);
  std::sort(members.begin(), members.end());
  return members;
}

namespace {
int connectTo(int port, const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
    throw std::runtime_error("not an address: " + host);
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool connected = ::connect(fd, found->ai_addr, found->ai_addrlen) == 0;
  ::freeaddrinfo(found);
  if (!connected) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

bool Accepts(int port, const std::string& host) {
  const int fd = connectTo(port, host);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

HttpReply Http(int port, const std::string& method, const std::string& target, const std::string& body,
               const std::map<std::string, std::string>& headers, const std::string& host) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  if (!body.empty() || method == "POST" || method == "PATCH")
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  return RawHttp(port, request, host);
}

HttpReply RawHttp(int port, const std::string& request, const std::string& host) {
  int fd = connectTo(port, host);
  if (fd < 0) throw std::runtime_error("connect failed");
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);

  HttpReply reply;
  auto headEnd = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || headEnd == std::string::npos)
    throw std::runtime_error("bad reply: " + raw);
  reply.status = std::stoi(raw.substr(9, 3));
  std::istringstream head(raw.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    reply.headers[lower(line.substr(0, colon))] = value;
  }
  reply.body = raw.substr(headEnd + 4);
  return reply;
}

std::string UniqueSetName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + std::to_string(::getpid()) + "x" + std::to_string(counter++);
}

std::string FakeIpsetDir(const Env& settings) {
  // One folder per test process, removed when it exits; a fresh one in it
  // per call, with its own settings.
  static const TempDir root("agent-fake-ipset-");
  static std::atomic<int> counter{0};
  const auto path = root / std::to_string(counter++);
  std::filesystem::create_directories(path);
  std::filesystem::copy_file(std::string(FIXTURES_DIR) + "/fake-ipset", path / "ipset",
                             std::filesystem::copy_options::overwrite_existing);
  std::ofstream out(path / "fake-ipset.env");
  for (const auto& [name, value] : settings) out << name << '=' << value << '\n';
  return path.string();
}

Agent::Agent(std::map<std::string, std::string> overrides, std::vector<std::string> args) {
  std::map<std::string, std::string> env;
  env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  env["API_KEY"] = "k";
  env["IPSET_NAME"] = UniqueSetName("e2e");
  for (const auto& [name, value] : overrides) {
    if (value == kUnset) {
      env.erase(name);
    } else {
      env[name] = value;
    }
  }
  setName_ = env.contains("IPSET_NAME") ? env["IPSET_NAME"] : "allowedIps";
  apiKey_ = env.contains("API_KEY") ? env["API_KEY"] : "";
  if (env.contains("LISTEN_PORT") && !env["LISTEN_PORT"].empty()) port_ = std::stoi(env["LISTEN_PORT"]);
  if (auto ip = env.find("LISTEN_IP");
      ip != env.end() && ip->second.starts_with('[') && ip->second.ends_with(']'))
    host_ = ip->second.substr(1, ip->second.size() - 2);
  std::vector<std::string> argv{AGENT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  process_ = std::make_unique<ChildProcess>(argv, env);
}

Agent::~Agent() {
  if (process_->Ended()) return;  // the test has seen how it ended
  process_->Kill(SIGTERM);
  EXPECT_EQ(process_->Wait(60s), 128 + SIGTERM)
      << "the agent did not end by SIGTERM (a sanitizer report?); stderr:\n"
      << process_->Stderr();
}

void Agent::WaitReady() {
  ASSERT_TRUE(process_->WaitForStdout("Agent listening on", 10s)) << process_->Stderr();
  // The announcement comes before the socket opens: wait until it accepts.
  for (int i = 0; i < 500; ++i) {
    int fd = connectTo(port_, host_);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  FAIL() << "agent never accepted connections; stderr: " << process_->Stderr();
}

std::string OwnStderr(Agent& agent) {
  std::string err = agent.Process().Stderr();
  const std::string warning = "WARN: WEB_HOST='' not sending sync request\n";
  if (auto at = err.find(warning); at != std::string::npos) err.erase(at, warning.size());
  return err;
}

std::vector<std::string> AddressRange(const std::string& prefix, int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

std::set<std::string> AddressesOf(const std::string& body) {
  std::set<std::string> out;
  for (std::size_t at = body.find('"', body.find('[')); at != std::string::npos;) {
    std::size_t end = body.find('"', at + 1);
    if (end == std::string::npos) break;
    out.insert(body.substr(at + 1, end - at - 1));
    at = body.find('"', end + 1);
  }
  return out;
}
