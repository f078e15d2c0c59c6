/*
 * Starts the agent as a child process, talks to it over plain sockets and inspects kernel sets
 * through shell commands. Agent's constructor works out from the environment it builds where and
 * with which key its own requests go; these pass through Http() to RawHttp(), which opens a
 * connection, reads the reply until the peer closes and records the exchange if asked to. The set
 * of metrics ports is shared by the whole process: the constructor fills it and the recorder reads
 * it to label each exchange. WaitReady() has to come before the first request, since the agent's
 * socket opens some time after its start.
 */
#include "support/harness.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

std::string Sh(const std::string& command, bool mayFail) {
  std::string out;
  // Standard error is folded into the result, so a failure shows it. The redirection is added as
  // text, so in a pipeline it covers just the last command.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // This is the raw wait status, not the exit code: a command that exits with 1 shows up as 256.
  // The output has been read to its end by now, so the command can't be stuck on a full pipe.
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
    // Names from UniqueSetName() never match, since they contain the digits of a process id.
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
    // Tested before the flag is set, so the "Members:" line itself stays out of the list, along
    // with the set's properties above it.
    if (inMembers && !line.empty()) members.push_back(line);
    if (line == "Members:") inMembers = true;
  }
  std::sort(members.begin(), members.end());
  return members;
}

std::vector<std::string> NftSetMembers(const std::string& table, const std::string& name) {
  // One member per line: nft's JSON listing, its "elem" array taken apart.
  std::vector<std::string> members;
  // An empty set has no "elem" in nft's JSON, hence the default. The pipeline's status is
  // python3's, but without JSON to read python3 fails too, so a failed nft still fails the test.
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
// Returns a connected socket that the caller must close, or -1 when the connection fails. Only
// numeric addresses are taken: a host name throws instead of being looked up.
int connectTo(int port, const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
    throw std::runtime_error("not an address: " + host);
  // The family comes from the parsed address, so IPv4 and IPv6 share this path.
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
  // The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
  // 0x7f can be as plain char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// The header fields of a message head (its first line left out), in order.
Fields fieldsOf(std::string_view head) {
  Fields fields;
  // Each round starts at the line break before a field, which is what skips the first line. In
  // "GET / HTTP/1.1\r\nHost: a" the break is at 14, so the first field starts at 16. A head
  // without a final line break still yields its last field, because the loop checks for the end
  // only after handling it.
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    const std::size_t start = at + 2;
    at = head.find("\r\n", start);
    const auto line = head.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Repeated names stay separate entries, unlike in HttpReply, where the last one wins.
    fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return fields;
}

// A JSON string of any bytes: each byte one character (U+0000 to U+00FF),
// so that the reader gets the bytes back exactly.
std::string jsonText(std::string_view bytes) {
  std::string out = "\"";
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7f) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out + '"';
}

std::string jsonFields(const Fields& fields) {
  std::string out = "[";
  for (const auto& [name, value] : fields)
    out += (out.size() > 1 ? "," : "") + ("[" + jsonText(name) + "," + jsonText(value) + "]");
  return out + "]";
}

// The ports the agents of this process serve metrics on; any other is the API's.
std::mutex metricsPortsLock;
// Ports are added and never taken out: one that served metrics once counts as a metrics port for
// the rest of the process.
std::set<int> metricsPorts;

void noteMetricsPort(const std::string& listen) {
  // The last colon is the one before the port, also in "[::1]:9100", which gives 9100. A value
  // without a port is not noted.
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos || colon + 1 == listen.size()) return;
  std::lock_guard lock(metricsPortsLock);
  metricsPorts.insert(std::stoi(listen.substr(colon + 1)));
}

