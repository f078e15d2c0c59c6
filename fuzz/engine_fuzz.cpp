// Raw request bytes through one connection of the real engine and chain:
// both access loggers and recovery layers, the API-key check and every route,
// with the ipset tool replaced by a stub that succeeds and prints nothing.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "engine/connection.hpp"
#include "engine/engine.hpp"
#include "fuzz.hpp"
#include "routes.hpp"
#include "sets/sets.hpp"

namespace {

// The engine with its route table reachable, to serve a socket directly.
class FuzzEngine : public engine::Engine {
 public:
  std::shared_ptr<const engine::detail::Router> Routes() const { return router_; }
};

struct Agent {
  FuzzEngine engine;
  std::unique_ptr<sets::AllowList> prodSets;
  std::unique_ptr<server> shared;
};

Agent* agent = nullptr;

// The stub tool: a directory whose "ipset" is /bin/true, first on PATH,
// removed again when the process exits.
std::filesystem::path stubDir;

void installStubTool() {
  stubDir = std::filesystem::temp_directory_path() / ("agent-fuzz-" + std::to_string(::getpid()));
  std::filesystem::create_directories(stubDir);
  std::error_code ec;
  std::filesystem::remove(stubDir / "ipset", ec);
  std::filesystem::create_symlink("/bin/true", stubDir / "ipset");
  ::setenv("PATH", stubDir.c_str(), 1);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(stubDir, ignored);
  });
}

// Writes the input and reads the replies at once, so that neither side can
// block the other however much either sends.
void feed(int fd, std::string_view input) {
  std::size_t sent = 0;
  if (input.empty()) ::shutdown(fd, SHUT_WR);
  char scratch[16384];
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < input.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, -1) < 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    if (sent < input.size() && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 && errno == EPIPE) break;
      if (sent == input.size()) ::shutdown(fd, SHUT_WR);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  installStubTool();
  agent = new Agent;
  setupChain(agent->engine, "fuzz-key");
  auto prodSets = sets::Open({.name = "allowedIps"});
  if (!prodSets) std::abort();
  agent->prodSets = std::move(*prodSets);
  agent->shared = std::make_unique<server>(server{*agent->prodSets});
  setupRoutes(agent->engine, *agent->shared);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Each address line of a replace runs the tool once: keep inputs cheap.
  if (size > 16384) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  std::thread client(feed, fds[1], std::string_view(reinterpret_cast<const char*>(data), size));
  {
    engine::detail::Endpoints ends{"127.0.0.1:8096", "127.0.0.1:40000", "127.0.0.1", "127.0.0.1"};
    engine::detail::Connection connection(engine::PlainTransport(fds[0], {}), agent->engine.Routes(), ends);
    connection.serve();
  }
  ::close(fds[0]);
  client.join();
  ::close(fds[1]);
  return 0;
}
