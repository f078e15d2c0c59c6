// A private directory with the fake ipset tool as the only thing on PATH, for
// running the real runner and IpSet against scripted tool behaviour.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

class FakeToolTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Puts the fake tool into dir as "ipset" (mode 0755).
  static void InstallFake(const std::filesystem::path& dir);
  static void SetEnv(const char* name, const std::string& value);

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
  std::string savedPath_;
  bool hadPath_ = false;
  std::filesystem::path savedCwd_;
};

std::string ReadFile(const std::filesystem::path& path);
