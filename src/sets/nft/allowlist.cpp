#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "sets/gauges.hpp"
#include "sets/nft/nftset.hpp"
#include "sets/nft/snapshot.hpp"
#include "sets/nft/wing.hpp"

namespace sets {
namespace {

// One family's set and, when snapshots are kept, its file and writer.
struct NftFamily {
  std::unique_ptr<nft::NftSet> set;
  std::optional<std::filesystem::path> file;
  std::unique_ptr<snapshot::Writer> snapshot;  // stops before the set goes
};

class NftReplace : public Replace {
 public:
  explicit NftReplace(std::function<Result<>(NewMembers)> commit) : commit_(std::move(commit)) {}
  Result<> Commit(NewMembers members) override { return commit_(members); }

 private:
  std::function<Result<>(NewMembers)> commit_;
};

class NftList : public AllowList {
 public:
  NftList(std::vector<NftFamily> families, std::function<void()> setsLost, std::chrono::milliseconds watch)
      : families_(std::move(families)), setsLost_(std::move(setsLost)), watch_(watch), gauges_("nft") {
    for (const NftFamily& f : families_) {
      const auto& spec = f.set->Spec();
      gauges_.Add(spec.name, nft::AddressFamily(spec.family), spec.maxelem);
    }
    watcher_ = std::jthread([this](std::stop_token stop) { watchLoop(stop); });
  }

  bool Ipv6() const override { return families_.size() > 1; }
  std::optional<std::size_t> Capacity(IpFamily family) const override { return setFor(family).Capacity(); }

  // Under the shared view lock, so that a replace of both sets shows whole.
  Result<std::vector<PackedAddresses>> List() override {
    return retried<std::vector<PackedAddresses>>([this]() -> Result<std::vector<PackedAddresses>> {
      std::vector<PackedAddresses> all;
      for (std::size_t i = 0; i < families_.size(); ++i) {
        auto members = families_[i].set->ListPacked();
        if (!members) return Failure(members.error());
        gauges_.NoteMembers(i, members->Size());
        all.push_back(std::move(*members));
      }
      return all;
    });
  }
  Result<bool> Has(const IpAddress& a) override {
    return retried<bool>([&] { return setFor(a.family).HasIp(a); });
  }
  Result<> Add(const IpAddress& a) override {
    return retried<void>([&] { return setFor(a.family).AddIp(a); });
  }
  Result<> Remove(const IpAddress& a) override {
    return retried<void>([&] { return setFor(a.family).RemoveIp(a); });
  }

  // Nothing to prepare: one transaction flushes and fills every set.
  Result<std::unique_ptr<Replace>> PrepareReplace() override {
    return std::make_unique<NftReplace>([this](NewMembers members) {
      return retried<void>(
          [&]() -> Result<> {
            std::vector<nft::Replacement> replacements;
            for (std::size_t i = 0; i < families_.size(); ++i)
              replacements.push_back({families_[i].set.get(), &members[i]});
            // Every reader waits: none sees one family replaced and not the other.
            std::unique_lock whole(view_);
            auto done = nft::ReplaceAll(replacements);
            if (done)
              for (std::size_t i = 0; i < families_.size(); ++i) gauges_.NoteMembers(i, members[i].distinct);
            return done;
          },
          false);
    });
  }

  // One netlink transaction for both families, under the whole view lock:
  // no reader sees one family changed and not the other.
  Result<> Apply(const Change& change) override {
    std::vector<std::vector<IpAddress>> adds(families_.size()), removes(families_.size());
    for (const IpAddress& a : change.add) adds[index(a.family)].push_back(a);
    for (const IpAddress& a : change.remove) removes[index(a.family)].push_back(a);
    return retried<void>(
        [&]() -> Result<> {
          std::vector<nft::Delta> deltas;
          for (std::size_t i = 0; i < families_.size(); ++i)
            deltas.push_back({families_[i].set.get(), adds[i], removes[i]});
          std::unique_lock whole(view_);
          return nft::ChangeAll(deltas);
        },
        false);
  }

  void WriteMetrics(metrics::Writer& w) const override {
    gauges_.Write(w);
    w.Family("agent_nft_sets_recreated_total", "counter",
             "Sets found removed from outside (a firewall reload) and made again.");
    w.Sample("agent_nft_sets_recreated_total", {}, recreated_.Value());
    std::vector<const snapshot::Writer*> writers;
    for (const NftFamily& f : families_)
      if (f.snapshot) writers.push_back(f.snapshot.get());
    if (!writers.empty()) snapshot::Writer::WriteMetrics(w, writers);
  }

 private:
  std::size_t index(IpFamily family) const { return family == IpFamily::V6 && families_.size() > 1 ? 1 : 0; }
  nft::NftSet& setFor(IpFamily family) const { return *families_[index(family)].set; }

