#include "sets/ipset.hpp"

#include <deque>
#include <utility>

namespace sets {
namespace {

class IpsetReplace : public Replace {
 public:
  IpsetReplace(std::vector<IpSet*> prodSets, bool bulk) : prodSets_(std::move(prodSets)), bulk_(bulk) {}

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
  Result<> Commit(Lines lines) override {
    for (std::size_t i = 0; i < prodSets_.size(); ++i) {
      if (bulk_) {
        if (auto r = temporaries_[i]->RestoreIps(lines[i]); !r) return r;
      } else {
        for (auto line : lines[i])
          if (auto r = temporaries_[i]->AddIp(std::string(line)); !r) return r;
      }
    }
    std::vector<std::pair<IpSet*, IpSet*>> pairs;
    for (std::size_t i = 0; i < prodSets_.size(); ++i) pairs.emplace_back(prodSets_[i], temporaries_[i].get());
    if (auto r = IpSet::SwapAll(pairs); !r) return r;
    for (std::size_t i = 0; i < prodSets_.size(); ++i)
      prodSets_[i]->NoteMembers(CountDistinct(lines[i]));
    return {};
  }

 private:
  std::vector<IpSet*> prodSets_;
  bool bulk_;
  std::vector<std::unique_ptr<IpSet>> temporaries_;
  std::deque<LoudIgnoreOnExit> destroys_;  // last: runs before the sets go
};

class IpsetList : public AllowList {
 public:
  IpsetList(IpSet& v4, IpSet* v6, bool bulk, bool labelled)
      : v4_(v4), v6_(v6), bulk_(bulk), labelled_(labelled) {}

  bool Ipv6() const override { return v6_ != nullptr; }
  std::optional<std::size_t> Capacity(IpFamily family) const override { return setFor(family).Capacity(); }

  Result<std::vector<std::string>> List() override { return IpSet::ListAll(prodSets()); }
  Result<bool> Has(const IpAddress& a) override { return setFor(a.family).HasIp(a.text); }
  Result<> Add(const IpAddress& a) override { return setFor(a.family).AddIp(a.text); }
  Result<> Remove(const IpAddress& a) override { return setFor(a.family).RemoveIp(a.text); }

  Result<std::unique_ptr<Replace>> BeginReplace() override {
    auto replace = std::make_unique<IpsetReplace>(prodSets(), bulk_);
    if (auto started = replace->Start(); !started) return Failure(started.error());
    return replace;
  }

  void WriteMetrics(metrics::Writer& w) const override {
    std::vector<const IpSet*> sets{&v4_};
    if (v6_ != nullptr) sets.push_back(v6_);
    WriteIpsetMetrics(w);  // the tool runs: this backend's alone
    IpSet::WriteMetrics(w, sets, labelled_ ? "ipset" : "");
  }

 private:
  // IPv4 first: the order every operation on both takes their locks in.
  std::vector<IpSet*> prodSets() const {
    std::vector<IpSet*> sets{&v4_};
    if (v6_ != nullptr) sets.push_back(v6_);
    return sets;
  }
  IpSet& setFor(IpFamily family) const { return family == IpFamily::V6 ? *v6_ : v4_; }

  IpSet& v4_;
  IpSet* v6_;
  bool bulk_;
  bool labelled_;
};

}  // namespace

std::unique_ptr<AllowList> IpsetAllowList(IpSet& v4, IpSet* v6, bool bulk, bool labelled) {
  return std::make_unique<IpsetList>(v4, v6, bulk, labelled);
}

}  // namespace sets
