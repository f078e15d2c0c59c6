#include <deque>
#include <utility>

#include <fmt/format.h>

#include "sets/gauges.hpp"
#include "sets/ipset/ipset.hpp"
#include "sets/ipset/snapshot.hpp"
#include "sets/ipset/wing.hpp"

namespace sets {
namespace {

class IpsetReplace : public Replace {
 public:
  IpsetReplace(std::vector<IpSet*> prodSets, bool bulk, SetGauges& gauges)
      : prodSets_(std::move(prodSets)), bulk_(bulk), gauges_(gauges) {}

  // Each temporary set is destroyed on every way out.
  Result<> Start() {
    for (IpSet* set : prodSets_) {
      auto made = NewTemporaryIpSet(set->Limits(), set->Options());
      if (!made) return Failure(made.error());
      temporaries_.push_back(std::move(*made));
      destroys_.emplace_back([&temporary = *temporaries_.back()] { return temporary.Destroy(); });
    }
    return {};
  }

  // Fills a temporary set per family and exchanges each with its production
  // set while both production locks are held, so readers see the old or the
  // new contents, never a mix, and never one family old and the other new.
  Result<> Commit(NewMembers members) override {
    for (std::size_t i = 0; i < prodSets_.size(); ++i) {
      if (bulk_) {
        if (auto r = temporaries_[i]->RestoreIps(members[i].addresses); !r) return r;
      } else {
        const PackedAddresses& addresses = members[i].addresses;
        for (std::size_t a = 0; a < addresses.Size(); ++a)
          if (auto r = temporaries_[i]->AddIp(addresses.Text(a)); !r) return r;
      }
    }
    std::vector<std::pair<IpSet*, IpSet*>> pairs;
    for (std::size_t i = 0; i < prodSets_.size(); ++i) pairs.emplace_back(prodSets_[i], temporaries_[i].get());
    if (auto r = IpSet::SwapAll(pairs); !r) return r;
    for (std::size_t i = 0; i < prodSets_.size(); ++i) gauges_.NoteMembers(i, members[i].distinct);
    return {};
  }

 private:
  std::vector<IpSet*> prodSets_;
  bool bulk_;
  SetGauges& gauges_;
  std::vector<std::unique_ptr<IpSet>> temporaries_;
  std::deque<LoudIgnoreOnExit> destroys_;  // last: runs before the sets go
};

// One family's production set and, when snapshots are kept, its writer.
struct Family {
  std::unique_ptr<IpSet> set;
  std::unique_ptr<snapshot::Writer> snapshot;  // stops before the set goes
};

class IpsetList : public AllowList {
 public:
  IpsetList(std::vector<Family> families, bool bulk, bool labelled)
      : families_(std::move(families)), bulk_(bulk), gauges_(labelled ? "ipset" : "") {
    for (const Family& f : families_)
      gauges_.Add(f.set->Name(), f.set->Options().inet6 ? IpFamily::V6 : IpFamily::V4, f.set->Capacity());
  }

  bool Ipv6() const override { return families_.size() > 1; }
  std::optional<std::size_t> Capacity(IpFamily family) const override { return setFor(family).Capacity(); }

  Result<std::vector<PackedAddresses>> List() override {
    auto listed = IpSet::ListAll(prodSets());
    if (!listed) return Failure(listed.error());
    for (std::size_t i = 0; i < listed->size(); ++i) gauges_.NoteMembers(i, (*listed)[i].Size());
    return listed;
  }
  Result<bool> Has(const IpAddress& a) override { return setFor(a.family).HasIp(a.text); }
  Result<> Add(const IpAddress& a) override { return setFor(a.family).AddIp(a.text); }
  Result<> Remove(const IpAddress& a) override { return setFor(a.family).RemoveIp(a.text); }

  // The temporary sets are made here, so that a replace runs the same
  // commands whatever its members turn out to be.
  Result<std::unique_ptr<Replace>> PrepareReplace() override {
    auto replace = std::make_unique<IpsetReplace>(prodSets(), bulk_, gauges_);
    if (auto started = replace->Start(); !started) return Failure(started.error());
    return replace;
  }

  // One restore run for both families, under both sets' locks.
  Result<> Apply(const Change& change) override {
    std::vector<IpSetDelta> deltas;
    std::vector<std::vector<IpAddress>> adds(families_.size()), removes(families_.size());
    for (const IpAddress& a : change.add) adds[index(a.family)].push_back(a);
    for (const IpAddress& a : change.remove) removes[index(a.family)].push_back(a);
    for (std::size_t i = 0; i < families_.size(); ++i)
      deltas.push_back({families_[i].set.get(), adds[i], removes[i]});
    auto done = IpSet::ChangeAll(deltas);
    // The member gauges follow the next list.
    return done;
  }

  void WriteMetrics(metrics::Writer& w) const override {
    WriteIpsetMetrics(w);  // the tool runs: this backend's alone
    gauges_.Write(w);
    std::vector<const snapshot::Writer*> writers;
    for (const Family& f : families_)
      if (f.snapshot) writers.push_back(f.snapshot.get());
    if (!writers.empty()) snapshot::Writer::WriteMetrics(w, writers);
  }

 private:
  // IPv4 first: the order every operation on both takes their locks in.
  std::vector<IpSet*> prodSets() const {
    std::vector<IpSet*> sets;
    for (const Family& f : families_) sets.push_back(f.set.get());
    return sets;
  }
  std::size_t index(IpFamily family) const { return family == IpFamily::V6 && families_.size() > 1 ? 1 : 0; }
  IpSet& setFor(IpFamily family) const { return *families_[index(family)].set; }

  std::vector<Family> families_;
  bool bulk_;
  SetGauges gauges_;
};

}  // namespace

Result<std::unique_ptr<AllowList>> OpenIpsetSets(const Config& config) {
  std::vector<std::pair<std::string, SetOptions>> wanted{{config.name, SetOptions{config.maxelem}}};
  if (config.name6) wanted.push_back({*config.name6, SetOptions{config.maxelem, true}});
  std::vector<Family> families;
  for (const auto& [name, options] : wanted) {
    std::optional<std::filesystem::path> file;
    if (!config.stateDirectory.empty()) {
      file = snapshot::PathFor(config.stateDirectory, name, ".save");
      if (auto restored = ipset::RestoreAtStart(*file, name, options, ToolLimits{}); !restored)
        WriteErr(fmt::format("WARN: {}\n", restored.error().Text()));
    }
    auto made = NewIpSet(name, ToolLimits{}, options);
    if (!made) return Failure(made.error());
    Family& family = families.emplace_back(Family{std::move(*made), nullptr});
    // Written from the kernel's state: at once (the set may have been adopted
    // or restored), then after every change.
    if (file) {
      family.snapshot = std::make_unique<snapshot::Writer>(ipset::SnapshotSource(*family.set), *file);
      family.set->OnChange([&writer = *family.snapshot] { writer.Changed(); });
    }
  }
  return std::make_unique<IpsetList>(std::move(families), config.bulk, config.labelled);
}

}  // namespace sets