  // The operation under the shared view lock (shared: whole, for a
  // replace, which takes it whole itself); when it fails and a set turns out
  // to be gone, the sets are made again and it is tried once more.
  template <class T, class Op>
  Result<T> retried(Op op, bool shared = true) {
    auto once = [&]() -> Result<T> {
      if (!shared) return op();
      std::shared_lock lock(view_);
      return op();
    };
    auto outcome = once();
    if (outcome || !recover()) return outcome;
    return once();
  }

  // Makes every missing set again, refilled from its snapshot; true when
  // one was missing. Looks first without holding readers back (the watch
  // does so every few seconds); then holds the view whole, so that no change
  // lands between the set's return and its refill.
  bool recover() {
    std::lock_guard one(recovering_);
    if (std::ranges::none_of(families_, [](const NftFamily& f) { return f.set->Exists() == false; }))
      return false;
    bool any = false;
    {
      std::unique_lock whole(view_);
      for (auto& f : families_) {
        auto exists = f.set->Exists();
        if (!exists || *exists) continue;
        const auto& spec = f.set->Spec();
        auto made = recreate(f);
        if (!made) {
          WriteOut(fmt::format("WARN: nft set {} was removed from outside and could not be made again: {}\n",
                               spec.Ref(), made.error().Text()));
          continue;
        }
        recreated_.Inc();
        any = true;
        WriteOut(fmt::format("WARN: nft set {} was removed from outside; made again, {}; sync requested\n",
                             spec.Ref(), *made));
      }
    }
    if (any && setsLost_) setsLost_();
    return any;
  }

  // Makes the set again; what it was refilled with ("empty", "N members
  // restored from FILE", or why it stayed empty), or why it is not there.
  Result<std::string> recreate(NftFamily& f) {
    // Read before the set is made again: the snapshot writer may write the
    // empty set meanwhile.
    Result<FamilyMembers> members = FamilyMembers{PackedAddresses(nft::AddressFamily(f.set->Spec().family)), 0};
    if (f.file) members = nft::ReadSnapshot(*f.file, f.set->Spec());
    if (auto made = f.set->Ensure(); !made) return Failure(made.error());
    if (!members) return "empty: snapshot " + f.file->string() + " not read: " + members.error().Text();
    if (members->addresses.Empty()) return std::string("empty");
    if (auto filled = f.set->Replace(*members); !filled) return "empty: " + filled.error().Text();
    return fmt::format("{} members restored from {}", members->addresses.Size(), f.file->string());
  }

  void watchLoop(std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any wake;
    std::unique_lock lock(m);
    // wait_for answers the predicate, false, when stopped too: the stop is
    // asked of the token itself.
    for (;;) {
      (void)wake.wait_for(lock, stop, watch_, [] { return false; });
      if (stop.stop_requested()) return;
      lock.unlock();
      (void)recover();
      lock.lock();
    }
  }

  std::vector<NftFamily> families_;
  const std::function<void()> setsLost_;
  const std::chrono::milliseconds watch_;
  std::shared_mutex view_;  // shared: one operation; whole: a replace or a recovery
  std::mutex recovering_;   // one recovery at a time
  SetGauges gauges_;
  metrics::Counter recreated_;
  std::jthread watcher_;  // last: stops before everything above goes
};

}  // namespace

Result<std::unique_ptr<AllowList>> OpenNftSets(const Config& config, std::chrono::milliseconds watch) {
  std::vector<std::pair<std::string, nft::Family>> wanted{{config.name, nft::Family::Ipv4}};
  if (config.name6) wanted.push_back({*config.name6, nft::Family::Ipv6});
  std::vector<NftFamily> families;
  for (const auto& [name, family] : wanted) {
    const nft::SetSpec spec{config.nftTable, name, family, config.maxelem};
    std::optional<std::filesystem::path> file;
    if (!config.stateDirectory.empty()) {
      file = snapshot::PathFor(config.stateDirectory, name, ".nft");
      if (auto restored = nft::RestoreAtStart(*file, spec); !restored)
        WriteErr(fmt::format("WARN: {}\n", restored.error().Text()));
    }
    auto opened = nft::NftSet::Open(spec);
    if (!opened) return Failure(opened.error());
    NftFamily& f = families.emplace_back(NftFamily{std::move(*opened), file, nullptr});
    if (file) {
      f.snapshot = std::make_unique<snapshot::Writer>(nft::SnapshotSource(*f.set), *file);
      f.set->OnChange([&writer = *f.snapshot] { writer.Changed(); });
    }
  }
  return std::make_unique<NftList>(std::move(families), config.setsLost, watch);
}

}  // namespace sets
