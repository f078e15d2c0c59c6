// The agent's start-up, read top to bottom. It takes no arguments; everything
// comes from the environment. Nothing here runs again once serving begins.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "engine/engine.hpp"
#include "ipset/ipset.hpp"
#include "nft/nftset.hpp"
#include "routes.hpp"
#include "sets/ipset.hpp"
#include "sets/nft.hpp"
#include "settings.hpp"
#include "snapshot/snapshot.hpp"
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

  // One set per address family: IPv4 always, IPv6 with IPV6=1; the same
  // steps for each, in that order.
  struct FamilySet {
    std::string name;
    SetOptions options;
    std::unique_ptr<IpSet> set;
    std::unique_ptr<nft::NftSet> nftSet;
    std::unique_ptr<snapshot::Writer> snapshotWriter;
    std::optional<std::filesystem::path> snapshotFile;
  };
  std::vector<FamilySet> sets;
  sets.push_back(
      {settings.ipsetName, SetOptions{settings.ipsetMaxelem}, nullptr, nullptr, nullptr, std::nullopt});
  if (settings.ipv6)
    sets.push_back({settings.ipsetName6, SetOptions{settings.ipsetMaxelem, true}, nullptr, nullptr, nullptr,
                    std::nullopt});
  // After the sets: its watch (nft) stops before they go.
  std::unique_ptr<sets::AllowList> prodSets;
  std::vector<const snapshot::Writer*> snapshotWriters;
  if (settings.backend == Settings::Backend::Ipset) {
    for (auto& family : sets) {
      if (!settings.stateDirectory.empty()) {
        family.snapshotFile = snapshot::PathFor(settings.stateDirectory, family.name);
        snapshot::RestoreAtStart(*family.snapshotFile, family.name, family.options, ToolLimits{});
      }
      auto made = NewIpSet(family.name, ToolLimits{}, family.options);
      if (!made) fatalStop(made.error());
      family.set = std::move(*made);
      // Written from the kernel's state: at once (the set may have been adopted
      // or restored), then after every change.
      if (family.snapshotFile) {
        family.snapshotWriter = std::make_unique<snapshot::Writer>(*family.set, *family.snapshotFile);
        family.set->OnChange([&writer = *family.snapshotWriter] { writer.Changed(); });
      }
    }
    prodSets = sets::IpsetAllowList(*sets[0].set, settings.ipv6 ? sets[1].set.get() : nullptr,
                                    settings.ipsetBulk, settings.backendNamed);
  } else {
    std::vector<sets::NftFamily> families;
    for (auto& family : sets) {
      const nft::SetSpec spec{settings.nftTable, family.name,
                              family.options.inet6 ? nft::Family::Ipv6 : nft::Family::Ipv4,
                              settings.ipsetMaxelem};
      if (!settings.stateDirectory.empty()) {
        family.snapshotFile = snapshot::PathFor(settings.stateDirectory, family.name, ".nft");
        sets::RestoreNftAtStart(*family.snapshotFile, spec);
      }
      auto opened = nft::NftSet::Open(spec);
      if (!opened) fatalStop(opened.error());
      family.nftSet = std::move(*opened);
      if (family.snapshotFile) {
        nft::NftSet& set = *family.nftSet;
        snapshot::Writer::Source source{"nft list set", [&set] { return set.Save(); },
                                        [&set](std::string_view text) -> Result<> {
                                          auto members = nft::SavedMembers(text, set.Spec());
                                          if (!members) return Failure(members.error());
                                          return {};
                                        }};
        family.snapshotWriter = std::make_unique<snapshot::Writer>(std::move(source), *family.snapshotFile);
        set.OnChange([&writer = *family.snapshotWriter] { writer.Changed(); });
      }
      families.push_back({family.nftSet.get(), family.snapshotFile});
    }
    // A set made again after a firewall reload may have lost changes that
    // came after its last snapshot: the web application sends them again.
    prodSets =
        sets::NftAllowList(std::move(families),
                           {.restored = [sync] { std::thread(notifyWebApp, sync, RetryDelays{}).detach(); }});
  }
  for (const auto& family : sets)
    if (family.snapshotWriter) snapshotWriters.push_back(family.snapshotWriter.get());

  server shared{*prodSets};
  setupRoutes(engine, shared);

  std::thread(notifyWebApp, sync, RetryDelays{}).detach();

  const std::string listenAddr = fmt::format("{}:{}", settings.listenIp, settings.listenPort);
  WriteOut(fmt::format("Agent listening on {}\n", listenAddr));

  auto listener = engine.Listen(listenAddr);
  if (!listener) fatalStop(listener.error());
  if (*tlsContext) (*listener)->SetTransport(tls::TransportMakerFor(**tlsContext));
  auto metricsListener = ListenMetrics(settings.metricsListen, engine, *prodSets, snapshotWriters);
  if (!metricsListener) fatalStop(metricsListener.error());
  if (*metricsListener) std::thread([&m = **metricsListener] { fatalStop(m.Run()); }).detach();
  NotifyReady();

  fatalStop((*listener)->Run());
}
