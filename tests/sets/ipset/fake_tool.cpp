#include "fake_tool.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void FakeToolTest::SetUp() {
  ::signal(SIGPIPE, SIG_IGN);  // as the agent does from start-up on
  bin_ = dir_ / "bin";
  log_ = dir_ / "log";
  fs::create_directories(bin_);
  InstallFake(bin_);

  const char* path = std::getenv("PATH");
  hadPath_ = path != nullptr;
  if (hadPath_) savedPath_ = path;
  savedCwd_ = fs::current_path();
  // Only the fake: a mistake must never reach the host's real sets.
  SetEnv("PATH", bin_.string());
  SetEnv("FAKE_IPSET_LOG", log_.string());
}

void FakeToolTest::TearDown() {
  fs::current_path(savedCwd_);
  if (hadPath_) {
    SetEnv("PATH", savedPath_);
  } else {
    ::unsetenv("PATH");
  }
  std::vector<std::string> fakeVars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (entry.starts_with("FAKE_IPSET_")) fakeVars.push_back(entry.substr(0, entry.find('=')));
  }
  for (const auto& name : fakeVars) ::unsetenv(name.c_str());
}

void FakeToolTest::InstallFake(const fs::path& dir) {
  fs::copy_file(fs::path(FIXTURES_DIR) / "fake-ipset", dir / "ipset", fs::copy_options::overwrite_existing);
  fs::permissions(dir / "ipset", fs::perms(0755));
}

void FakeToolTest::SetEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

std::vector<std::vector<std::string>> FakeToolTest::Runs() const {
  std::vector<std::vector<std::string>> runs;
  std::istringstream lines(ReadFile(log_));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> args;
    std::size_t start = 0;
    for (;;) {
      std::size_t tab = line.find('\t', start);
      args.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    runs.push_back(std::move(args));
  }
  return runs;
}

void FakeToolTest::ClearRuns() const { std::ofstream(log_, std::ios::trunc); }

bool FakeToolTest::WaitForRun(const std::string& subcommand, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const auto& run : Runs())
      if (!run.empty() && run[0] == subcommand) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
