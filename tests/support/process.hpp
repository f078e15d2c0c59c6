// A child process for black-box tests: started with a chosen environment,
// its stdout and stderr read through pipes as they arrive.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

class ChildProcess {
 public:
  // Starts argv[0] (an absolute path) with exactly the given environment.
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env);
  ~ChildProcess();  // kills and reaps the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // Reads until `needle` appears in stdout (or stderr) or the time runs out;
  // returns whether it appeared. Everything read stays in Stdout()/Stderr().
  // Stdout is searched from offset `from` on.
  bool WaitForStdout(const std::string& needle, std::chrono::milliseconds timeout, std::size_t from = 0);
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout);

  // Waits for the exit and returns the exit status (128+signal if killed),
  // or nullopt on time-out. Collects all remaining output.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Whether a Wait has seen the child end.
  bool Ended() const { return status_.has_value(); }

  // Collects whatever output is available for the given time.
  void Drain(std::chrono::milliseconds duration);

  void Kill(int signal);

  const std::string& Stdout() const { return out_; }
  const std::string& Stderr() const { return err_; }

 private:
  bool pump(std::chrono::milliseconds timeout);  // one poll round; false on time-out

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

// The environment of this process, as a map, to start children from.
std::map<std::string, std::string> CurrentEnvironment();

// The threads of this process, as the kernel counts them.
int ThreadsOfThisProcess();
