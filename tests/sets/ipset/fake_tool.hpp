// A private directory with the fake ipset tool as the only thing on PATH, for
// running the real runner and IpSet against scripted tool behaviour.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

class FakeToolTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Puts the fake tool into dir as "ipset" (mode 0755), following this
  // test's settings.
  void InstallFake(const std::filesystem::path& dir) const;
  static void SetEnv(const char* name, const std::string& value);
  // One of the fake's settings (FAKE_IPSET_...): the runner passes the tool
  // no variable of this process but PATH, so they go to its settings file.
  void SetFake(const std::string& name, const std::string& value);
  void UnsetFake(const std::string& name);

  // The logged runs so far, each as its argument vector after "ipset".
  std::vector<std::vector<std::string>> Runs() const;
  void ClearRuns() const;
  // Waits (bounded) until a run of the subcommand has been logged.
  bool WaitForRun(const std::string& subcommand, std::chrono::milliseconds timeout) const;

  TempDir scratch_{"ipset-test-"};  // removed after the test, whatever its outcome
  std::filesystem::path dir_ = scratch_.Path();
  std::filesystem::path bin_;  // holds the fake; the whole PATH by default
  std::filesystem::path log_;

 private:
  void writeSettings() const;

  std::map<std::string, std::string> settings_;
  std::string savedPath_;
  bool hadPath_ = false;
  std::filesystem::path savedCwd_;
};

std::string ReadFile(const std::filesystem::path& path);
