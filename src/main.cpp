// The agent's start-up, read top to bottom. It takes no arguments; everything
// comes from the environment. Nothing here runs again once serving begins.
#include <csignal>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "engine/engine.hpp"
#include "ipset/ipset.hpp"
#include "routes.hpp"
#include "settings.hpp"
#include "sync/sync.hpp"
#include "telemetry.hpp"
#include "tls/tls.hpp"
#include "util.hpp"

namespace {
// The fatal stop: the error's text on standard error, status 2, no clean-up.
[[noreturn]] void fatalStop(const Error& error) {
  WriteErr(fmt::format("ERROR: {}\n", error.Text()));
  ::_exit(2);
}
}  // namespace

int main() {
  // From the first line on, a write into a closed pipe (a client gone, a
  // tool that stopped reading, a closed standard output) fails that write
  // and never ends the agent; closed standard streams are held on the null
  // device so that no socket or file ever takes their numbers.
  ::signal(SIGPIPE, SIG_IGN);
  HoldStandardStreams();

  checkSupport();
  envSetup();
  // The files are read once; a restart picks up new ones.
  auto tlsContext = tls::ServerContext::FromFiles({tlsCertFile, tlsKeyFile, tlsClientCaFile});
  if (!tlsContext) {
    WriteErr(fmt::format("ERROR: {}\n", tlsContext.error().Text()));
    std::exit(1);
  }

  engine::Engine engine;  // access logger and recovery layer come with it
  setupChain(engine);     // a second pair on purpose, then the API-key check

  auto prodSet = NewIpSet(ipsetName);
  if (!prodSet) fatalStop(prodSet.error());

  server shared{**prodSet};
  setupRoutes(engine, shared);

  std::thread(notifyWebApp).detach();

  const std::string listenAddr = fmt::format("{}:{}", listenIp, listenPort);
  WriteOut(fmt::format("Agent listening on {}\n", listenAddr));

  auto listener = engine.Listen(listenAddr);
  if (!listener) fatalStop(listener.error());
  if (*tlsContext) (*listener)->SetTransport(tls::TransportMakerFor(**tlsContext));
  auto metricsListener = ListenMetrics(engine, shared.prodSet);
  if (!metricsListener) fatalStop(metricsListener.error());
  if (*metricsListener) std::thread([&m = **metricsListener] { fatalStop(m.Run()); }).detach();
  NotifyReady();

  fatalStop((*listener)->Run());
}
