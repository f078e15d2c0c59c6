// The production set's snapshot on disk: <state directory>/<set>.save, in the
// format "ipset save" writes, kept current by a writer thread and restored at
// start-up when the kernel set is gone (after a reboot).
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

#include "ipset/ipset.hpp"
#include "metrics/metrics.hpp"
#include "util.hpp"

namespace snapshot {

// Where the snapshot of the set named name lives in directory: the ipset
// tool's format (".save"), or nft's (".nft").
std::filesystem::path PathFor(const std::filesystem::path& directory, const std::string& name,
                              std::string_view extension = ".save");

// At start-up, before the production set is made: when the file exists and
// no kernel set is named name, makes the set from the file's members (one
// restore run, as NewIpSet would create it). A file that can't be read or
// restored is renamed to "<file>.bad" for the operator and reported with a
// "WARN:" line; the agent then starts with the designed empty set.
void RestoreAtStart(const std::filesystem::path& file, const std::string& name, const SetOptions& options,
                    const ToolLimits& limits);

// The same, for any kind of set: exists says whether the set is there (its
// failure leaves the file alone), restore makes it from the file's text.
void RestoreAtStartWith(const std::filesystem::path& file, const std::string& name,
                        const std::function<Result<bool>()>& exists,
                        const std::function<Result<>(std::string_view text)>& restore);

// The whole file.
[[nodiscard]] Result<std::string> ReadFile(const std::filesystem::path& file);

// The members of a snapshot's text: it must be one "create <name> hash:ip"
// line and "add <name> <address>" lines, nothing else.
[[nodiscard]] Result<std::vector<std::string_view>> Members(std::string_view text, const std::string& name);
// The members point into the text: it must outlive them.
Result<std::vector<std::string_view>> Members(std::string&& text, const std::string& name) = delete;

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
  static Source SourceOf(IpSet& set);

  struct Timing {
    std::chrono::milliseconds delay{500};
    std::chrono::milliseconds retry{1'000};
    std::chrono::milliseconds lastRetry{60'000};
  };

  // Starts stale: the first write comes delay after the start.
  Writer(Source source, std::filesystem::path file, Timing timing);
  Writer(Source source, std::filesystem::path file) : Writer(std::move(source), std::move(file), Timing{}) {}
  Writer(IpSet& set, std::filesystem::path file, Timing timing)
      : Writer(SourceOf(set), std::move(file), timing) {}
  Writer(IpSet& set, std::filesystem::path file) : Writer(SourceOf(set), std::move(file), Timing{}) {}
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
