#include "sets/ipset/runner.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "text/ascii.hpp"

namespace {

using Fd = UniqueFd;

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

  // The leader's wait status once it has ended, or nothing when it still
  // runs at the deadline. Its pipes closing says nothing about its end: a
  // tool may hand its outputs to /dev/null and go on.
  [[nodiscard]] Result<std::optional<int>> WaitUntil(std::chrono::steady_clock::time_point deadline) {
    // Readable once the process has ended. Not reaped yet, its id cannot
    // have been reused. Without one (an older kernel), naps in between.
    Fd pidfd;
    for (std::chrono::milliseconds nap{1};; nap = std::min(2 * nap, std::chrono::milliseconds(50))) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        pid_ = -1;
        return status;
      }
      if (got < 0 && errno != EINTR) {
        const int err = errno;
        pid_ = -1;  // not ours to reap any more
        return Failure(Error::FromErrno("waitpid", err));
      }
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      if (!pidfd.Open()) pidfd.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
      if (pidfd.Open()) {
        pollfd p{pidfd.Get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT32_MAX))) < 0 &&
            errno != EINTR)
          return Failure(Error::FromErrno("poll", errno));
      } else {
        const timespec ts{0, std::min(nap, left).count() * 1'000'000L};
        ::nanosleep(&ts, nullptr);
      }
    }
  }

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

// The whole environment of a run. The agent's own holds the API key, the TLS
// files, WEB_HOST, proxy settings and whatever else its caller set, none of
// which the tool needs; a run gets only
//  - PATH, the one the tool was just found on: ipset itself starts nothing,
//    but a wrapper in its place (a distribution's alternatives script, say)
//    may look up what it runs there;
//  - LC_ALL=C: the agent parses what the tool writes (the -terse header, the
//    names, the XML listing, the save format), so that stays in the C
//    locale's words and numbers whatever locale the host gives the agent.
// Built per run (two strings beside the clone and the exec), so that it
// follows PATH as findTool reads it.
class ChildEnvironment {
 public:
  ChildEnvironment() {
    std::size_t n = 0;
    if (const char* path = std::getenv("PATH"); path != nullptr) {
      path_ = std::string("PATH=") + path;
      envp_[n++] = path_.data();
    }
    envp_[n] = const_cast<char*>(kLocale);
  }
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;

  char* const* Envp() { return envp_.data(); }

 private:
  static constexpr const char* kLocale = "LC_ALL=C";
  std::string path_;
  std::array<char*, 3> envp_{};  // ends with a null pointer
};

// The pipes of one run as the agent sees them.
struct Streams {
  Fd in, out, err;
  std::string_view input;
  // The source of further input once input is written, and its last piece.
  const std::function<void(std::string&)>* more = nullptr;
  std::string piece;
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
      if (s.input.empty() && s.more != nullptr) {
        s.piece.clear();
        (*s.more)(s.piece);
        s.input = s.piece;
        if (s.piece.empty()) s.more = nullptr;  // the end
      }
      ssize_t put = ::write(s.in.Get(), s.input.data(), s.input.size());
      if (put > 0) s.input.remove_prefix(static_cast<std::size_t>(put));
      // A tool that stops reading early gets the rest of its input cut off
      // (EPIPE); its exit status tells the outcome.
      if ((s.input.empty() && s.more == nullptr) || (put < 0 && errno != EINTR && errno != EAGAIN)) s.in.Close();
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
// none blocked, a process group of its own.
//
// The child is cloned with CLONE_VM | CLONE_VFORK: it borrows the agent's
// memory until its exec, and the agent's thread waits for that. It runs on a
// stack of its own that each thread maps once and keeps: posix_spawn maps and
// unmaps one per run, and every unmap interrupts each CPU that runs one of
// the agent's threads. Between the clone and the exec the child shares
// everything with the agent, so it only makes system calls, straight ones
// that no library (sanitizers included) intercepts, and writes nothing but
// its plan's failure field.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  std::array<int, 3> fds;            // what becomes descriptors 0, 1, 2; -1 for the null device
  const char* failedStep = nullptr;  // set by the child when it gives up
  int failure = 0;
};

