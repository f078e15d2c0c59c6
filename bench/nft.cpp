// The nftables backend's library measured against the nft command doing the
// same work, and the per-operation loop whose reference is the ipset tool's
// process per operation (bare_spawn). Runs in the suite's namespace.
//
//   bench_nft op add|remove|test SECONDS
//       one in-process operation over and over on one set for SECONDS;
//       prints "runs=N failures=F seconds=S cpu_seconds=C" as bare_spawn does
//   bench_nft replace|list N ROUNDS
//       a set of N members replaced (listed) in-process, then the same by a
//       bare `nft -f FILE` (`nft list set`), alternating, ROUNDS times each;
//       prints {"ours":[ms...],"ref":[ms...]}
//   bench_nft serve PORT TABLE SET
//       the floor under the agent's per-request CPU on this machine: a bare
//       keep-alive responder on 127.0.0.1:PORT, a thread per connection as
//       the agent has, that per request makes the route's one set operation
//       (POST adds the body, DELETE removes and GET tests the path's last
//       segment, under /allowed-ip/; any other path none), writes one line
//       to standard output and sends a fixed reply; no HTTP engine, no key
//       check, no access record format
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sets/nft/nftset.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kTable = "benchnft";
constexpr const char* kSet = "allowedIps";

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_nft: %s\n", why.c_str());
  std::exit(1);
}

std::unique_ptr<nft::NftSet> openSet(const std::string& table = kTable, const std::string& name = kSet) {
  auto set = nft::NftSet::Open({table, name, nft::Family::Ipv4, std::nullopt});
  if (!set) die(set.error().Text());
  return std::move(*set);
}

std::vector<std::string> members(std::size_t n, int prefix) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(std::to_string(prefix) + "." + std::to_string((i >> 16) & 255) + "." +
                  std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255));
  return out;
}

