// The reference for the tool-bound rows: runs `ipset` with posix_spawn as
// bare as a caller can (both outputs collected through pipes), no HTTP.
//
//   bare_spawn loop CONCURRENCY SECONDS [--serial] -- ARGS...
//       runs `ipset ARGS` over and over from CONCURRENCY threads for SECONDS;
//       --serial lets only one run be in progress at a time (as a lock would)
//   bare_spawn seq FILE
//       runs each line of FILE as `ipset` arguments, in order, once; a token
//       "<PATH" opens PATH as the run's standard input instead of /dev/null
//
// Prints one line "runs=N failures=F seconds=S cpu_seconds=C" on standard output,
// C being this process's own CPU time (user + system, its children excluded).
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int Get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }

 private:
  int fd_;
};

// The tool's absolute path, looked up once: the floor leaves out the per-run
// search that a careful caller does.
std::optional<std::string> findTool() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::istringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/ipset";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// One run: `tool args`, standard input from inputPath or /dev/null, both
// outputs read whole. True when it started and exited with status 0.
bool runOnce(const std::string& tool, const std::vector<std::string>& args, const std::string& inputPath) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return false;
  Fd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return false;
  Fd errRead(errPipe[0]), errWrite(errPipe[1]);

  posix_spawn_file_actions_t fa;
  if (::posix_spawn_file_actions_init(&fa) != 0) return false;
  const char* in = inputPath.empty() ? "/dev/null" : inputPath.c_str();
  ::posix_spawn_file_actions_addopen(&fa, 0, in, O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&fa, outWrite.Get(), 1);
  ::posix_spawn_file_actions_adddup2(&fa, errWrite.Get(), 2);

  std::vector<char*> argv;
  std::string argv0 = "ipset";
  argv.push_back(argv0.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  outWrite.Close();
  errWrite.Close();

  std::string out, err;
  std::array<char, 65536> buf;
  std::array<Fd*, 2> fds{&outRead, &errRead};
  std::array<std::string*, 2> sinks{&out, &err};
  while (outRead.Get() >= 0 || errRead.Get() >= 0) {
    std::array<pollfd, 2> p{{{outRead.Get(), POLLIN, 0}, {errRead.Get(), POLLIN, 0}}};
    if (::poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      ssize_t got = ::read(p[i].fd, buf.data(), buf.size());
      if (got > 0)
        sinks[i]->append(buf.data(), static_cast<std::size_t>(got));
      else if (got == 0 || errno != EINTR)
        fds[i]->Close();
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Totals {
  long runs = 0;
  long failures = 0;
  double seconds = 0;
};

void print(const Totals& t) {
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  const auto seconds = [](timeval tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  std::printf("runs=%ld failures=%ld seconds=%.6f cpu_seconds=%.6f\n", t.runs, t.failures, t.seconds,
              seconds(self.ru_utime) + seconds(self.ru_stime));
}

int loop(const std::string& tool, int concurrency, double seconds, bool serial,
         const std::vector<std::string>& args) {
  std::atomic<long> runs{0}, failures{0};
  std::mutex one;
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> workers;
  for (int i = 0; i < concurrency; ++i) {
    workers.emplace_back([&] {
      while (Clock::now() < end) {
        bool ok;
        if (serial) {
          std::lock_guard lock(one);
          ok = runOnce(tool, args, "");
        } else {
          ok = runOnce(tool, args, "");
        }
        ++runs;
        if (!ok) ++failures;
      }
    });
  }
  for (std::thread& w : workers) w.join();
  print({runs.load(), failures.load(), std::chrono::duration<double>(Clock::now() - start).count()});
  return 0;
}

int sequence(const std::string& tool, const char* file) {
  std::ifstream in(file);
  if (!in) {
    std::fprintf(stderr, "bare_spawn: cannot read %s\n", file);
    return 2;
  }
  struct Step {
    std::vector<std::string> args;
    std::string input;
  };
  std::vector<Step> steps;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    Step step;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      if (word[0] == '<')
        step.input = word.substr(1);
      else
        step.args.push_back(word);
    }
    steps.push_back(std::move(step));
  }
  Totals t;
  const auto start = Clock::now();
  for (const Step& s : steps) {
    ++t.runs;
    if (!runOnce(tool, s.args, s.input)) ++t.failures;
  }
  t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  print(t);
  return t.failures == 0 ? 0 : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: bare_spawn loop CONCURRENCY SECONDS [--serial] -- ARGS...\n"
               "       bare_spawn seq FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> tool = findTool();
  if (!tool) {
    std::fprintf(stderr, "bare_spawn: no ipset on PATH\n");
    return 2;
  }
  std::vector<std::string_view> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "seq") return sequence(*tool, argv[2]);
  if (a.size() >= 4 && a[0] == "loop") {
    int concurrency = std::atoi(argv[2]);
    double seconds = std::atof(argv[3]);
    std::size_t i = 3;
    bool serial = false;
    if (a[i] == "--serial") {
      serial = true;
      ++i;
    }
    if (i >= a.size() || a[i] != "--" || concurrency < 1 || seconds <= 0) return usage();
    std::vector<std::string> args(a.begin() + static_cast<std::ptrdiff_t>(i) + 1, a.end());
    return loop(*tool, concurrency, seconds, serial, args);
  }
  return usage();
}