// The kernel's own sigaction, as rt_sigaction takes it.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  std::uint64_t mask;
};

// A signal's handler is the agent's code, on the memory the child still
// shares: until the exec every caught signal goes back to its default. Of
// the ignored ones (only an ignored disposition survives exec), those a
// process commonly ignores go back too.
constexpr std::uint64_t sigBit(int sig) { return std::uint64_t{1} << (sig - 1); }
constexpr std::uint64_t kResetIgnored = sigBit(SIGPIPE) | sigBit(SIGHUP) | sigBit(SIGINT) | sigBit(SIGQUIT) |
                                        sigBit(SIGTERM) | sigBit(SIGCHLD) | sigBit(SIGALRM) |
                                        sigBit(SIGUSR1) | sigBit(SIGUSR2) | sigBit(SIGTSTP) |
                                        sigBit(SIGTTIN) | sigBit(SIGTTOU) | sigBit(SIGXFSZ);
constexpr int kKernelSignals = 64;

[[noreturn]] __attribute__((no_sanitize("address", "undefined", "thread"))) void childGiveUp(ChildPlan& p,
                                                                                             const char* step,
                                                                                             long rc) {
  p.failedStep = step;
  p.failure = static_cast<int>(-rc);
  for (;;) ::syscall(SYS_exit, 127);
}

// Raw system calls return -errno instead of setting errno, which lives in the
// agent's thread.
__attribute__((no_sanitize("address", "undefined", "thread"))) long sys(long rc) {
  return rc == -1 ? -static_cast<long>(errno) : rc;
}

__attribute__((no_sanitize("address", "undefined", "thread"))) int childMain(void* arg) {
  ChildPlan& p = *static_cast<ChildPlan*>(arg);
  // Every signal is still blocked (the agent blocked them for the clone).
  long rc = sys(::syscall(SYS_setpgid, 0, 0));
  if (rc < 0) childGiveUp(p, "setpgid", rc);
  const KernelSigaction dfl{};
  for (int sig = 1; sig <= kKernelSignals; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction now{};
    if ((kResetIgnored & sigBit(sig)) == 0) {
      if (::syscall(SYS_rt_sigaction, sig, nullptr, &now, sizeof now.mask) != 0) continue;
      if (now.handler == reinterpret_cast<void*>(SIG_DFL) || now.handler == reinterpret_cast<void*>(SIG_IGN))
        continue;
    }
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  }
  // The sources move above 2 first, so that placing one never overwrites
  // another (the agent may run with a standard stream closed, and a pipe
  // then takes its number).
  std::array<long, 3> from{};
  for (std::size_t i = 0; i < 3; ++i) {
    from[i] =
        p.fds[i] >= 0 ? p.fds[i] : sys(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC));
    if (from[i] < 0) childGiveUp(p, "open /dev/null", from[i]);
    if (from[i] < 3) {
      from[i] = sys(::syscall(SYS_fcntl, from[i], F_DUPFD_CLOEXEC, 3));
      if (from[i] < 0) childGiveUp(p, "fcntl", from[i]);
    }
  }
  for (std::size_t i = 0; i < 3; ++i) {
    rc = sys(::syscall(SYS_dup3, from[i], i, 0));
    if (rc < 0) childGiveUp(p, "dup3", rc);
  }
  rc = sys(::syscall(SYS_close_range, 3, ~0U, 0));
  if (rc < 0) childGiveUp(p, "close_range", rc);
  const std::uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  rc = sys(::syscall(SYS_execve, p.path, p.argv, p.envp));
  childGiveUp(p, nullptr, rc);
}

// The stack the child runs on until its exec: mapped on a thread's first run,
// kept for the thread's life. A thread's runs never overlap, and a run's
// child is done with it when the clone returns.
class ChildStack {
 public:
  static constexpr std::size_t kSize = 64 * 1024;
  ChildStack() = default;
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  ~ChildStack() {
    if (base_ != nullptr) ::munmap(base_, kSize);
  }
  // The top of the stack (it grows down), or nullptr with errno set.
  void* Top() {
    if (base_ == nullptr) {
      void* base =
          ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (base == MAP_FAILED) return nullptr;
      base_ = base;
    }
    return static_cast<char*>(base_) + kSize;
  }

