/*
 * Restores a set from its snapshot file at start-up and afterwards rewrites that file in the
 * background whenever the set changes. The restore and the file read run on the caller's thread,
 * while a Writer has a thread of its own that sleeps until it is marked stale. The stale and
 * stopping flags are the state shared between threads, guarded by one mutex that is released while
 * a snapshot is taken and written. A restore has to come before the Writer for the same file,
 * since a new Writer soon replaces the file with the set's current state.
 */
#include "snapshot/snapshot.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace snapshot {

// The extension is appended to the text, not swapped in, so a dot in the name survives: "a.b" with
// ".save" gives "a.b.save".
std::filesystem::path PathFor(const std::filesystem::path& directory, const std::string& name,
                              std::string_view extension) {
  return directory / (name + std::string(extension));
}

Result<std::string> ReadFile(const std::filesystem::path& file) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Open()) return Failure(Error::FromErrno("open " + file.string(), errno));
  return ReadAll(fd.Get(), "read " + file.string());
}

Result<> RestoreAtStart(const std::filesystem::path& file, const std::string& name,
                        const std::function<Result<bool>()>& exists,
                        const std::function<Result<>(std::string_view text)>& restore) {
  std::error_code missing;
  // A file that is simply absent sets no error and ends here. If the lookup itself fails, the
  // restore goes on, so that the fault is reported further down.
  if (!std::filesystem::exists(file, missing) && !missing) return {};
  const auto there = exists();
  if (!there) return Failure(fmt::format("set {} not restored from {}: {}", name, file.string(), there.error().Text()));
  if (*there) return {};
  const auto text = ReadFile(file);
  // A failed read and a failed restore become the same kind of error, so both set the file aside.
  const auto restored = text ? restore(*text) : Result<>(Failure(text.error()));
  if (restored) return {};
  const auto aside = std::filesystem::path(file.string() + ".bad");
  std::error_code renameError;
  std::filesystem::rename(file, aside, renameError);
  return Failure(fmt::format("set {} not restored from {} ({}); {}; starting with an empty set", name,
                             file.string(), restored.error().Text(),
                             renameError ? "could not keep it aside: " + renameError.message()
                                         : "the file is kept as " + aside.string()));
}

Writer::Writer(Source source, std::filesystem::path file, Timing timing)
    : source_(std::move(source)), file_(std::move(file)), timing_(timing), thread_([this] { loop(); }) {}

// Waits for a write in progress to finish. A change still waiting for its delay is not written.
Writer::~Writer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Writer::Changed() {
  {
    std::lock_guard lock(mutex_);
    stale_ = true;
  }
  wake_.notify_one();
}

void Writer::loop() {
  std::unique_lock lock(mutex_);
  for (auto pause = timing_.retry;;) {
    wake_.wait(lock, [this] { return stale_ || stopping_; });
    // Changes that come during the delay are taken by the same write.
    if (wake_.wait_for(lock, timing_.delay, [this] { return stopping_; })) return;
    // Cleared before the save, under the lock: a change arriving during the write marks it stale
    // again and gets a write of its own.
    stale_ = false;
    lock.unlock();
    auto written = writeOnce();
    lock.lock();
    if (written) {
      written_.Inc();
      pause = timing_.retry;
      continue;
    }
    failed_.Inc();
    // Makes the next wait pass at once, so a retry comes after pause plus delay: 1.5 s after the
    // first failure with the default timing.
    stale_ = true;
    WriteErr(fmt::format("WARN: snapshot {} not written: {}\n", file_.string(), written.error().Text()));
    // A lasting fault (a full or read-only disk) is reported at a falling rate.
    if (wake_.wait_for(lock, pause, [this] { return stopping_; })) return;
    // By default 1, 2, 4, 8, 16, 32, then 60 seconds, as 64 is capped.
    pause = std::min(pause * 2, timing_.lastRetry);
  }
}

// Whole or not at all: the new text goes to a temporary file in the same
// directory, which is synced before it is renamed over the snapshot, and the
// directory is synced after, so that a crash or power loss at any moment
// leaves the old file or the new one.
Result<> Writer::writeOnce() {
  const auto directory = file_.parent_path();
  const auto temporary = directory / ("." + file_.filename().string() + ".tmp");
  // Collected first, so that the set's lock is held for the tool run only,
  // never while the disk is written.
  const auto saved = source_.save();
  if (!saved) return Failure(source_.what + ": " + saved.error().Text());
  const std::string& text = *saved;
  // Checked before any file is opened, so a refused text leaves the old snapshot untouched.
  if (auto checked = source_.check(text); !checked)
    return Failure(source_.what + " wrote no snapshot of the set: " + checked.error().Text());

  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Open()) return Failure(Error::FromErrno("open " + temporary.string(), errno));
  struct Unlink {
    const std::filesystem::path& path;
    bool keep = false;
    ~Unlink() {
      if (!keep) ::unlink(path.c_str());
    }
  } unlinkOnFailure{temporary};

  // A write may take only part of the text: if 4 of 10 bytes go out, the next round sends the
  // other 6. An interrupted call is repeated.
  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t n = ::write(fd.Get(), rest.data(), rest.size());
    if (n < 0 && errno != EINTR) return Failure(Error::FromErrno("write " + temporary.string(), errno));
    if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.Get()) != 0) return Failure(Error::FromErrno("fsync " + temporary.string(), errno));
  // Closed by hand because a close can still report an error; Release keeps the destructor from
  // closing the descriptor again.
  if (::close(fd.Release()) != 0) return Failure(Error::FromErrno("close " + temporary.string(), errno));
  if (::rename(temporary.c_str(), file_.c_str()) != 0)
    return Failure(Error::FromErrno("rename to " + file_.string(), errno));
  unlinkOnFailure.keep = true;
  const UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new file is already in place here, yet a failure counts as a failed write and the whole
  // snapshot is written again.
  if (!dir.Open() || ::fsync(dir.Get()) != 0)
    return Failure(Error::FromErrno("fsync " + directory.string(), errno));
  return {};
}

void Writer::WriteMetrics(metrics::Writer& w, std::span<const Writer* const> writers) {
  std::uint64_t written = 0, failed = 0;
  for (const Writer* writer : writers) {
    written += writer->Written();
    failed += writer->Failed();
  }
  w.Family("agent_snapshot_writes_total", "counter", "Snapshots of the set written to disk, by outcome.");
  w.Sample("agent_snapshot_writes_total", {{"outcome", "ok"}}, written);
  w.Sample("agent_snapshot_writes_total", {{"outcome", "failed"}}, failed);
}

}  // namespace snapshot
