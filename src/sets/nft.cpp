#include "sets/nft.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "snapshot/snapshot.hpp"

namespace sets {
namespace {

// The members a snapshot file holds: none when there is no file.
Result<std::vector<std::string>> snapshotMembers(const std::filesystem::path& file,
                                                 const nft::SetSpec& spec) {
  std::error_code missing;
  if (!std::filesystem::exists(file, missing) && !missing) return std::vector<std::string>{};
  auto text = snapshot::ReadFile(file);
  if (!text) return Failure(text.error());
  auto members = nft::SavedMembers(*text, spec);
  if (!members) return Failure(members.error());
  return std::vector<std::string>(members->begin(), members->end());
}

class NftReplace : public Replace {
 public:
  explicit NftReplace(std::function<Result<>(Lines)> commit) : commit_(std::move(commit)) {}
  Result<> Commit(Lines lines) override { return commit_(lines); }

 private:
  std::function<Result<>(Lines)> commit_;
};

class NftList : public AllowList {
 public:
  NftList(std::vector<NftFamily> families, NftOptions options)
      : families_(std::move(families)), options_(std::move(options)), members_(families_.size()) {
    for (auto& m : members_) m.Set(-1);
    watcher_ = std::jthread([this](std::stop_token stop) { watch(stop); });
  }

  bool Ipv6() const override { return families_.size() > 1; }
  std::optional<std::size_t> Capacity(IpFamily family) const override { return setFor(family).Capacity(); }

  // Under the shared view lock, so that a replace of both sets shows whole.
  Result<std::vector<std::string>> List() override {
    return retried<std::vector<std::string>>([this]() -> Result<std::vector<std::string>> {
      std::vector<std::string> all;
      for (std::size_t i = 0; i < families_.size(); ++i) {
        auto members = families_[i].set->List();
        if (!members) return Failure(members.error());
        members_[i].Set(static_cast<std::int64_t>(members->size()));
        all.insert(all.end(), std::make_move_iterator(members->begin()),
                   std::make_move_iterator(members->end()));
      }
      return all;
    });
  }
  Result<bool> Has(const IpAddress& a) override {
    return retried<bool>([&] { return setFor(a.family).HasIp(a.text); });
  }
  Result<> Add(const IpAddress& a) override {
    return retried<void>([&] { return setFor(a.family).AddIp(a.text); });
  }
  Result<> Remove(const IpAddress& a) override {
    return retried<void>([&] { return setFor(a.family).RemoveIp(a.text); });
  }

  // No temporary set: one transaction flushes and fills every set.
  Result<std::unique_ptr<Replace>> BeginReplace() override {
    return std::make_unique<NftReplace>([this](Lines lines) {
      return retried<void>(
          [&]() -> Result<> {
            std::vector<nft::Replacement> replacements;
            std::vector<std::size_t> counts;
            for (std::size_t i = 0; i < families_.size(); ++i) {
              replacements.push_back({families_[i].set, lines[i]});
              counts.push_back(CountDistinct(lines[i]));
            }
            // Every reader waits: none sees one family replaced and not the other.
            std::unique_lock whole(view_);
            auto done = nft::ReplaceAll(replacements);
            if (done)
              for (std::size_t i = 0; i < families_.size(); ++i)
                members_[i].Set(static_cast<std::int64_t>(counts[i]));
            return done;
          },
          false);
    });
  }

