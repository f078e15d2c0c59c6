// A set's snapshot on disk, whatever its format (the backend gives it): kept
// current by a writer thread, written whole or not at all, and restored at
// start-up when the set is gone (after a reboot) or set aside when it can't be.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "metrics/metrics.hpp"
#include "util.hpp"

namespace snapshot {

// Where the snapshot of the set named name lives in directory; extension
// tells the formats apart (".save", ".nft").
std::filesystem::path PathFor(const std::filesystem::path& directory, const std::string& name,
                              std::string_view extension);

// At start-up, before the set is made: when the file exists and exists()
// says the set does not, restore() makes the set from the file's text. The
// kernel is the truth: an existing set is kept, whatever the file says. The
// error, when the set was not restored, is the warning's text (without
// "WARN: "): a failing exists() leaves the file where it is for the next
// start; a file that can't be read or restored is renamed to "<file>.bad"
// for the operator, so that the next snapshot (of an empty set) can't
// replace what the operator may still want.
[[nodiscard]] Result<> RestoreAtStart(const std::filesystem::path& file, const std::string& name,
                                      const std::function<Result<bool>()>& exists,
                                      const std::function<Result<>(std::string_view text)>& restore);

// The whole file.
[[nodiscard]] Result<std::string> ReadFile(const std::filesystem::path& file);

// Keeps file current with set. Changed() only marks the snapshot stale; the
// writer thread waits delay after the first mark (gathering the marks that
// follow), then writes the kernel's state with one save run under the set's
// lock, to a temporary file that is synced and renamed over file. A failed
// write is a "WARN:" line and a metric, and is tried again after retry,
// the pause doubling after each further failure up to lastRetry.
class Writer {
 public:
  // What a snapshot is taken from: save gives the text (under the set's
  // lock), check refuses a text that is no snapshot of the set, what names
  // the step in messages ("ipset save").
  struct Source {
    std::string what;
    std::function<Result<std::string>()> save;
    std::function<Result<>(std::string_view text)> check;
  };

  struct Timing {
    std::chrono::milliseconds delay{500};
    std::chrono::milliseconds retry{1'000};
    std::chrono::milliseconds lastRetry{60'000};
  };

  // Starts stale: the first write comes delay after the start.
  Writer(Source source, std::filesystem::path file, Timing timing);
  Writer(Source source, std::filesystem::path file) : Writer(std::move(source), std::move(file), Timing{}) {}
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Never blocks on the disk or the tool: safe on a request's path, under
  // the set's lock.
  void Changed();

  // Snapshots written since the start, and writes that failed.
  std::uint64_t Written() const { return written_.Value(); }
  std::uint64_t Failed() const { return failed_.Value(); }
  // agent_snapshot_writes_total by outcome, summed over every writer (one
  // per set).
  static void WriteMetrics(metrics::Writer& w, std::span<const Writer* const> writers);

 private:
  void loop();
  [[nodiscard]] Result<> writeOnce();

  const Source source_;
  const std::filesystem::path file_;
  const Timing timing_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stale_ = true;
  bool stopping_ = false;
  metrics::Counter written_, failed_;
  std::thread thread_;  // last: starts once everything above is ready
};

}  // namespace snapshot
