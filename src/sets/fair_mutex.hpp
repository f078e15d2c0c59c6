// A lock that serves its waiters in the order they arrived, so that a reader
// queued behind one writer never also waits for writers that came later.
// Usable with std::lock_guard; not re-entrant.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

class FairMutex {
 public:
  FairMutex() = default;
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  void lock() {
    std::unique_lock guard(m_);
    if (!held_) {
      held_ = true;
      return;
    }
    Waiter me;
    (tail_ != nullptr ? tail_->next : head_) = &me;
    tail_ = &me;
    ++waiting_;
    me.turn.wait(guard, [&me] { return me.granted; });
  }

  // Hands the lock straight to the longest waiter, if any, so that no later
  // arrival can take it in between.
  void unlock() {
    std::lock_guard guard(m_);
    Waiter* next = head_;
    if (next == nullptr) {
      held_ = false;
      return;
    }
    head_ = next->next;
    if (head_ == nullptr) tail_ = nullptr;
    --waiting_;
    next->granted = true;
    next->turn.notify_one();
  }

  // How many wait now; for tests that line waiters up.
  std::size_t Waiting() const {
    std::lock_guard guard(m_);
    return waiting_;
  }

 private:
  struct Waiter {
    std::condition_variable turn;
    bool granted = false;
    Waiter* next = nullptr;
  };

  mutable std::mutex m_;
  bool held_ = false;
  Waiter* head_ = nullptr;  // longest waiting first
  Waiter* tail_ = nullptr;
  std::size_t waiting_ = 0;
};
