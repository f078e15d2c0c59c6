// A fake of the production sets for tests of what stands above them (the
// routes): members kept in memory, every call recorded, any call made to fail.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sets/allowlist.hpp"

// Keeps the members as text in memory and sends each operation that can fail through call(), which
// records its name and hands back a planned failure. That check comes before any change, so a
// failed call leaves the members as they were. call() locks the mutex itself and the operation
// locks it again afterwards; the mutex is not recursive, so calling call() with the lock held
// would deadlock. A replace changes nothing until its Commit().
class FakeSets : public sets::AllowList {
 public:
  explicit FakeSets(bool ipv6 = false, std::optional<std::size_t> capacity = std::nullopt)
      : ipv6_(ipv6), capacity_(capacity) {}

  // Calls by name ("list", "has 10.0.0.1", "add ...", "remove ...",
  // "prepare", "commit", "drop", "apply"), in order.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The members each family got from the last commit.
  std::vector<sets::FamilyMembers> Committed() const {
    std::lock_guard lock(mutex_);
    return committed_;
  }
  // The next call whose name starts with prefix fails with this error.
  void FailNext(std::string prefix, std::string why) {
    std::lock_guard lock(mutex_);
    failures_[std::move(prefix)] = std::move(why);
  }
  std::set<std::string> Members(IpFamily family) const {
    std::lock_guard lock(mutex_);
    return members_[family == IpFamily::V6 ? 1 : 0];
  }

  bool Ipv6() const override { return ipv6_; }
  // Only reported, the same for both families: Add() and Commit() don't enforce it.
  std::optional<std::size_t> Capacity(IpFamily) const override { return capacity_; }

  Result<std::vector<sets::PackedAddresses>> List() override {
    // Despite its name, failed is true when the call may go on. The error is wrapped anew because
    // call() returns a Result of another type.
    if (auto failed = call("list"); !failed) return Failure(failed.error());
    std::lock_guard lock(mutex_);
    std::vector<sets::PackedAddresses> all;
    // Without IPv6 the second family is left out of the list altogether, not returned empty.
    for (std::size_t f = 0; f < (ipv6_ ? 2 : 1); ++f) {
      all.emplace_back(f == 0 ? IpFamily::V4 : IpFamily::V6);
      for (const auto& text : members_[f]) (void)all.back().PushText(text);
    }
    return all;
  }
  Result<bool> Has(const IpAddress& a) override {
    if (auto failed = call("has " + a.text); !failed) return Failure(failed.error());
    std::lock_guard lock(mutex_);
    return members_[index(a)].contains(a.text);
  }
  // Adding a member twice succeeds and changes nothing, as does removing an absent one.
  Result<> Add(const IpAddress& a) override {
    if (auto failed = call("add " + a.text); !failed) return failed;
    std::lock_guard lock(mutex_);
    members_[index(a)].insert(a.text);
    return {};
  }
  Result<> Remove(const IpAddress& a) override {
    if (auto failed = call("remove " + a.text); !failed) return failed;
    std::lock_guard lock(mutex_);
    members_[index(a)].erase(a.text);
    return {};
  }
  Result<std::unique_ptr<sets::Replace>> PrepareReplace() override {
    if (auto failed = call("prepare"); !failed) return Failure(failed.error());
    // The replace keeps a reference to this object and uses it in its destructor, so it must be
    // gone before the fake is.
    return std::make_unique<Replace>(*this);
  }
  Result<> Apply(const sets::Change& change) override {
    if (auto failed = call("apply"); !failed) return failed;
    std::lock_guard lock(mutex_);
    // Removals go first, so an address in both lists ends up a member. One lock spans both loops,
    // so a reader never sees half a change.
    for (const auto& a : change.remove) members_[index(a)].erase(a.text);
    for (const auto& a : change.add) members_[index(a)].insert(a.text);
    return {};
  }
  void WriteMetrics(metrics::Writer&) const override {}

 private:
  class Replace : public sets::Replace {
   public:
    explicit Replace(FakeSets& sets) : sets_(sets) {}
    // Records "drop" unless a commit succeeded. A commit that fails thus leaves "commit" and then
    // "drop" in the calls.
    ~Replace() override {
      if (!committed_) (void)sets_.call("drop");
    }
    Result<> Commit(sets::NewMembers members) override {
      if (auto failed = sets_.call("commit"); !failed) return failed;
      committed_ = true;
      std::lock_guard lock(sets_.mutex_);
      sets_.committed_.assign(members.begin(), members.end());
      // Both families are replaced, by position: entry 0 goes to IPv4 and entry 1 to IPv6. With a
      // single entry the IPv6 members end up empty.
      for (std::size_t f = 0; f < 2; ++f) {
        sets_.members_[f].clear();
        if (f < members.size())
          for (auto& text : members[f].addresses.Texts()) sets_.members_[f].insert(std::move(text));
      }
      return {};
    }

   private:
    FakeSets& sets_;
    bool committed_ = false;
  };

  static std::size_t index(const IpAddress& a) { return a.family == IpFamily::V6 ? 1 : 0; }

  Result<> call(const std::string& name) {
    std::lock_guard lock(mutex_);
    calls_.push_back(name);
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
      if (!name.starts_with(it->first)) continue;
      // Copied before the erase, which destroys the stored text.
      std::string why = it->second;
      failures_.erase(it);
      return Failure(why);
    }
    return {};
  }

  const bool ipv6_;
  const std::optional<std::size_t> capacity_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> failures_;
  // Index 0 holds IPv4 and index 1 IPv6, as index() maps them.
  std::set<std::string> members_[2];
  std::vector<sets::FamilyMembers> committed_;
};
