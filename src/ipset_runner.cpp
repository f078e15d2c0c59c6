#include "ipset_runner.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "text/ascii.hpp"

extern char** environ;

namespace {

class Fd {
 public:
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }

  int Get() const { return fd_; }
  bool Open() const { return fd_ >= 0; }
  void Close() { Reset(-1); }
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

[[nodiscard]] Result<> makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Failure(Error::FromErrno("pipe2", errno));
  readEnd.Reset(fds[0]);
  writeEnd.Reset(fds[1]);
  return {};
}

// A started child, leader of its own process group, that is always reaped:
// if the run is abandoned before its end was collected, the whole group is
// killed so that reaping cannot hang.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    KillGroup();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // Valid until the leader is reaped: the group keeps its id while the
  // leader, even dead, is not.
  void KillGroup() const { ::kill(-pid_, SIGKILL); }

  [[nodiscard]] Result<int> Wait() {
    int status = 0;
    for (;;) {
      if (::waitpid(pid_, &status, 0) >= 0) break;
      if (errno != EINTR) {
        int err = errno;
        pid_ = -1;  // not ours to reap any more
        return Failure(Error::FromErrno("waitpid", err));
      }
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

class SpawnActions {
 public:
  SpawnActions() : status_(::posix_spawn_file_actions_init(&fa_)) {}
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() {
    if (status_ == 0) ::posix_spawn_file_actions_destroy(&fa_);
  }
  int Status() const { return status_; }  // 0, or why it could not be made
  posix_spawn_file_actions_t* Get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  int status_;
};

class SpawnAttr {
 public:
  SpawnAttr() : status_(::posix_spawnattr_init(&attr_)) {}
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  ~SpawnAttr() {
    if (status_ == 0) ::posix_spawnattr_destroy(&attr_);
  }
  int Status() const { return status_; }
  posix_spawnattr_t* Get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  int status_;
};

constexpr std::string_view toolName = "ipset";

// The tool's absolute path from this moment's PATH: the first entry holding an
// executable regular file named "ipset" wins; if that entry is relative, the
// run is refused rather than start whatever the working directory holds.
[[nodiscard]] Result<std::string> findTool() {
  const char* path = std::getenv("PATH");
  if (path != nullptr && path[0] != '\0') {
    std::string_view rest(path);
    for (;;) {
      std::size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      std::string dir = entry.empty() ? std::string(".") : std::string(entry);
      std::string candidate = dir + "/" + std::string(toolName);
      struct stat st {};
      if (::access(candidate.c_str(), X_OK) == 0 && ::stat(candidate.c_str(), &st) == 0 &&
          S_ISREG(st.st_mode)) {
        if (dir[0] != '/')
          return Failure("exec: \"ipset\": cannot run executable found relative to current directory");
        return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return Failure("exec: \"ipset\": executable file not found in $PATH");
}

// The pipes of one run as the agent sees them.
struct Streams {
  Fd in, out, err;
  std::string_view input;
};

enum class Collected { AtEnd, TimedOut };

// Feeds the input and reads both pipes until both are at their end, whichever
// the child serves first, so that a child writing a lot to both (or reading
// slowly) never blocks for good; gives up at the deadline.
[[nodiscard]] Result<Collected> collect(Streams& s, std::chrono::steady_clock::time_point deadline,
                                        const std::function<void(std::string_view)>& toStdout,
                                        std::string& errText) {
  std::array<char, 65536> buf;
  while (s.out.Open() || s.err.Open()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Collected::TimedOut;
    std::array<pollfd, 3> fds{{{s.out.Get(), POLLIN, 0}, {s.err.Get(), POLLIN, 0}, {s.in.Get(), POLLOUT, 0}}};
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), INT32_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Failure(Error::FromErrno("poll", errno));
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
      if (got > 0) {
        std::string_view piece(buf.data(), static_cast<std::size_t>(got));
        if (i == 0) {
          toStdout(piece);
        } else {
          errText.append(piece);
        }
      } else if (got == 0) {
        (i == 0 ? s.out : s.err).Close();
      } else if (errno != EINTR && errno != EAGAIN) {
        return Failure(Error::FromErrno("read", errno));
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      ssize_t put = ::write(s.in.Get(), s.input.data(), s.input.size());
      if (put > 0) s.input.remove_prefix(static_cast<std::size_t>(put));
      // A tool that stops reading early gets the rest of its input cut off
      // (EPIPE); its exit status tells the outcome.
      if (s.input.empty() || (put < 0 && errno != EINTR && errno != EAGAIN)) s.in.Close();
    }
  }
  return Collected::AtEnd;
}

std::string signalText(int sig, bool coreDumped) {
  const char* description = ::sigdescr_np(sig);
  const std::string text =
      ascii::ToLower(description != nullptr ? description : "signal " + std::to_string(sig));
  return "signal: " + text + (coreDumped ? " (core dumped)" : "");
}

// How the child is started: the null device or our pipe as input, our pipes
// as outputs, no other descriptor of the agent, default signal handling,
// none blocked, a process group of its own. Only an ignored disposition
// survives exec, so only the signals a process commonly ignores are reset.
int prepareSpawn(SpawnActions& actions, SpawnAttr& attr, int inFd, int outFd, int errFd) {
  sigset_t reset, none;
  sigemptyset(&reset);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP,
                  SIGTTIN, SIGTTOU, SIGXFSZ})
    sigaddset(&reset, sig);
  sigemptyset(&none);
  posix_spawn_file_actions_t* fa = actions.Get();
  int rc = actions.Status();
  if (rc == 0) rc = attr.Status();
  if (rc == 0) {
    rc = inFd >= 0 ? ::posix_spawn_file_actions_adddup2(fa, inFd, 0)
                   : ::posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(fa, outFd, 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(fa, errFd, 2);
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(fa, 3);
  if (rc == 0)
    rc = ::posix_spawnattr_setflags(attr.Get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                    POSIX_SPAWN_SETPGROUP);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.Get(), &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.Get(), &reset);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(attr.Get(), 0);
  return rc;
}

}  // namespace

Result<> IpsetRun::Err() const {
  return std::visit(
      [](const auto& o) -> Result<> {
        if constexpr (std::is_same_v<std::decay_t<decltype(o)>, RunSucceeded>) {
          return {};
        } else {
          return Failure(o.Why);
        }
      },
      Outcome);
}

namespace {

// The sub-commands the agent runs; any other is counted as "other".
constexpr std::array<std::string_view, 9> kSubcommands = {"create",  "list", "test",    "add",  "del",
                                                          "restore", "swap", "destroy", "other"};
enum ToolOutcome { Ok, ExitStatus, Signal, NotFound, TimeLimit, NotStarted, kToolOutcomes };
constexpr std::array<std::string_view, kToolOutcomes> kToolOutcomeNames = {
    "ok", "exit_status", "signal", "not_found", "time_limit", "not_started"};

struct SubcommandStats {
  std::array<metrics::Counter, kToolOutcomes> runs;
  metrics::Histogram duration;
};
std::array<SubcommandStats, kSubcommands.size()> toolStats;

SubcommandStats& statsFor(const std::vector<std::string>& args) {
  const std::string_view name = args.empty() ? "" : std::string_view(args.front());
  std::size_t i = 0;
  while (i + 1 < kSubcommands.size() && kSubcommands[i] != name) ++i;
  return toolStats[i];
}

}  // namespace

void WriteIpsetMetrics(metrics::Writer& w) {
  w.Family("agent_ipset_runs_total", "counter", "Runs of the ipset tool, by sub-command and outcome.");
  for (std::size_t i = 0; i < kSubcommands.size(); ++i) {
    for (std::size_t o = 0; o < kToolOutcomes; ++o)
      w.Sample("agent_ipset_runs_total", {{"command", kSubcommands[i]}, {"outcome", kToolOutcomeNames[o]}},
               toolStats[i].runs[o].Value());
  }
  w.Family("agent_ipset_run_duration_seconds", "histogram",
           "Time from a run's start to its end, output collected, by sub-command.");
  for (std::size_t i = 0; i < kSubcommands.size(); ++i) {
    if (toolStats[i].duration.Count() != 0)
      w.Histogram("agent_ipset_run_duration_seconds", {{"command", kSubcommands[i]}}, toolStats[i].duration);
  }
}

IpsetRun runIpsetCommand(const std::vector<std::string>& args, const RunOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + options.Limit;
  IpsetRun run;
  auto end = [&run, &args, started](RunOutcome outcome, ToolOutcome counted) {
    SubcommandStats& stats = statsFor(args);
    stats.runs[counted].Inc();
    stats.duration.Observe(std::chrono::steady_clock::now() - started);
    if (!std::holds_alternative<RunSucceeded>(outcome)) run.Stdout.clear();
    run.Outcome = std::move(outcome);
    return std::move(run);
  };
  auto neverRan = [&end](Error why, ToolOutcome counted = NotStarted) {
    return end(NeverRan{std::move(why)}, counted);
  };

  Result<std::string> tool = findTool();
  if (!tool) return neverRan(tool.error(), NotFound);

  Streams s;
  s.input = options.Input.value_or("");
  Fd inRead, outWrite, errWrite;
  if (options.Input) {
    if (auto r = makePipe(inRead, s.in); !r) return neverRan(r.error());
    // Non-blocking, so a slow reader never stalls the collection of output.
    ::fcntl(s.in.Get(), F_SETFL, O_NONBLOCK);
  }
  if (auto r = makePipe(s.out, outWrite); !r) return neverRan(r.error());
  if (auto r = makePipe(s.err, errWrite); !r) return neverRan(r.error());

  SpawnActions actions;
  SpawnAttr attr;
  int rc = prepareSpawn(actions, attr, options.Input ? inRead.Get() : -1, outWrite.Get(), errWrite.Get());
  if (rc != 0) return neverRan(Error::FromErrno("posix_spawn", rc));

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  std::string argv0(toolName);
  argv.push_back(argv0.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, tool->c_str(), actions.Get(), attr.Get(), argv.data(), environ);
  if (rc != 0)
    return neverRan(Error::FromErrno("posix_spawn " + *tool, rc), rc == ENOENT ? NotFound : NotStarted);
  Child child(pid);
  inRead.Close();
  outWrite.Close();
  errWrite.Close();

  std::function<void(std::string_view)> intoStdout = [&run](std::string_view piece) { run.Stdout.append(piece); };
  const auto& toStdout = options.StdoutSink ? options.StdoutSink : intoStdout;
  Result<Collected> collected = collect(s, deadline, toStdout, run.Stderr);
  if (!collected) return neverRan(collected.error());
  if (*collected == Collected::TimedOut) {
    // Cut off: the group dies with everything the tool started, and the run
    // reads like any other ended by that signal.
    child.KillGroup();
    (void)child.Wait();
    return neverRan(Error(signalText(SIGKILL, false)), TimeLimit);
  }
  Result<int> status = child.Wait();
  if (!status) return neverRan(status.error());

  if (WIFEXITED(*status)) {
    if (WEXITSTATUS(*status) == 0) return end(RunSucceeded{}, Ok);
    return end(RanAndFailed{Error("exit status " + std::to_string(WEXITSTATUS(*status)))}, ExitStatus);
  }
  if (WIFSIGNALED(*status))
    return end(RanAndFailed{Error(signalText(WTERMSIG(*status), WCOREDUMP(*status)))}, Signal);
  return end(RanAndFailed{Error("wait status " + std::to_string(*status))}, ExitStatus);
}
