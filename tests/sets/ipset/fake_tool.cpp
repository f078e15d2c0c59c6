/*
 * Builds the stage on which tests run a scripted ipset, and reads back what that script was asked
 * to do. SetUp must run first: it fills bin_ and log_ and saves the PATH and working directory
 * that TearDown puts back. Settings go out through a file beside the fake, rewritten on each
 * change, and the runs come back through one log, read afresh on each query.
 */
#include "fake_tool.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {
// Where the fake looks for its settings: beside itself.
constexpr const char* kSettingsFile = "fake-ipset.env";
}  // namespace

// A file that is missing or can't be opened reads as empty text, so Runs gives no runs before the
// first one is logged.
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
  // Guarded because a std::string can't be built from null; hadPath_ also keeps an unset PATH
  // apart from an empty one.
  if (hadPath_) savedPath_ = path;
  savedCwd_ = fs::current_path();
  // Only the fake: a mistake must never reach the host's real sets.
  SetEnv("PATH", bin_.string());
  SetFake("FAKE_IPSET_LOG", log_.string());
}

void FakeToolTest::TearDown() {
  // Done before scratch_ is destroyed, since a test may have moved into a directory below it.
  fs::current_path(savedCwd_);
  if (hadPath_) {
    SetEnv("PATH", savedPath_);
  } else {
    ::unsetenv("PATH");
  }
}

void FakeToolTest::InstallFake(const fs::path& dir) const {
  fs::copy_file(fs::path(FIXTURES_DIR) / "fake-ipset", dir / "ipset", fs::copy_options::overwrite_existing);
  fs::permissions(dir / "ipset", fs::perms(0755));
  // Every copy logs to the same place, so a run of the wrong one shows.
  if (dir != bin_) fs::create_symlink(bin_ / kSettingsFile, dir / kSettingsFile);
}

void FakeToolTest::SetEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

void FakeToolTest::SetFake(const std::string& name, const std::string& value) {
  settings_[name] = value;
  writeSettings();
}

void FakeToolTest::UnsetFake(const std::string& name) {
  settings_.erase(name);
  writeSettings();
}

void FakeToolTest::writeSettings() const {
  // The whole map is written each time, so a name that was erased drops out of the file.
  std::ofstream out(bin_ / kSettingsFile, std::ios::trunc);
  for (const auto& [name, value] : settings_) out << name << '=' << value << '\n';
}

std::vector<std::vector<std::string>> FakeToolTest::Runs() const {
  std::vector<std::vector<std::string>> runs;
  std::istringstream lines(ReadFile(log_));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> args;
    std::size_t start = 0;
    for (;;) {
      std::size_t tab = line.find('\t', start);
      // On the last field tab is npos and the huge count is clamped to the line's end. Empty
      // fields are kept: "a", two tabs and "b" give three arguments, the middle one empty.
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
    // Checked after the look at the log, so a timeout of 0 ms still looks once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
