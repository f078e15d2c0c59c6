#include "snapshot/snapshot.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace snapshot {

std::filesystem::path PathFor(const std::filesystem::path& directory, const std::string& name,
                              std::string_view extension) {
  return directory / (name + std::string(extension));
}

Result<std::vector<std::string_view>> Members(std::string_view text, const std::string& name) {
  std::vector<std::string_view> members;
  const std::string create = "create " + name + " hash:ip";
  const std::string add = "add " + name + " ";
  std::size_t number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (number == 1) {
      if (line != create && !line.starts_with(create + " "))
        return Failure(fmt::format("line 1 is not \"{} ...\"", create));
      continue;
    }
    if (!line.starts_with(add) || line.size() == add.size() ||
        line.find_first_of(" \t\r\v\f", add.size()) != std::string_view::npos)
      return Failure(fmt::format("line {} is not \"{}<address>\"", number, add));
    members.push_back(line.substr(add.size()));
  }
  if (number == 0) return Failure("the file is empty");
  return members;
}

Result<std::string> ReadFile(const std::filesystem::path& file) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Open()) return Failure(Error::FromErrno("open " + file.string(), errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n == 0) return text;
    if (n < 0 && errno != EINTR) return Failure(Error::FromErrno("read " + file.string(), errno));
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
  }
}

namespace {
[[nodiscard]] Result<> restore(std::string_view text, const std::string& name, const SetOptions& options,
                               const ToolLimits& limits) {
  const auto members = Members(text, name);
  if (!members) return Failure(members.error());
  // The kernel's own bound is not exact: it is held here, as for a replace.
  const std::size_t capacity = options.Capacity();
  if (members->size() > capacity)
    return Failure(
        fmt::format("it holds {} members, more than the set's capacity of {}", members->size(), capacity));
  return RestoreIpSet(name, options, *members, limits);
}
}  // namespace

void RestoreAtStart(const std::filesystem::path& file, const std::string& name, const SetOptions& options,
                    const ToolLimits& limits) {
  RestoreAtStartWith(
      file, name, [&] { return IpSetExists(name, limits); },
      [&](std::string_view text) { return restore(text, name, options, limits); });
}

void RestoreAtStartWith(const std::filesystem::path& file, const std::string& name,
                        const std::function<Result<bool>()>& exists,
                        const std::function<Result<>(std::string_view text)>& restoreText) {
  std::error_code missing;
  if (!std::filesystem::exists(file, missing) && !missing) return;
  // The kernel is the truth: an existing set is adopted, whatever the file says.
  const auto there = exists();
  if (!there) {
    // The tool itself fails (missing, or refused): the file is not to blame
    // and stays where it is for the next start.
    WriteErr(
        fmt::format("WARN: set {} not restored from {}: {}\n", name, file.string(), there.error().Text()));
    return;
  }
  if (*there) return;
  const auto text = ReadFile(file);
  const auto restored = text ? restoreText(*text) : Result<>(Failure(text.error()));
  if (restored) return;
  // Kept aside, so that the fresh snapshot of the empty set does not replace
  // what the operator may still want.
  const auto aside = std::filesystem::path(file.string() + ".bad");
  std::error_code renameError;
  std::filesystem::rename(file, aside, renameError);
  WriteErr(fmt::format("WARN: set {} not restored from {} ({}); {}; starting with an empty set\n", name,
                       file.string(), restored.error().Text(),
                       renameError ? "could not keep it aside: " + renameError.message()
                                   : "the file is kept as " + aside.string()));
}

Writer::Source Writer::SourceOf(IpSet& set) {
  return {"ipset save", [&set] { return set.Save(); },
          [&set](std::string_view text) -> Result<> {
            if (auto members = Members(text, set.Name()); !members) return Failure(members.error());
            return {};
          }};
}

Writer::Writer(Source source, std::filesystem::path file, Timing timing)
    : source_(std::move(source)), file_(std::move(file)), timing_(timing), thread_([this] { loop(); }) {}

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
    stale_ = true;
    WriteErr(fmt::format("WARN: snapshot {} not written: {}\n", file_.string(), written.error().Text()));
    // A lasting fault (a full or read-only disk) is reported at a falling rate.
    if (wake_.wait_for(lock, pause, [this] { return stopping_; })) return;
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

  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t n = ::write(fd.Get(), rest.data(), rest.size());
    if (n < 0 && errno != EINTR) return Failure(Error::FromErrno("write " + temporary.string(), errno));
    if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.Get()) != 0) return Failure(Error::FromErrno("fsync " + temporary.string(), errno));
  if (::close(fd.Release()) != 0) return Failure(Error::FromErrno("close " + temporary.string(), errno));
  if (::rename(temporary.c_str(), file_.c_str()) != 0)
    return Failure(Error::FromErrno("rename to " + file_.string(), errno));
  unlinkOnFailure.keep = true;
  const UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