// Runs `nft args...`, its standard output read whole through a pipe (as the
// library hands the text over); true on status 0.
bool runNft(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> argv{"/usr/sbin/nft"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> ptrs;
  for (auto& a : argv) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, ptrs[0], &fa, nullptr, ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) die("spawn nft");
  char buf[65536];
  while (::read(out[0], buf, sizeof buf) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

IpAddress address(const std::string& ip) {
  auto parsed = nft::ParseMember(nft::Family::Ipv4, ip);
  if (!parsed) die(parsed.error().Text());
  return *parsed;
}

int op(const std::string& which, double seconds) {
  auto set = openSet();
  const IpAddress member = address("10.0.0.1");
  const IpAddress absent = address("10.0.0.2");
  if (!set->AddIp(member)) die("seed");
  const auto start = Clock::now();
  const double cpu0 = cpuSeconds();
  long runs = 0, failures = 0;
  while (msSince(start) < seconds * 1000) {
    bool ok = true;
    if (which == "add") {
      ok = set->AddIp(member).has_value();
    } else if (which == "remove") {
      ok = set->RemoveIp(absent).has_value();
    } else if (which == "test") {
      auto r = set->HasIp(member);
      ok = r && *r;
    } else {
      die("unknown op " + which);
    }
    ++runs;
    failures += ok ? 0 : 1;
  }
  std::printf("runs=%ld failures=%ld seconds=%.6f cpu_seconds=%.6f\n", runs, failures, msSince(start) / 1000,
              cpuSeconds() - cpu0);
  return 0;
}

void printSeries(const std::vector<double>& ours, const std::vector<double>& ref) {
  auto list = [](const std::vector<double>& xs) {
    std::string s = "[";
    for (std::size_t i = 0; i < xs.size(); ++i) s += (i ? "," : "") + std::to_string(xs[i]);
    return s + "]";
  };
  std::printf("{\"ours\":%s,\"ref\":%s}\n", list(ours).c_str(), list(ref).c_str());
}

int bulk(const std::string& which, std::size_t n, int rounds) {
  auto set = openSet();
  std::vector<double> ours, ref;
  const auto a = members(n, 10);
  const auto b = members(n, 11);
  const std::string file = "/tmp/bench-nft-" + std::to_string(::getpid()) + ".nft";
  for (int r = 0; r < rounds; ++r) {
    // Each round replaces with the other half, so that every replace really
    // exchanges every member.
    const auto& next = (r % 2 == 0) ? a : b;
    const auto& other = (r % 2 == 0) ? b : a;
    sets::FamilyMembers nextMembers;
    for (const auto& m : next) nextMembers.addresses.Push(address(m));
    nextMembers.distinct = next.size();
    if (which == "replace") {
      auto t = Clock::now();
      if (auto done = set->Replace(nextMembers); !done) die(done.error().Text());
      ours.push_back(msSince(t));
      // The same transaction as the library sends it, from a file.
      std::string script = std::string("flush set inet ") + kTable + " " + kSet + "\nadd element inet " +
                           kTable + " " + kSet + " { ";
      for (std::size_t i = 0; i < other.size(); ++i) script.append(i ? ", " : "").append(other[i]);
      script += " }\n";
      std::ofstream(file) << script;
      t = Clock::now();
      if (!runNft({"-f", file})) die("nft -f failed");
      ref.push_back(msSince(t));
    } else if (which == "list") {
      if (r == 0 && !set->Replace(nextMembers)) die("fill");
      auto t = Clock::now();
      auto listed = set->List();
      if (!listed || listed->size() != n) die("list");
      ours.push_back(msSince(t));
      t = Clock::now();
      if (!runNft({"list", "set", "inet", kTable, kSet})) die("nft list failed");
      ref.push_back(msSince(t));
    } else {
      die("unknown mode " + which);
    }
  }
  std::remove(file.c_str());
  printSeries(ours, ref);
  return 0;
}

// Where the request at the front of buf ends: its head (through the blank
// line) and the whole of it (with the declared body); none while incomplete.
struct Framing {
  std::size_t head;
  std::size_t whole;
};

std::optional<Framing> frame(std::string_view buf) {
  const auto end = buf.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::size_t body = 0;
  constexpr std::string_view field = "\r\ncontent-length:";
  for (auto at = buf.find("\r\n"); at < end; at = buf.find("\r\n", at + 2)) {
    if (::strncasecmp(buf.data() + at, field.data(), field.size()) == 0)
      body = std::strtoul(buf.data() + at + field.size(), nullptr, 10);
  }
  const Framing f{end + 4, end + 4 + body};
  if (buf.size() < f.whole) return std::nullopt;
  return f;
}

// One request: the route's set operation, one log line, the reply.
bool answer(nft::NftSet& set, std::string_view head, std::string_view body, int fd) {
  static constexpr std::string_view kPrefix = "/allowed-ip/";
  static constexpr std::string_view kOk =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n\r\n";
  static constexpr std::string_view kNone =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 18\r\n\r\n"
      "404 page not found";
  const auto space = head.find(' ');
  const auto method = head.substr(0, space);
  const auto rest = space == std::string_view::npos ? std::string_view() : head.substr(space + 1);
  const auto path = rest.substr(0, rest.find(' '));
  bool routed = path.starts_with(kPrefix);
  if (routed) {
    // Parsed here, as the agent's route parses it before the set sees it.
    const auto parsed = nft::ParseMember(nft::Family::Ipv4, method == "POST" ? body : path.substr(path.rfind('/') + 1));
    if (!parsed) {
      routed = false;
    } else if (method == "POST") {
      routed = set.AddIp(*parsed).has_value();
    } else if (method == "DELETE") {
      routed = set.RemoveIp(*parsed).has_value();
    } else {
      routed = set.HasIp(*parsed).has_value();
    }
  }
  char line[160];
  const int n = std::snprintf(line, sizeof line, "bench %.*s %.*s %s\n", static_cast<int>(method.size()),
                              method.data(), static_cast<int>(path.size()), path.data(), routed ? "200" : "404");
  if (::write(1, line, static_cast<std::size_t>(n)) < 0) return false;
  const auto reply = routed ? kOk : kNone;
  return ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
}

void serveConnection(nft::NftSet& set, int fd) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    bool ok = true;
    while (ok) {
      const auto f = frame(buf);
      if (!f) break;
      const std::string_view request(buf);
      ok = answer(set, request.substr(0, f->head), request.substr(f->head, f->whole - f->head), fd);
      buf.erase(0, f->whole);
    }
    if (!ok) break;
  }
  ::close(fd);
}

int serve(int port, const std::string& table, const std::string& name) {
  auto set = openSet(table, name);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 128) != 0)
    die("listen on port " + std::to_string(port));
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serveConnection, std::ref(*set), fd).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "op") return op(args[1], std::atof(args[2].c_str()));
  if (args.size() == 4 && args[0] == "serve") return serve(std::atoi(args[1].c_str()), args[2], args[3]);
  if (args.size() == 3)
    return bulk(args[0], std::strtoul(args[1].c_str(), nullptr, 10), std::atoi(args[2].c_str()));
  die("usage: bench_nft op add|remove|test SECONDS | bench_nft replace|list N ROUNDS | "
      "bench_nft serve PORT TABLE SET");
}