// With AGENT_API_EXCHANGES naming a directory (CTest sets it for the
// end-to-end tests), every exchange goes to a file of this process there,
// one JSON object a line, for tests/docs to check against docs/openapi.yaml.
void recordExchange(int port, std::string_view request, std::string_view rawReply, int status,
                    std::size_t replyHeadEnd) {
  const char* directory = std::getenv("AGENT_API_EXCHANGES");
  if (directory == nullptr || *directory == '\0') return;
  bool metrics;
  {
    std::lock_guard lock(metricsPortsLock);
    metrics = metricsPorts.contains(port);
  }
  // Tests also send broken requests through RawHttp(). Without an empty line the search gives
  // npos, which is cut down to the size: the whole request is then the head and the body is empty.
  const auto requestHeadEnd = std::min(request.find("\r\n\r\n"), request.size());
  const auto line = request.substr(0, request.find("\r\n"));
  const auto space = line.find(' ');
  const auto method = line.substr(0, space);
  // A request line without a space is recorded as all method, with an empty target.
  const auto rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  const auto target = rest.substr(0, rest.find(' '));
  // Null when no test is running, for example in a suite's set-up; the name is then empty.
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string testName = test ? std::string(test->test_suite_name()) + "." + test->name() : "";
  std::string record = "{\"test\":" + jsonText(testName) + ",\"listener\":\"" +
                       (metrics ? "metrics" : "api") + "\",\"request\":{\"method\":" + jsonText(method) +
                       ",\"target\":" + jsonText(target) +
                       ",\"headers\":" + jsonFields(fieldsOf(request.substr(0, requestHeadEnd))) +
                       ",\"body\":" + jsonText(request.substr(std::min(requestHeadEnd + 4, request.size()))) +
                       "},\"response\":{\"status\":" + std::to_string(status) +
                       ",\"headers\":" + jsonFields(fieldsOf(rawReply.substr(0, replyHeadEnd))) +
                       ",\"body\":" + jsonText(rawReply.substr(replyHeadEnd + 4)) + "}}\n";
  // The process id keeps test processes that run in parallel out of each other's files.
  const std::string file = std::string(directory) + "/" + std::to_string(::getpid()) + ".jsonl";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // A failed ASSERT returns from this function, so nothing is written to an invalid descriptor.
  ASSERT_GE(fd, 0) << "can't record the exchange in " << file;
  // One write per record: the tests of a process may run requests at once.
  const auto written = ::write(fd, record.data(), record.size());
  ::close(fd);
  EXPECT_EQ(written, static_cast<ssize_t>(record.size())) << "the exchange record in " << file;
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
  // Asking the server to close is what ends the read loop in RawHttp().
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  // An empty POST or PATCH still says "Content-Length: 0"; other methods without a body send no
  // length at all.
  if (!body.empty() || method == "POST" || method == "PATCH")
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  return RawHttp(port, request, host);
}

// Reads until the peer closes and has no timeout, so the request must be one after which the
// server closes the connection. Throws when it can't connect or the reply is not HTTP/1.1 with a
// complete head.
HttpReply RawHttp(int port, const std::string& request, const std::string& host) {
  int fd = connectTo(port, host);
  if (fd < 0) throw std::runtime_error("connect failed");
  for (std::size_t sent = 0; sent < request.size();) {
    // A server may answer and close before it has read everything. MSG_NOSIGNAL then turns the
    // SIGPIPE that would end the test process into an error, and the loop just stops so that the
    // reply can still be read.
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
  // The checked prefix is 9 characters long, so the code is at 9 to 11: "HTTP/1.1 204 No Content"
  // gives 204.
  reply.status = std::stoi(raw.substr(9, 3));
  std::istringstream head(raw.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // A value of nothing but spaces is erased whole, as the search then gives npos.
    value.erase(0, value.find_first_not_of(' '));
    reply.headers[lower(line.substr(0, colon))] = value;
  }
  // Taken as received up to the close, without a look at Content-Length.
  reply.body = raw.substr(headEnd + 4);
  recordExchange(port, request, raw, reply.status, headEnd);
  return reply;
}

std::string UniqueSetName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // The "x" keeps the two numbers apart: without it process 12 with counter 3 and process 1 with
  // counter 23 would both end in 123. The kernel allows 31 characters in a set name, so the prefix
  // has to be short.
  return prefix + std::to_string(::getpid()) + "x" + std::to_string(counter++);
}

std::string FakeIpsetDir(const Env& settings) {
  // One folder per test process, removed when it exits; a fresh one in it
  // per call, with its own settings.
  static const TempDir root("agent-fake-ipset-");
  static std::atomic<int> counter{0};
  const auto path = root / std::to_string(counter++);
  std::filesystem::create_directories(path);
  // The copy is called "ipset" so that a search of PATH finds it in place of the real tool.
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
    // Removing a variable differs from overriding it with "", which passes it on as empty.
    if (value == kUnset) {
      env.erase(name);
    } else {
      env[name] = value;
    }
  }
  setName_ = env.contains("IPSET_NAME") ? env["IPSET_NAME"] : "allowedIps";
  // Noted before the agent starts, so that the first exchange on this port is already labelled as
  // metrics.
  if (env.contains("METRICS_LISTEN")) noteMetricsPort(env["METRICS_LISTEN"]);
  apiKey_ = env.contains("API_KEY") ? env["API_KEY"] : "";
  if (env.contains("LISTEN_PORT") && !env["LISTEN_PORT"].empty()) port_ = std::stoi(env["LISTEN_PORT"]);
  // "[::1]" becomes "::1", the form connectTo() takes. Any other LISTEN_IP leaves the requests
  // going to 127.0.0.1.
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
  // Wait() gives an end by signal as 128 plus its number, here 128 + 15 = 143. An agent that
  // catches SIGTERM and exits with 0 would fail this too.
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
  // Takes out one occurrence at most, so a repeated warning still shows up in the test.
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
  // Starts at the first "[", so keys before the list are skipped, while any quoted string after it
  // is collected. A body without "[" gives an empty set, because a search from npos finds nothing.
  for (std::size_t at = body.find('"', body.find('[')); at != std::string::npos;) {
    std::size_t end = body.find('"', at + 1);
    if (end == std::string::npos) break;
    out.insert(body.substr(at + 1, end - at - 1));
    at = body.find('"', end + 1);
  }
  return out;
}