 private:
  void* base_ = nullptr;
};

thread_local ChildStack childStack;

// glibc's own name for clone. ThreadSanitizer intercepts `clone` and takes
// every call for a fork: with CLONE_VM the child's bookkeeping would land in
// the agent's own memory and break the agent's sanitizer state.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

// Starts the child; its pid, or why it did not start ("exec PATH: reason"
// when the tool itself could not be executed).
Result<pid_t> spawnChild(ChildPlan& plan) {
  void* top = childStack.Top();
  if (top == nullptr) return Failure(Error::FromErrno("mmap", errno));
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = __clone(childMain, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Failure(Error::FromErrno("clone", err));
  if (plan.failure == 0) return pid;
  // It gave up before or at the exec and has exited: reaped here.
  Child gaveUp(pid);
  std::string what = plan.failedStep != nullptr ? plan.failedStep : "exec " + std::string(plan.path);
  return Failure(Error::FromErrno(what, plan.failure));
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
constexpr std::array<std::string_view, 11> kSubcommands = {
    "create", "list", "test", "add", "del", "restore", "swap", "destroy", "save", "rename", "other"};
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
  const bool withInput = options.Input || options.InputPieces;
  if (!options.Input && options.InputPieces) s.more = &options.InputPieces;
  Fd inRead, outWrite, errWrite;
  if (withInput) {
    if (auto r = makePipe(inRead, s.in); !r) return neverRan(r.error());
    // Non-blocking, so a slow reader never stalls the collection of output.
    ::fcntl(s.in.Get(), F_SETFL, O_NONBLOCK);
  }
  if (auto r = makePipe(s.out, outWrite); !r) return neverRan(r.error());
  if (auto r = makePipe(s.err, errWrite); !r) return neverRan(r.error());

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  std::string argv0(toolName);
  argv.push_back(argv0.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  ChildEnvironment env;
  ChildPlan plan{tool->c_str(),
                 argv.data(),
                 env.Envp(),
                 {withInput ? inRead.Get() : -1, outWrite.Get(), errWrite.Get()}};
  Result<pid_t> pid = spawnChild(plan);
  if (!pid)
    return neverRan(pid.error(),
                    pid.error().Errno() == ENOENT && plan.failedStep == nullptr ? NotFound : NotStarted);
  Child child(*pid);
  inRead.Close();
  outWrite.Close();
  errWrite.Close();

  std::function<void(std::string_view)> intoStdout = [&run](std::string_view piece) {
    run.Stdout.append(piece);
  };
  const auto& toStdout = options.StdoutSink ? options.StdoutSink : intoStdout;
  Result<Collected> collected = collect(s, deadline, toStdout, run.Stderr);
  if (!collected) return neverRan(collected.error());
  std::optional<int> status;
  if (*collected == Collected::AtEnd) {
    Result<std::optional<int>> ended = child.WaitUntil(deadline);
    if (!ended) return neverRan(ended.error());
    status = *ended;
  }
  if (!status) {
    // Cut off, with its outputs open or not: the group dies with everything
    // the tool started, and the run reads like any other ended by that signal.
    child.KillGroup();
    (void)child.Wait();
    return neverRan(Error(signalText(SIGKILL, false)), TimeLimit);
  }

  if (WIFEXITED(*status)) {
    if (WEXITSTATUS(*status) == 0) return end(RunSucceeded{}, Ok);
    return end(RanAndFailed{Error("exit status " + std::to_string(WEXITSTATUS(*status)))}, ExitStatus);
  }
  if (WIFSIGNALED(*status))
    return end(RanAndFailed{Error(signalText(WTERMSIG(*status), WCOREDUMP(*status)))}, Signal);
  return end(RanAndFailed{Error("wait status " + std::to_string(*status))}, ExitStatus);
}
