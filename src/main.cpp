// The agent's start-up, read top to bottom. It takes no arguments; everything
// comes from the environment. Nothing here runs again once serving begins.
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "engine/engine.hpp"
#include "etcd/follower.hpp"
#include "routes.hpp"
#include "sets/sets.hpp"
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

// A refused start: the reason on standard error, status 1, nothing touched.
[[noreturn]] void refuse(const Error& error) {
  WriteErr(fmt::format("ERROR: {}\n", error.Text()));
  std::exit(1);
}
}  // namespace

int main() {
  // From the first line on, a write into a closed pipe (a client gone, a
  // tool that stopped reading, a closed standard output) fails that write
  // and never ends the agent; closed standard streams are held on the null
  // device so that no socket or file ever takes their numbers.
  ::signal(SIGPIPE, SIG_IGN);
  HoldStandardStreams();
  // Before the first thread (the sync request, the snapshot writers, the
  // nft watch): a thread that has allocated keeps the heap it got.
  engine::OneHeap();

  if (auto supported = checkSupport(); !supported) refuse(supported.error());
  const auto settingsRead = envSetup();
  if (!settingsRead) refuse(settingsRead.error());
  const Settings& settings = *settingsRead;
  // The files are read once; a restart picks up new ones.
  auto tlsContext =
      tls::ServerContext::FromFiles({settings.tlsCertFile, settings.tlsKeyFile, settings.tlsClientCaFile});
  if (!tlsContext) refuse(tlsContext.error());

  engine::Engine engine;                // access logger and recovery layer come with it
  setupChain(engine, settings.apiKey);  // a second pair on purpose, then the API-key check

  const SyncSettings sync{settings.webAppAddress, settings.apiKey, settings.webSyncRetry};
  // With ETCD_ENDPOINTS the list lives in etcd: the sets follow its keys, and
  // the web application is neither asked to sync nor let to write.
  const bool keptInEtcd = !settings.etcdEndpoints.empty();
  std::atomic<etcd::Follower*> following{nullptr};
  auto setsLost = [sync, keptInEtcd, &following] {
    if (!keptInEtcd) return std::thread(notifyWebApp, sync, RetryDelays{}).detach();
    if (etcd::Follower* follower = following.load()) follower->Resync();
  };

  // Restored from their snapshots, created or adopted, kept on disk. A set
  // made again after a firewall reload may have lost changes that came
  // after its last snapshot: the web application sends them again.
  const auto prodSets = sets::Open(
      {.backend = settings.backend,
       .name = settings.ipsetName,
       .name6 = settings.ipv6 ? std::optional(settings.ipsetName6) : std::nullopt,
       .maxelem = settings.ipsetMaxelem,
       .bulk = settings.ipsetBulk,
       .labelled = settings.backendNamed,
       .nftTable = settings.nftTable,
       .stateDirectory = settings.stateDirectory,
       .setsLost = setsLost});
  if (!prodSets) fatalStop(prodSets.error());

  server shared{.prodSets = **prodSets,
                .keptInEtcd = keptInEtcd,
                .replaceBodyLimit = ReplaceBodyLimit(settings.ipsetMaxelem)};
  setupRoutes(engine, shared);

  std::unique_ptr<etcd::Follower> follower;
  if (keptInEtcd) {
    WriteOut("etcd: the allow-list is kept in etcd (ETCD_ENDPOINTS); the sync request is not sent\n");
    follower =
        std::make_unique<etcd::Follower>(**prodSets, etcd::Client({.endpoints = settings.etcdEndpoints,
                                                                   .prefix = settings.etcdPrefix,
                                                                   .caFile = settings.etcdCaFile,
                                                                   .certFile = settings.etcdCertFile,
                                                                   .keyFile = settings.etcdKeyFile,
                                                                   .user = settings.etcdUser,
                                                                   .password = settings.etcdPassword}));
    following = follower.get();
    follower->Start();
  } else {
    std::thread(notifyWebApp, sync, RetryDelays{}).detach();
  }

  const std::string listenAddr = fmt::format("{}:{}", settings.listenIp, settings.listenPort);
  WriteOut(fmt::format("Agent listening on {}\n", listenAddr));

  auto listener = engine.Listen(listenAddr);
  if (!listener) fatalStop(listener.error());
  if (*tlsContext) (*listener)->SetTransport(tls::TransportMakerFor(**tlsContext));
  std::vector<metrics::Registry::Collector> more;
  if (follower) more.push_back([&f = *follower](metrics::Writer& w) { f.WriteMetrics(w); });
  auto metricsListener = ListenMetrics(settings.metricsListen, engine, **prodSets, more);
  if (!metricsListener) fatalStop(metricsListener.error());
  if (*metricsListener) std::thread([&m = **metricsListener] { fatalStop(m.Run()); }).detach();
  NotifyReady();

  fatalStop((*listener)->Run());
}