  void WriteMetrics(metrics::Writer& w) const override {
    const auto family = [](const nft::SetSpec& spec) {
      return spec.family == nft::Family::Ipv6 ? "inet6" : "inet";
    };
    bool any = false;
    for (const auto& f : families_) {
      const auto capacity = f.set->Capacity();
      if (!capacity) continue;
      if (!std::exchange(any, true))
        w.Family("agent_ipset_capacity", "gauge", "Members the agent's set can hold (its maxelem).");
      const auto& spec = f.set->Spec();
      w.Sample("agent_ipset_capacity", {{"set", spec.name}, {"family", family(spec)}, {"backend", "nft"}},
               static_cast<std::int64_t>(*capacity));
    }
    any = false;
    for (std::size_t i = 0; i < families_.size(); ++i) {
      const std::int64_t members = members_[i].Value();
      if (members < 0) continue;
      if (!std::exchange(any, true))
        w.Family("agent_ipset_members", "gauge",
                 "Members of the agent's set as of its last list or replace.");
      const auto& spec = families_[i].set->Spec();
      w.Sample("agent_ipset_members", {{"set", spec.name}, {"family", family(spec)}, {"backend", "nft"}},
               members);
    }
    w.Family("agent_nft_sets_recreated_total", "counter",
             "Sets found removed from outside (a firewall reload) and made again.");
    w.Sample("agent_nft_sets_recreated_total", {}, recreated_.Value());
  }

 private:
  nft::NftSet& setFor(IpFamily family) const {
    return *families_[family == IpFamily::V6 && families_.size() > 1 ? 1 : 0].set;
  }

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
        any = recreate(f) || any;
      }
    }
    if (any && options_.restored) options_.restored();
    return any;
  }

  // Whether the set is there again.
  bool recreate(NftFamily& f) {
    const auto& spec = f.set->Spec();
    // Read before the set is made again: the snapshot writer may write the
    // empty set meanwhile.
    Result<std::vector<std::string>> members = std::vector<std::string>{};
    if (f.snapshot) members = snapshotMembers(*f.snapshot, spec);
    auto made = f.set->Ensure();
    if (!made) {
      WriteOut(fmt::format("WARN: nft set {} was removed from outside and could not be made again: {}\n",
                           spec.Ref(), made.error().Text()));
      return false;
    }
    recreated_.Inc();
    std::string refill = "empty";
    if (!members) {
      refill = "empty: snapshot " + f.snapshot->string() + " not read: " + members.error().Text();
    } else if (!members->empty()) {
      std::vector<std::string_view> views(members->begin(), members->end());
      if (auto filled = f.set->Replace(views); filled) {
        refill = fmt::format("{} members restored from {}", views.size(), f.snapshot->string());
      } else {
        refill = "empty: " + filled.error().Text();
      }
    }
    WriteOut(fmt::format("WARN: nft set {} was removed from outside; made again, {}; sync requested\n",
                         spec.Ref(), refill));
    return true;
  }

  void watch(std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any wake;
    std::unique_lock lock(m);
    while (!wake.wait_for(lock, stop, options_.watch, [] { return false; })) {
      lock.unlock();
      (void)recover();
      lock.lock();
    }
  }

  std::vector<NftFamily> families_;
  const NftOptions options_;
  std::shared_mutex view_;               // shared: one operation; whole: a replace or a recovery
  std::mutex recovering_;                // one recovery at a time
  std::vector<metrics::Gauge> members_;  // -1: not known
  metrics::Counter recreated_;
  std::jthread watcher_;  // last: stops before everything above goes
};

}  // namespace

std::unique_ptr<AllowList> NftAllowList(std::vector<NftFamily> families, NftOptions options) {
  return std::make_unique<NftList>(std::move(families), std::move(options));
}

void RestoreNftAtStart(const std::filesystem::path& file, const nft::SetSpec& spec) {
  snapshot::RestoreAtStartWith(
      file, spec.Ref(), [&spec] { return nft::SetExists(spec); },
      [&spec](std::string_view text) -> Result<> {
        auto members = nft::SavedMembers(text, spec);
        if (!members) return Failure(members.error());
        if (spec.maxelem && members->size() > *spec.maxelem)
          return Failure(fmt::format("it holds {} members, more than the set's capacity of {}",
                                     members->size(), *spec.maxelem));
        auto set = nft::NftSet::Open(spec);
        if (!set) return Failure(set.error());
        return (*set)->Replace(*members);
      });
}

}  // namespace sets
